/*
 * Makes a folder that cannot be written inside its own TempDir: by mode 0555 for an ordinary user,
 * or by mounting a read-only tmpfs on it for root. When that fails, unavailable_ records why, and
 * the destructor unmounts the tmpfs and restores write permission so the TempDir can remove the
 * folder.
 */
#include "tests/support/read_only_dir.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qqalbum::testing {

// parent_ is declared before path_, so it already exists when path_ is formed from it.
ReadOnlyDir::ReadOnlyDir() : path_(parent_.path() / "read-only") {
  std::error_code error;
  std::filesystem::create_directory(path_, error);
  if (error) {
    unavailable_ = "cannot create " + path_.string() + ": " + error.message();
    return;
  }
  // Mode bits stop a non-root user; root ignores them and needs the mount instead.
  if (::geteuid() != 0) {
    if (::chmod(path_.c_str(), 0555) != 0) {
      unavailable_ = std::string("chmod: ") + std::strerror(errno);
    }
    return;
  }
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") != 0) {
    unavailable_ = std::string("running as root, and a read-only tmpfs cannot be mounted: ") +
                   std::strerror(errno);
    return;
  }
  mounted_ = true;
}

ReadOnlyDir::~ReadOnlyDir() {
  // MNT_DETACH unmounts lazily, so a handle still open inside does not make the unmount fail.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  // Writable again, so that the parent's removal takes it.
  ::chmod(path_.c_str(), 0755);
}

}  // namespace qqalbum::testing
