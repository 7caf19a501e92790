#include "cli/album_table.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "cli/terminal_text.h"

namespace qqalbum::cli {

std::string privacy_word(AlbumPrivacy privacy) {
  switch (privacy) {
    case AlbumPrivacy::password_protected:
      return "password-protected";
    case AlbumPrivacy::owner_only:
      return "owner-only";
    case AlbumPrivacy::public_album:
      break;
  }
  return "public";
}

std::string album_table(const std::vector<AlbumRow>& rows) {
  using Line = std::array<std::string, 5>;
  std::vector<Line> lines;
  lines.push_back({"PRIVACY", "NAME", "PHOTOS", "ID", "DESCRIPTION"});
  for (const AlbumRow& row : rows) {
    lines.push_back({privacy_word(row.privacy), printable(row.name), printable(row.photo_count),
                     printable(row.album_id), printable(row.description)});
  }
  std::array<std::size_t, 5> widths{};
  for (const Line& line : lines) {
    for (std::size_t c = 0; c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], display_width(line[c]));
    }
  }
  std::string out;
  for (const Line& line : lines) {
    std::string text;
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (c > 0) text += "  ";
      text += c + 1 < widths.size() ? pad_to_width(line[c], widths[c]) : line[c];
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

std::string album_json(const std::vector<AlbumRow>& rows) {
  nlohmann::json array = nlohmann::json::array();
  for (const AlbumRow& row : rows) {
    array.push_back({{"id", row.album_id},
                     {"name", row.name},
                     {"description", row.description},
                     {"photo_count", row.photo_count},
                     {"privacy", privacy_word(row.privacy)},
                     {"cover_url", row.cover_url}});
  }
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace qqalbum::cli
