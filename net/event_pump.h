#pragma once
// The event pump: how a caller on the window thread keeps window events flowing
// while it waits for a worker. The front end installs its own pump at start-up;
// without one, waits simply block (tests and command-line tools).

#include <chrono>
#include <functional>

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

// The installed pump, or a blocking default that dispatches nothing.
EventPump& current_event_pump();

// Installs `pump` (the caller keeps ownership and must outlive its use);
// nullptr restores the blocking default.
void install_event_pump(EventPump* pump);

}  // namespace qqalbum
