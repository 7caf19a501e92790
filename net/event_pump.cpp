#include "net/event_pump.h"

#include <algorithm>
#include <atomic>

namespace qqalbum {

namespace {

// A signal handler cannot notify a condition variable, so a wait with a give-up test
// looks at it this often.
constexpr auto kGiveUpPoll = std::chrono::milliseconds(100);

}  // namespace

bool BlockingEventPump::wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done()) {
    if (give_up_ && give_up_()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto until = give_up_ ? std::min(deadline, now + kGiveUpPoll) : deadline;
    wake_.wait_until(lock, until);
  }
  return true;
}

void BlockingEventPump::wake() {
  // Taking the lock orders the notify after a waiter's check of done(), so a
  // wake-up that follows the worker's "done" store is never lost.
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_all();
}

namespace {

// Used when no front end has installed its pump: there are no window events.
BlockingEventPump& blocking_pump() {
  static BlockingEventPump pump;
  return pump;
}

// The installed pump; null means the blocking default.
std::atomic<EventPump*> installed_pump{nullptr};

}  // namespace

EventPump& current_event_pump() {
  EventPump* pump = installed_pump.load(std::memory_order_acquire);
  return pump != nullptr ? *pump : blocking_pump();
}

void install_event_pump(EventPump* pump) {
  installed_pump.store(pump, std::memory_order_release);
}

}  // namespace qqalbum
