#pragma once
// A fresh folder that this process cannot write into: a read-only tmpfs mounted on it
// when the tests run as root (whom file modes do not stop; CI runs as root), else a
// folder of mode 0555. Unmounted and removed when the object goes away.

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace qqalbum::testing {

class ReadOnlyDir {
 public:
  ReadOnlyDir();
  ~ReadOnlyDir();
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  // The empty read-only folder; usable only when unavailable() is "".
  const std::filesystem::path& path() const { return path_; }
  // "" when the folder is read-only; else why it could not be made so (no mount
  // permission as root), for a skipped test to say.
  const std::string& unavailable() const { return unavailable_; }

 private:
  TempDir parent_;
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string unavailable_;
};

}  // namespace qqalbum::testing
