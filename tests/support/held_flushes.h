#pragma once
// A FileSystem for tests of a disk that falls behind: the real one, whose flushes wait
// until the test lets them go. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "download/file_system.h"
#include "tests/support/forwarding_file_system.h"

namespace qqalbum::testing {

// Calls that wait at hold() until the test releases them (at once when made released).
// Thread-safe.
class HoldGate {
 public:
  explicit HoldGate(bool released = false) : released_(released) {}
  // Counts one held call, then waits until released.
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // Waits until a call is held.
  void wait_for_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_ > 0; });
  }
  // Lets the held calls, and every later one, go on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_;
};

// The real file system, with every flush (of a file or of its file system) held until
// the test releases them, and the finished transfers (their writeback started) counted.
class HeldFlushes final : public ForwardingFileSystem {
 public:
  // The writebacks started so far, that is the transfers finished. Whoever waits for
  // them is woken by `wake` (set before the run starts), called after each one.
  int writebacks() {
    std::lock_guard lock(mutex_);
    return writebacks_;
  }
  std::function<void()> wake;
  // Waits until a flush is held.
  void wait_for_held() { gate_.wait_for_held(); }
  void release() { gate_.release(); }

  int flush(int fd) override {
    gate_.hold();
    return real().flush(fd);
  }
  int flush_with_attributes(int fd) override {
    gate_.hold();
    return real().flush_with_attributes(fd);
  }
  int flush_file_system(const std::filesystem::path& folder) override {
    gate_.hold();
    return real().flush_file_system(folder);
  }
  void start_writeback(int fd) override {
    real().start_writeback(fd);
    {
      std::lock_guard lock(mutex_);
      ++writebacks_;
    }
    if (wake) wake();
  }

 private:
  HoldGate gate_;
  std::mutex mutex_;
  int writebacks_ = 0;
};

}  // namespace qqalbum::testing
