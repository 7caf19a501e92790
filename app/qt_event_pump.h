#pragma once
// The event pump of the window thread: while a handler waits for a request worker,
// Qt keeps dispatching window events, so other handlers run nested inside the wait.
// Background threads of the window (the album list load, the account download and its
// list threads) wait through the same installed pump: their waits block without
// dispatching anything, since they have no window events.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "net/event_pump.h"

class QAbstractEventDispatcher;

namespace qqalbum {

class QtEventPump final : public EventPump {
 public:
  // Binds to the calling thread's event dispatcher and takes that thread as the window
  // thread; create it on the window thread after the QApplication.
  QtEventPump();
  ~QtEventPump() override;
  QtEventPump(const QtEventPump&) = delete;
  QtEventPump& operator=(const QtEventPump&) = delete;

  // Delivers the user input held back by dispatch_pending_except_input(), in its
  // order, then processes the events waiting now; does nothing once shut down, and on
  // any thread but the window thread.
  void dispatch_pending() override;

  // Processes the waiting events but holds back the user's input (mouse, keys, wheel,
  // touch, input method) that reaches a window meanwhile: paints, timers, queued calls
  // and close requests run. Qt counts a close request from the window system as user
  // input, so ExcludeUserInputEvents alone would keep it queued too; the input held
  // here goes to its window at the next dispatch_pending() or wait_until(), or when
  // the event loop next runs outside this call. Does nothing once shut down, and on any
  // thread but the window thread.
  void dispatch_pending_except_input() override;

  // On the window thread: delivers held input first, then processes events until
  // `done()` or the deadline. On another thread: sleeps until `done()`, the deadline,
  // or the give-up test of a GiveUpScope of that thread holds (false then). Either
  // way false at once (without dispatching) once shut down, so a waiting handler or
  // worker gives up and unwinds.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) override;

  // Wakes the window thread's dispatcher and every waiting background thread;
  // callable from any thread.
  void wake() override;

  // The window is closing: every running and later wait, on any thread, ends at once
  // with false. Callable from any thread; cannot be undone.
  void shut_down();

  // True after shut_down.
  bool is_shut_down() const { return shut_down_.load(); }

  // While it lives, the waits of the thread that made it (never the window thread)
  // also give up once `give_up()` holds: a stopped background run then leaves a
  // request that waits on a stalled server at once instead of at its time limit. The
  // test is asked on that thread at least ten times a second; a scope made inside
  // another on the same thread replaces its test until it ends.
  class GiveUpScope {
   public:
    GiveUpScope(QtEventPump& pump, std::function<bool()> give_up);
    ~GiveUpScope();
    GiveUpScope(const GiveUpScope&) = delete;
    GiveUpScope& operator=(const GiveUpScope&) = delete;

   private:
    QtEventPump& pump_;
    std::function<bool()> outer_;  // the test this scope replaced; empty when none
  };

 private:
  class InputHold;

  bool on_window_thread() const { return std::this_thread::get_id() == window_thread_; }
  bool wait_in_background(const std::function<bool()>& done, Clock::time_point deadline);

  const std::thread::id window_thread_;
  QAbstractEventDispatcher* dispatcher_;  // owned by the window thread
  std::atomic<bool> shut_down_{false};
  std::unique_ptr<InputHold> input_hold_;  // window thread only

  // Background waits: they sleep on `background_wake_`; `give_up_` holds the test of
  // each background thread's innermost GiveUpScope. Both under `background_mutex_`.
  std::mutex background_mutex_;
  std::condition_variable background_wake_;
  std::map<std::thread::id, std::function<bool()>> give_up_;
};

}  // namespace qqalbum
