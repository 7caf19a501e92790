#include "cli/interrupt_pump.h"

#include <algorithm>

namespace qqalbum::cli {

namespace {

// A signal handler cannot notify a condition variable, so waits look at the flag
// this often.
constexpr auto kAbortPoll = std::chrono::milliseconds(100);

}  // namespace

bool InterruptPump::wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done()) {
    if (interrupted()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    wake_.wait_until(lock, std::min(deadline, now + kAbortPoll));
  }
  return true;
}

void InterruptPump::wake() {
  // Taking the lock orders the notify after a waiter's check of done(), so a wake-up
  // that follows a worker's "done" store is never lost.
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_all();
}

ScopedInterruptPump::ScopedInterruptPump(const volatile std::sig_atomic_t* abort) : pump_(abort) {
  install_event_pump(&pump_);
}

ScopedInterruptPump::~ScopedInterruptPump() {
  install_event_pump(nullptr);
}

}  // namespace qqalbum::cli
