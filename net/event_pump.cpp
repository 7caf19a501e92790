#include "net/event_pump.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qqalbum {

namespace {

// Used when no front end has installed its pump: there are no window events, so a
// wait simply sleeps on a condition variable until a worker wakes it or the deadline
// passes.
class BlockingEventPump final : public EventPump {
 public:
  void dispatch_pending() override {}

  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) override {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) return done();
    }
    return true;
  }

  void wake() override {
    // Taking the lock orders the notify after a waiter's check of done(), so a
    // wake-up that follows the worker's "done" store is never lost.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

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
