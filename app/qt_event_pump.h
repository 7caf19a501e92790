#pragma once
// The event pump of the window thread: while a handler waits for a request worker,
// Qt keeps dispatching window events, so other handlers run nested inside the wait.

#include <atomic>

#include "net/event_pump.h"

class QAbstractEventDispatcher;

namespace qqalbum {

class QtEventPump final : public EventPump {
 public:
  // Binds to the calling thread's event dispatcher; create it on the window thread
  // after the QApplication.
  QtEventPump();

  // Processes the events waiting now; does nothing once shut down.
  void dispatch_pending() override;

  // Processes the waiting events but the user's input (mouse, keys, touch), which
  // stays queued in the window system for the next dispatch_pending(): paints, timers,
  // queued calls and close requests run. Does nothing once shut down.
  void dispatch_pending_except_input() override;

  // Processes events until `done()` or the deadline; false at once (without
  // dispatching) once shut down, so a waiting handler gives up and unwinds.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) override;

  // Wakes the window thread's dispatcher; callable from any thread.
  void wake() override;

  // The window is closing: every running and later wait ends at once with false.
  // Callable from any thread; cannot be undone.
  void shut_down();

  // True after shut_down.
  bool is_shut_down() const { return shut_down_.load(); }

 private:
  QAbstractEventDispatcher* dispatcher_;  // owned by the window thread
  std::atomic<bool> shut_down_{false};
};

}  // namespace qqalbum
