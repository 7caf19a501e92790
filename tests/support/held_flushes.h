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

namespace qqalbum::testing {

// The real file system, with every flush (of a file or of its file system) held until
// the test releases them, and the finished transfers (their writeback started) counted.
class HeldFlushes final : public FileSystem {
 public:
  // The writebacks started so far, that is the transfers finished. Whoever waits for
  // them is woken by `wake` (set before the run starts), called after each one.
  int writebacks() {
    std::lock_guard lock(mutex_);
    return writebacks_;
  }
  std::function<void()> wake;
  // Waits until a flush is held.
  void wait_for_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  int flush(int fd) override {
    hold();
    return real_.flush(fd);
  }
  int flush_file_system(const std::filesystem::path& folder) override {
    hold();
    return real_.flush_file_system(folder);
  }
  int open(const std::filesystem::path& path, int flags, mode_t mode) override {
    return real_.open(path, flags, mode);
  }
  ssize_t write(int fd, const char* data, std::size_t bytes) override {
    return real_.write(fd, data, bytes);
  }
  ssize_t read(int fd, char* data, std::size_t bytes) override {
    return real_.read(fd, data, bytes);
  }
  int stat(int fd, struct stat& info) override { return real_.stat(fd, info); }
  int truncate(int fd, std::int64_t size) override { return real_.truncate(fd, size); }
  void start_writeback(int fd) override {
    real_.start_writeback(fd);
    {
      std::lock_guard lock(mutex_);
      ++writebacks_;
    }
    if (wake) wake();
  }
  int close(int fd) override { return real_.close(fd); }
  int flush_folder(const std::filesystem::path& folder) override {
    return real_.flush_folder(folder);
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real_.rename(from, to);
  }
  int rename_no_replace(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    return real_.rename_no_replace(from, to);
  }
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real_.link(from, to);
  }
  int unlink(const std::filesystem::path& path) override { return real_.unlink(path); }
  int set_key(int fd, const std::string& key) override { return real_.set_key(fd, key); }
  int get_key(const std::filesystem::path& path, std::string& key) override {
    return real_.get_key(path, key);
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }

  FileSystem& real_ = posix_file_system();
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  int writebacks_ = 0;
  bool released_ = false;
};

}  // namespace qqalbum::testing
