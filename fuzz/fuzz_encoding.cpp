// The conversions on arbitrary bytes. GBK text that came out of utf8_to_ansi must
// convert back without loss of length class: every conversion returns a value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "text/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string gbk = qqalbum::utf8_to_ansi(input);
  const std::string utf8 = qqalbum::gbk_to_utf8(gbk);
  // What gbk_to_utf8 produced is valid UTF-8 of GBK-representable characters, so it
  // must survive the trip back unchanged.
  if (qqalbum::utf8_to_ansi(utf8) != gbk) __builtin_trap();
  (void)qqalbum::wide_to_ansi(input);
  (void)qqalbum::gbk_to_utf8(input);
  return 0;
}
