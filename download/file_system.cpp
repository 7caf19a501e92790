/*
 * Implements FileSystem over POSIX and Linux calls, with one static instance behind
 * posix_file_system, plus write_all for complete writes. open and the flush calls are retried on
 * EINTR. Other calls pass the raw result up, and write_all handles short writes and EINTR for
 * write. Every flush and writeback becomes a no-op only when flushes_skipped is true, which needs
 * a benchmark build and the environment switch. Folder and file-system flushes open the folder,
 * flush through that descriptor, and restore errno after closing it, so the caller sees the
 * flush's own error.
 */
#include "download/file_system.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qqalbum {

namespace {

// The longest value kept in the attribute: a key of the archive's longest (its own
// cap), a NUL and a length.
constexpr std::size_t kMaxKeyBytes = 1024 + 32;

#ifdef QQALBUM_BENCH_NO_FLUSH_SWITCH
// Benchmark builds only (CMake option QQALBUM_BENCH_NO_FLUSH_SWITCH, off in every other
// build): QQALBUM_BENCH_NO_FLUSH=1 in the environment skips every flush and writeback,
// so bench/cli times the same binary unflushed beside flushed. Read once.
bool flushes_skipped() {
  // The lambda runs once, on the first call; a later change to the environment is not seen.
  static const bool skipped = [] {
    const char* value = std::getenv("QQALBUM_BENCH_NO_FLUSH");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return skipped;
}
#else
// In every other build this returns false, so every flush below always reaches the system call.
constexpr bool flushes_skipped() {
  return false;
}
#endif

// Whether syncfs reports the write errors it meets: Linux 5.8 on (before, it returned 0
// whatever was lost). Read once.
bool syncfs_reports_errors() {
  static const bool reports = [] {
    struct utsname name {};
    int major = 0;
    int minor = 0;
    // A failed uname, or a release whose first two fields do not parse, counts as an old kernel.
    // Example: "5.10.0" gives 5 and 10, so true; "4.19" gives false.
    if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) {
      return false;
    }
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

class PosixFileSystem final : public FileSystem {
 public:
  int open(const std::filesystem::path& path, int flags, mode_t mode) override {
    int fd;
    do {
      fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  ssize_t write(int fd, const char* data, std::size_t bytes) override {
    // No EINTR retry here: write_all retries, and a short count is returned as is.
    return ::write(fd, data, bytes);
  }
  ssize_t read(int fd, char* data, std::size_t bytes) override { return ::read(fd, data, bytes); }
  int stat(int fd, struct stat& info) override { return ::fstat(fd, &info); }
  int truncate(int fd, std::int64_t size) override { return ::ftruncate(fd, size); }
  int flush(int fd) override {
    if (flushes_skipped()) return 0;
    int result;
    do {
      // fdatasync may skip metadata that is not needed to read the bytes back, such as the key
      // attribute; flush_with_attributes uses fsync for that.
      result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
  }
  int flush_with_attributes(int fd) override {
    if (flushes_skipped()) return 0;
    int result;
    do {
      result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
  }
  void start_writeback(int fd) override {
    // Offset 0 and length 0 cover the whole file. The result is ignored because this only starts
    // writeback early and waits for nothing.
    if (!flushes_skipped()) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  int close(int fd) override { return ::close(fd); }
  int flush_file_system(const std::filesystem::path& folder) override {
    if (flushes_skipped()) return 0;
    if (!syncfs_reports_errors()) {
      // On older kernels the flush is refused instead of run, so a 0 from here is only ever given
      // where lost writes would have been reported.
      errno = ENOSYS;
      return -1;
    }
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int result;
    do {
      result = ::syncfs(fd);
    } while (result != 0 && errno == EINTR);
    // close may overwrite errno, so the flush's error is saved and restored around it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
  }
  int flush_folder(const std::filesystem::path& folder) override {
    if (flushes_skipped()) return 0;
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int result;
    do {
      result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  int rename_no_replace(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    // Fails with EEXIST instead of replacing a file that appeared at `to` in the meantime.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  }
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::link(from.c_str(), to.c_str());
  }
  int unlink(const std::filesystem::path& path) override { return ::unlink(path.c_str()); }
  int set_key(int fd, const std::string& key) override {
    // Flags 0 create the attribute or replace an existing value.
    return ::fsetxattr(fd, kPhotoKeyAttribute, key.data(), key.size(), 0);
  }
  int get_key(const std::filesystem::path& path, std::string& key) override {
    // A stored key longer than this buffer makes lgetxattr fail with ERANGE, so -1 comes back
    // rather than a cut key.
    char buffer[kMaxKeyBytes];
    const ssize_t n = ::lgetxattr(path.c_str(), kPhotoKeyAttribute, buffer, sizeof buffer);
    if (n < 0) return -1;
    key.assign(buffer, static_cast<std::size_t>(n));
    return 0;
  }
};

}  // namespace

FileSystem& posix_file_system() {
  static PosixFileSystem posix;
  return posix;
}

bool write_all(FileSystem& fs, int fd, const char* data, std::size_t bytes) {
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = fs.write(fd, data + done, bytes - done);
    // An interrupted write is tried again from the same position.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure, so the loop cannot spin on a write that makes no progress.
    // Example: 10240 bytes written as 4096 and then 6144 end with done at 10240 and true.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qqalbum
