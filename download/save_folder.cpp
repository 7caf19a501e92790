#include "download/save_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qqalbum {

FailureKind check_save_folder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ELOOP:
      case ENAMETOOLONG:
        return FailureKind::no_folder;
      default:
        return failure_kind_from_errno(errno);
    }
  }
  if (!S_ISDIR(info.st_mode)) return FailureKind::no_folder;
  // An unnamed file that vanishes when closed tells what access() cannot (a read-only
  // mount, or root on a folder without write permission bits); file systems without
  // O_TMPFILE fall back to the permission bits.
  const int probe = ::open(path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe >= 0) {
    ::close(probe);
    return FailureKind::none;
  }
  const int reason = errno;
  if (reason != EOPNOTSUPP && reason != EISDIR && reason != EINVAL) {
    return failure_kind_from_errno(reason);
  }
  // The effective IDs decide, as they do for the run's own writes; a read-only file
  // system says EROFS here even to root.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return failure_kind_from_errno(errno);
  }
  return FailureKind::none;
}

}  // namespace qqalbum
