#pragma once
// The file system as the transfer core, the archive and the landing of finished photos
// reach it: a few calls in the terms of the system calls behind them, so that a test
// can stand between the download and the disk (record every operation, build what a
// crash would leave). The default is the real POSIX file system. Every call returns
// what the system call does (-1 with errno set on failure) and never throws.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qqalbum {

// The extended attribute that names the photo a saved file was fetched for and its
// length (photo_key_attribute, photo_archive.h).
inline constexpr const char* kPhotoKeyAttribute = "user.qqalbum.key";

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2); the descriptor, or -1.
  virtual int open(const std::filesystem::path& path, int flags, mode_t mode) = 0;
  // write(2): bytes written, or -1.
  virtual ssize_t write(int fd, const char* data, std::size_t bytes) = 0;
  // read(2): bytes read (0 at the end), or -1.
  virtual ssize_t read(int fd, char* data, std::size_t bytes) = 0;
  // fstat(2).
  virtual int stat(int fd, struct stat& info) = 0;
  // ftruncate(2).
  virtual int truncate(int fd, std::int64_t size) = 0;
  // fdatasync(2): the file's bytes reach the disk before this returns (its extended
  // attributes need not).
  virtual int flush(int fd) = 0;
  // fsync(2): the file's bytes and its attributes (kPhotoKeyAttribute among them) reach
  // the disk before this returns.
  virtual int flush_with_attributes(int fd) = 0;
  // Starts writing the file's bytes out without waiting for them
  // (sync_file_range(SYNC_FILE_RANGE_WRITE)); a file system without it does nothing.
  virtual void start_writeback(int fd) = 0;
  // close(2).
  virtual int close(int fd) = 0;
  // syncfs(2) of the file system that holds `folder`: every byte written to any file of
  // it before the call reaches the disk before this returns (names still want
  // flush_folder). -1 with ENOSYS where a failed write would go unreported (Linux
  // before 5.8); a write error of any file of that file system, another program's too,
  // fails it.
  virtual int flush_file_system(const std::filesystem::path& folder) = 0;
  // fsync(2) of `folder` itself: the names made, renamed and removed in it reach the
  // disk before this returns.
  virtual int flush_folder(const std::filesystem::path& folder) = 0;
  // rename(2): replaces whatever stands at `to`.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // renameat2(2) with RENAME_NOREPLACE: -1 with EEXIST when anything stands at `to`;
  // EINVAL or ENOSYS where the file system cannot.
  virtual int rename_no_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) = 0;
  // link(2).
  virtual int link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // unlink(2).
  virtual int unlink(const std::filesystem::path& path) = 0;
  // Sets kPhotoKeyAttribute of the open file to `key`; -1 with ENOTSUP (or EOPNOTSUPP)
  // where the file system keeps no user attributes.
  virtual int set_key(int fd, const std::string& key) = 0;
  // Reads kPhotoKeyAttribute of the file at `path` (never through a link) into `key`;
  // -1 with ENODATA when the file has none, ENOTSUP where the file system keeps none.
  virtual int get_key(const std::filesystem::path& path, std::string& key) = 0;
};

// The real file system; stateless, shared by every caller.
FileSystem& posix_file_system();

// `fs` when given, else the real file system.
inline FileSystem& file_system_or_posix(FileSystem* fs) {
  return fs != nullptr ? *fs : posix_file_system();
}

// Writes all of `bytes` to `fd` through `fs`, again after EINTR; false on any error.
bool write_all(FileSystem& fs, int fd, const char* data, std::size_t bytes);

}  // namespace qqalbum
