// The URL helpers on arbitrary text: every quirk must stay a value, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/url_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  (void)qqalbum::split_host(url);
  (void)qqalbum::split_host(url, true);
  (void)qqalbum::split_path(url);
  (void)qqalbum::split_port(url);
  const std::string prefixed = "http://" + url;
  (void)qqalbum::split_path(prefixed);
  (void)qqalbum::split_port(prefixed);
  return 0;
}
