// The Content-Range and Retry-After values of a reply on arbitrary text: a range that
// parses is a satisfied one, and a wait is never negative.

#include <cstddef>
#include <cstdint>
#include <string>

#include "download/photo_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  if (const auto range = qqalbum::parse_content_range(value)) {
    if (range->first < 0 || range->last < range->first) __builtin_trap();
    if (range->total != -1 && range->total <= range->last) __builtin_trap();
  }
  if (const auto seconds = qqalbum::retry_after_seconds(value, 784111777)) {
    if (*seconds < 0) __builtin_trap();
  }
  return 0;
}
