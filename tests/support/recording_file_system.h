#pragma once
// A FileSystem that does every operation on the real disk and records those that
// change what lies under one folder, so that a test can build, for any point of a run,
// what a crash right there could leave on the disk: bytes that were not flushed
// (fdatasync or fsync of the file, or syncfs of its file system) may be gone or read
// back as zeros, a key attribute not flushed with its file (fsync, syncfs: fdatasync
// does not promise it) may be gone, names made, moved or removed in a folder that was
// not flushed (fsync of the folder) may be undone.
// Thread-safe: a download calls it from its transfer and landing threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "download/file_system.h"

namespace qqalbum::testing {

// What a crash keeps of what was not flushed, names and bytes each on its own: all of
// it (as a killed process leaves the disk) or none of it.
struct CrashLoss {
  bool names_lost = false;  // unflushed creations, moves and removals undone
  bool bytes_lost = false;  // unflushed bytes gone (a file holds what was last flushed)
  // With bytes kept: the file's size is kept but its unflushed writes never reached the
  // disk: the pages they changed read back as they were last flushed, zeros past that,
  // as a file system that logged the size but not the data leaves them.
  bool tails_zeroed = false;
  // A key attribute set since the file's last fsync or syncfs is gone (an fdatasync
  // does not carry it); the key then is the one last flushed.
  bool key_lost = false;
};

// "names lost, bytes kept, ..." for a failure message.
std::string describe(CrashLoss loss);

class RecordingFileSystem final : public FileSystem {
 public:
  // Records what changes under `root`; what stands there now counts as on the disk.
  explicit RecordingFileSystem(std::filesystem::path root);

  // Operations recorded so far.
  std::size_t operations() const;
  // One line per recorded operation ("rename a -> b"), for failure messages.
  std::vector<std::string> describe() const;
  // Writes into the empty folder `into` what `root` could hold after a crash right
  // after the first `count` operations, losing what `loss` says; each file with the
  // key attribute it then has.
  void build_crash_state(std::size_t count, CrashLoss loss,
                         const std::filesystem::path& into) const;

  // From now on every flush_file_system fails with `error` and flushes nothing (0: each
  // one is done), as where syncfs cannot report a lost write or has lost one.
  void fail_file_system_flushes(int error);

  int open(const std::filesystem::path& path, int flags, mode_t mode) override;
  ssize_t write(int fd, const char* data, std::size_t bytes) override;
  ssize_t read(int fd, char* data, std::size_t bytes) override;
  int stat(int fd, struct stat& info) override;
  int truncate(int fd, std::int64_t size) override;
  int flush(int fd) override;
  int flush_with_attributes(int fd) override;
  void start_writeback(int fd) override;
  int close(int fd) override;
  int flush_file_system(const std::filesystem::path& folder) override;
  int flush_folder(const std::filesystem::path& folder) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int rename_no_replace(const std::filesystem::path& from,
                        const std::filesystem::path& to) override;
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int unlink(const std::filesystem::path& path) override;
  int set_key(int fd, const std::string& key) override;
  int get_key(const std::filesystem::path& path, std::string& key) override;

 private:
  enum class Kind {
    open,
    write,
    truncate,
    flush,
    close,
    flush_folder,
    rename,
    link,
    unlink,
    key,
    flush_file_system,
    flush_with_attributes
  };
  struct Operation {
    Kind kind;
    int fd = -1;
    std::string path;       // relative to the root
    std::string to;         // rename and link
    int flags = 0;          // open
    std::string bytes;      // write; key
    std::int64_t size = 0;  // truncate
  };
  struct File {
    std::string bytes;
    std::string flushed;
    std::string key;
    std::string flushed_key;
  };
  struct Model;

  // `path` relative to the root; "" when outside it.
  std::string inside(const std::filesystem::path& path) const;
  void add(Operation op);

  const std::filesystem::path root_;
  std::map<std::string, File> initial_;  // relative path -> contents at the start
  mutable std::mutex mutex_;
  std::vector<Operation> log_;
  std::map<int, bool> tracked_;  // descriptors opened under the root
  int file_system_flush_error_ = 0;
};

}  // namespace qqalbum::testing
