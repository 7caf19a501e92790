#pragma once
// The event pump of the window thread: while a handler waits for a request worker,
// Qt keeps dispatching window events, so other handlers run nested inside the wait.

#include <atomic>
#include <memory>

#include "net/event_pump.h"

class QAbstractEventDispatcher;

namespace qqalbum {

class QtEventPump final : public EventPump {
 public:
  // Binds to the calling thread's event dispatcher; create it on the window thread
  // after the QApplication.
  QtEventPump();
  ~QtEventPump() override;
  QtEventPump(const QtEventPump&) = delete;
  QtEventPump& operator=(const QtEventPump&) = delete;

  // Delivers the user input held back by dispatch_pending_except_input(), in its
  // order, then processes the events waiting now; does nothing once shut down.
  void dispatch_pending() override;

  // Processes the waiting events but holds back the user's input (mouse, keys, wheel,
  // touch, input method) that reaches a window meanwhile: paints, timers, queued calls
  // and close requests run. Qt counts a close request from the window system as user
  // input, so ExcludeUserInputEvents alone would keep it queued too; the input held
  // here goes to its window at the next dispatch_pending() or wait_until(), or when
  // the event loop next runs outside this call. Does nothing once shut down.
  void dispatch_pending_except_input() override;

  // Delivers held input first, then processes events until `done()` or the deadline;
  // false at once (without dispatching) once shut down, so a waiting handler gives up
  // and unwinds.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) override;

  // Wakes the window thread's dispatcher; callable from any thread.
  void wake() override;

  // The window is closing: every running and later wait ends at once with false.
  // Callable from any thread; cannot be undone.
  void shut_down();

  // True after shut_down.
  bool is_shut_down() const { return shut_down_.load(); }

 private:
  class InputHold;

  QAbstractEventDispatcher* dispatcher_;  // owned by the window thread
  std::atomic<bool> shut_down_{false};
  std::unique_ptr<InputHold> input_hold_;  // window thread only
};

}  // namespace qqalbum
