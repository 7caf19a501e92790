// The archive file on arbitrary bytes: loading any file is a value, never a crash, and
// every text escapes to a field that reads back as itself.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "download/photo_archive.h"

namespace {

// One scratch folder for the whole run, made on first use.
const std::filesystem::path& scratch() {
  static const std::filesystem::path folder = [] {
    char name[] = "/tmp/qqalbum-fuzz-archive-XXXXXX";
    return std::filesystem::path(::mkdtemp(name) != nullptr ? name : "/tmp");
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string escaped = qqalbum::escape_archive_field(bytes);
  const auto back = qqalbum::unescape_archive_field(escaped);
  if (!back || *back != bytes) __builtin_trap();
  if (escaped.find_first_of("\t\n") != std::string::npos) __builtin_trap();

  std::ofstream(scratch() / qqalbum::kArchiveFileName, std::ios::binary | std::ios::trunc) << bytes;
  const qqalbum::PhotoArchive archive = qqalbum::PhotoArchive::load(scratch());
  (void)archive.file_for(bytes);
  (void)archive.key_for(bytes);
  (void)archive.problem();
  return 0;
}
