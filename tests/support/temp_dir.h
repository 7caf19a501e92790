#pragma once
// A fresh folder under the system's temporary directory, removed with its contents
// when the object goes away.

#include <filesystem>
#include <string>

namespace qqalbum::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's path.
  const std::filesystem::path& path() const { return path_; }
  // The folder as the program holds a save folder: native separator at the end.
  std::string folder_text() const;

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`; "" when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// Creates or replaces the file at `path` with `bytes`; false when it cannot be written.
bool write_file_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qqalbum::testing
