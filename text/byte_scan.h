#pragma once
// The byte scans of the XML parser: a vector path (SSE2, 16 bytes at a time) where the
// processor has it, and a plain path, byte by byte, that gives the same answers. The
// plain path is public so that the two can be compared on the same inputs.

#include <cstddef>
#include <string_view>

namespace qqalbum {

// What one pass over a text finds: how many "<" it holds and whether it holds a zero
// byte.
struct TextCounts {
  std::size_t less_than = 0;
  bool has_zero = false;
  bool operator==(const TextCounts&) const = default;
};

// The piece of a text that starts at some position ends at the next "<" (`end`; npos
// when none follows) and has its last ">" at `last_gt` (npos when it has none).
struct PieceBounds {
  std::size_t end = std::string_view::npos;
  std::size_t last_gt = std::string_view::npos;
  bool operator==(const PieceBounds&) const = default;
};

// The "<" count and zero byte of `text`; {0, false} for "".
TextCounts count_text(std::string_view text);

// count_text byte by byte.
TextCounts count_text_plain(std::string_view text);

// The bounds of the piece of `text` from `pos` (at most text.size(): then both npos).
PieceBounds find_piece(std::string_view text, std::size_t pos);

// find_piece byte by byte.
PieceBounds find_piece_plain(std::string_view text, std::size_t pos);

}  // namespace qqalbum
