#pragma once
// The event pump qqalbum-cli installs while it runs: there are no window events, so
// a wait only sleeps, but it gives up as soon as Ctrl-C or SIGTERM has set the abort
// flag. A request to the service (route lookup, album list, photo list) then ends
// within about a second instead of running on to its time limit.

#include <condition_variable>
#include <csignal>
#include <mutex>

#include "net/event_pump.h"

namespace qqalbum::cli {

class InterruptPump final : public EventPump {
 public:
  // `abort` may be null (never interrupted); it may be set by a signal handler.
  explicit InterruptPump(const volatile std::sig_atomic_t* abort) : abort_(abort) {}

  // Nothing to dispatch.
  void dispatch_pending() override {}

  // true when `done()` holds; false at `deadline`, or at once (checked at least ten
  // times a second) once the abort flag is set and `done()` does not hold.
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) override;

  // Wakes every waiting thread; callable from any thread.
  void wake() override;

  // true once the abort flag is set.
  bool interrupted() const { return abort_ != nullptr && *abort_ != 0; }

 private:
  const volatile std::sig_atomic_t* abort_;
  std::mutex mutex_;
  std::condition_variable wake_;
};

// Installs an InterruptPump for its lifetime and puts the previous default back.
class ScopedInterruptPump {
 public:
  explicit ScopedInterruptPump(const volatile std::sig_atomic_t* abort);
  ~ScopedInterruptPump();
  ScopedInterruptPump(const ScopedInterruptPump&) = delete;
  ScopedInterruptPump& operator=(const ScopedInterruptPump&) = delete;

  // The installed pump.
  InterruptPump& pump() { return pump_; }

 private:
  InterruptPump pump_;
};

}  // namespace qqalbum::cli
