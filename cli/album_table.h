#pragma once
// The `albums` command's output: an aligned table for people, a JSON array for scripts.

#include <string>
#include <vector>

#include "catalogue/album_list.h"

namespace qqalbum::cli {

// "public", "password-protected" or "owner-only".
std::string privacy_word(AlbumPrivacy privacy);

// A header line and one line per row: privacy, name, photo count, ID, description,
// columns padded by display width (East Asian characters count two), texts made
// printable, no blanks at the ends of lines.
std::string album_table(const std::vector<AlbumRow>& rows);

// A JSON array of objects (id, name, description, photo_count as received, privacy,
// cover_url), one line, texts as received.
std::string album_json(const std::vector<AlbumRow>& rows);

}  // namespace qqalbum::cli
