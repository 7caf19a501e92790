#pragma once
// The `albums` command's output: an aligned table for people, a JSON array for scripts.
// Both are written row by row, so a list of millions of albums is never held as text.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/album_list.h"

namespace qqalbum::cli {

// Widest table cell in display columns; longer texts end in "…" in the table.
inline constexpr std::size_t kMaxCellColumns = 64;

// A header line and one line per row: privacy, name, photo count, ID, description,
// columns padded by display width (East Asian characters count two), texts made
// printable and cut at kMaxCellColumns, no blanks at the ends of lines. Names and
// descriptions as the service sent them (display_name, else name).
void write_album_table(const AlbumRowReader& rows, std::ostream& out);

// A JSON array of objects (id, name, description, photo_count, privacy, cover_url), one
// album per write and the whole array on one line; texts whole, as the service sent
// them; photo_count a number when the text is one (decimal digits up to 2^64 - 1), else
// null.
void write_album_json(const AlbumRowReader& rows, std::ostream& out);

// write_album_table over rows already built, as one text.
std::string album_table(const std::vector<AlbumRow>& rows);

// write_album_json over rows already built, as one text.
std::string album_json(const std::vector<AlbumRow>& rows);

}  // namespace qqalbum::cli
