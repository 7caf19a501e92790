/*
 * Creates a fresh scratch folder under the system temporary directory by retrying random names
 * until one is newly made, and removes it and everything in it on destruction; two helpers read or
 * write whole files as raw bytes.
 */
#include "tests/support/temp_dir.h"

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace qqalbum::testing {

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const auto base = std::filesystem::temp_directory_path();
  // create_directory returns false for a name that already exists, so the loop draws another
  // random number until a folder is new.
  for (;;) {
    path_ = base / ("qqalbum-test-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(path_, error)) break;
  }
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

std::string TempDir::folder_text() const {
  return path_.string() + static_cast<char>(std::filesystem::path::preferred_separator);
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

}  // namespace qqalbum::testing
