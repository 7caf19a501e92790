#pragma once
// The base of the tests' file systems that change a call or two: every call goes to
// the real one (posix_file_system), and a fake overrides only what it watches or breaks.

#include <filesystem>
#include <string>

#include "download/file_system.h"

namespace qqalbum::testing {

// Passes every call to the real file system unchanged; thread-safe as that one is.
class ForwardingFileSystem : public FileSystem {
 public:
  int open(const std::filesystem::path& path, int flags, mode_t mode) override {
    return real().open(path, flags, mode);
  }
  ssize_t write(int fd, const char* data, std::size_t bytes) override {
    return real().write(fd, data, bytes);
  }
  ssize_t read(int fd, char* data, std::size_t bytes) override {
    return real().read(fd, data, bytes);
  }
  int stat(int fd, struct stat& info) override { return real().stat(fd, info); }
  int truncate(int fd, std::int64_t size) override { return real().truncate(fd, size); }
  int flush(int fd) override { return real().flush(fd); }
  int flush_with_attributes(int fd) override { return real().flush_with_attributes(fd); }
  void start_writeback(int fd) override { real().start_writeback(fd); }
  int close(int fd) override { return real().close(fd); }
  int flush_file_system(const std::filesystem::path& folder) override {
    return real().flush_file_system(folder);
  }
  int flush_folder(const std::filesystem::path& folder) override {
    return real().flush_folder(folder);
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real().rename(from, to);
  }
  int rename_no_replace(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    return real().rename_no_replace(from, to);
  }
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real().link(from, to);
  }
  int unlink(const std::filesystem::path& path) override { return real().unlink(path); }
  int set_key(int fd, const std::string& key) override { return real().set_key(fd, key); }
  int get_key(const std::filesystem::path& path, std::string& key) override {
    return real().get_key(path, key);
  }

 protected:
  static FileSystem& real() { return posix_file_system(); }
};

}  // namespace qqalbum::testing
