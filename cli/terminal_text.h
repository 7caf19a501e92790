#pragma once
// Text for a terminal: display widths of UTF-8 text (East Asian wide characters take
// two columns) and names from the service made harmless to print.

#include <cstddef>
#include <string>
#include <string_view>

namespace qqalbum::cli {

// Columns that `utf8` takes on a terminal: 2 for East Asian wide and full-width
// characters, 0 for combining marks and control characters, 1 otherwise; a byte that
// is not valid UTF-8 counts as one column.
std::size_t display_width(std::string_view utf8);

// `utf8` followed by blanks up to `width` columns; unchanged when already as wide.
std::string pad_to_width(std::string_view utf8, std::size_t width);

// `utf8` cut to fit `columns` display columns: unchanged when it fits, else the longest
// run of whole characters that fits in columns - 1, then "…" (one column). Also cut
// past 16 bytes a column, so zero-width characters cannot make it long; "" for 0.
std::string elide_to_width(std::string_view utf8, std::size_t columns);

// `utf8` with every control character (C0, DEL, C1, and the line and paragraph
// separators) replaced by '?', so that a name from the service cannot move the
// cursor, clear the screen or start a new line when printed. Invalid bytes become '?'.
std::string printable(std::string_view utf8);

}  // namespace qqalbum::cli
