/*
 * Splits URLs into host, path and port by the quirky rules the header states, and checks and
 * encodes a URL before it is sent. split_path and split_port both call split_host, so its rules
 * carry into them: the host ends only at "/" and is lower-cased. split_path finds where the path
 * starts by searching for that lower-cased host inside a lower-cased copy of the URL.
 */
#include "net/url_helpers.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qqalbum {

namespace {

// Only ASCII A to Z change, and bytes above 0x7F pass through untouched, so the result never
// depends on the locale. Every byte keeps its position, which split_path relies on.
std::string to_lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// Reads the number at the start of `text` (optional blanks and sign, digits, an
// optional fraction) truncated to an integer; 0 when it does not start with one.
std::int32_t read_number(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // The cap at kLimit + 1 keeps a long run of digits from overflowing the 64-bit value. For
    // example, "99999999999" stops growing at 2147483648.
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), kLimit + 1);
    ++i;
  }
  // Digits after a decimal point are dropped by the truncation.
  if (negative) return static_cast<std::int32_t>(-std::min(value, kLimit + 1));
  // A positive value is cut to 2147483647. A negative one can reach -2147483648, because the
  // loop's cap is one above the maximum.
  return static_cast<std::int32_t>(std::min(value, kLimit));
}

}  // namespace

std::string split_host(const std::string& url, bool keep_port) {
  static constexpr std::string_view kScheme = "http://";
  const std::size_t scheme = url.find(kScheme);
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + kScheme.size();
  const std::size_t slash = url.find('/', start);
  std::string host =
      url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (!keep_port) {
    const std::size_t colon = host.find(':');
    // Only the first ":" counts, and everything after it is dropped.
    if (colon != std::string::npos) host.resize(colon);
  }
  return to_lower_ascii(std::move(host));
}

std::string split_path(const std::string& url) {
  // Lower-casing moves no byte, so an index found in the lower-cased copy is also valid in `url`.
  // When the host is empty, as in "/x", the search finds it at 0.
  const std::size_t host_at = to_lower_ascii(url).find(split_host(url));
  if (host_at == std::string::npos) return "/";
  // A host never holds "/", so the first "/" at or after its start is the end of the host.
  const std::size_t slash = url.find('/', host_at);
  return slash == std::string::npos ? std::string("/") : url.substr(slash);
}

std::int32_t split_port(const std::string& url) {
  const std::string host = split_host(url, true);
  const std::size_t colon = host.find(':');
  if (colon == std::string::npos) return 80;
  // Only the text up to the first "/" reaches read_number, and the number stops at the first
  // non-digit. So "h:80?x" gives 80, and "h:abc" gives 0.
  return read_number(host.substr(colon + 1));
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 upward do not count here. encode_url_bytes handles them instead.
    return byte < 0x20 || byte == 0x7F;
  });
}

std::string encode_url_bytes(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(url.size());
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // For example, "a b" becomes "a%20b", and a byte 0xC3 becomes "%C3". Existing "%" signs are
    // not escaped again.
    if (byte > 0x7F || byte == ' ') {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

}  // namespace qqalbum
