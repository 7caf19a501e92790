#include "cli/terminal_text.h"

#include <cstdint>

#include "text/encoding.h"

namespace qqalbum::cli {

namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

bool is_combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B ||
         c == 0x200C || c == 0x200D;
}

// East Asian Wide and Fullwidth blocks, and the emoji planes that terminals draw
// two columns wide.
bool is_wide(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
      {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
      {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
      {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  for (const Range& r : kWide) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

}  // namespace

std::size_t display_width(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const Utf8Char d = decode_utf8_at(utf8, at);
    at += d.length;
    if (!d.valid) {
      ++width;
    } else if (is_control(d.code) || is_combining(d.code)) {
      continue;
    } else {
      width += is_wide(d.code) ? 2 : 1;
    }
  }
  return width;
}

std::string elide_to_width(std::string_view utf8, std::size_t columns) {
  static constexpr std::string_view kEllipsis = "\u2026";
  if (columns == 0) return {};
  const std::size_t byte_limit = 16 * columns;
  std::size_t width = 0;
  std::size_t cut = 0;  // end of the longest prefix that leaves room for the ellipsis
  for (std::size_t at = 0; at < utf8.size();) {
    const Utf8Char d = decode_utf8_at(utf8, at);
    const std::size_t w =
        !d.valid ? 1 : (is_control(d.code) || is_combining(d.code) ? 0 : (is_wide(d.code) ? 2 : 1));
    if (width + w > columns || at + d.length > byte_limit) {
      return std::string(utf8.substr(0, cut)).append(kEllipsis);
    }
    width += w;
    at += d.length;
    if (width + 1 <= columns && at + kEllipsis.size() <= byte_limit) cut = at;
  }
  return std::string(utf8);
}

std::string pad_to_width(std::string_view utf8, std::size_t width) {
  std::string out(utf8);
  const std::size_t have = display_width(utf8);
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string printable(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const Utf8Char d = decode_utf8_at(utf8, at);
    if (!d.valid || is_control(d.code)) {
      out += '?';
    } else {
      out.append(utf8.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

}  // namespace qqalbum::cli
