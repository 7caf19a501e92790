#pragma once
// The event pump: how a caller on the window thread keeps window events flowing
// while it waits for a worker. The front end installs its own pump at start-up;
// without one, waits simply block (tests and command-line tools).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qqalbum {

class EventPump {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~EventPump() = default;

  // Runs the window events that are waiting now, then returns; never blocks for new ones.
  virtual void dispatch_pending() = 0;

  // Runs the waiting events that repaint the window or ask it to close, leaving user
  // input (clicks, keys) queued for the next dispatch_pending(); never blocks. The
  // default dispatches nothing.
  virtual void dispatch_pending_except_input() {}

  // Waits until `done()` is true or `deadline` passes, dispatching events meanwhile
  // (handlers may nest inside); true when `done()` held. `done` is polled on the
  // calling thread after every wake-up.
  virtual bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) = 0;

  // Wakes a running wait_until so it checks `done()` again; callable from any thread.
  virtual void wake() = 0;
};

// A pump for a program without window events: a wait sleeps until a worker wakes it
// or the deadline passes. With a `give_up` test (e.g. "Ctrl-C was pressed", which a
// signal handler cannot announce by waking anyone) the wait also looks at it at least
// ten times a second and returns false once it holds and `done()` does not.
class BlockingEventPump final : public EventPump {
 public:
  // `give_up` may be empty (never give up); it is called on the waiting threads.
  explicit BlockingEventPump(std::function<bool()> give_up = {}) : give_up_(std::move(give_up)) {}

  // Nothing to dispatch.
  void dispatch_pending() override {}
  // true when `done()` holds; false at `deadline`, or once `give_up()` holds.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) override;
  // Wakes every waiting thread; callable from any thread.
  void wake() override;

 private:
  std::function<bool()> give_up_;
  std::mutex mutex_;
  std::condition_variable wake_;
};

// The installed pump, or a default BlockingEventPump (never gives up).
EventPump& current_event_pump();

// Installs `pump` (the caller keeps ownership and must outlive its use);
// nullptr restores the blocking default.
void install_event_pump(EventPump* pump);

// Installs a pump for its own lifetime, then restores the blocking default.
class ScopedEventPump {
 public:
  explicit ScopedEventPump(EventPump& pump) { install_event_pump(&pump); }
  ~ScopedEventPump() { install_event_pump(nullptr); }
  ScopedEventPump(const ScopedEventPump&) = delete;
  ScopedEventPump& operator=(const ScopedEventPump&) = delete;
};

}  // namespace qqalbum
