// The validators file beside a .part on arbitrary bytes: it loads as a value or not at
// all, and what loads could go back on the wire and survives a save and a load.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "download/photo_transfer.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path folder = [] {
    char name[] = "/tmp/qqalbum-fuzz-validators-XXXXXX";
    return std::filesystem::path(::mkdtemp(name) != nullptr ? name : "/tmp");
  }();
  return folder;
}

bool has_control(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path part = scratch() / "photo.jpg.part";
  std::ofstream(qqalbum::part_validators_path(part), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const auto loaded = qqalbum::load_part_validators(part);
  if (!loaded) return 0;
  if (loaded->if_range().empty() || loaded->length < 0 || loaded->durable < 0 ||
      loaded->durable > loaded->length) {
    __builtin_trap();
  }
  if (has_control(loaded->etag) || has_control(loaded->last_modified)) __builtin_trap();
  if (!qqalbum::save_part_validators(part, *loaded)) return 0;
  const auto again = qqalbum::load_part_validators(part);
  if (!again || again->etag != loaded->etag || again->last_modified != loaded->last_modified ||
      again->length != loaded->length || again->durable != loaded->durable) {
    __builtin_trap();
  }
  return 0;
}
