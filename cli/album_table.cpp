/*
 * Renders album rows either as an aligned text table or as a JSON array on a single line. Both
 * formats go through templates that take a row count and an index getter, so an AlbumRowReader and
 * a vector share one code path. The reader wrappers return rows by value, the vector wrappers by
 * reference. The table measures every row before writing so that column widths are known, then
 * writes it line by line, while JSON writes one object per row.
 */
#include "cli/album_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/terminal_text.h"

namespace qqalbum::cli {

namespace {

constexpr std::size_t kColumns = 5;
using Line = std::array<std::string, kColumns>;

// An empty display text falls back to the raw field.
const std::string& shown_name(const AlbumRow& row) {
  return row.display_name.empty() ? row.name : row.display_name;
}

const std::string& shown_description(const AlbumRow& row) {
  return row.display_description.empty() ? row.description : row.display_description;
}

// Made printable before eliding, so the cut is measured on what will show.
std::string cell(const std::string& text) {
  return elide_to_width(printable(text), kMaxCellColumns);
}

Line table_line(const AlbumRow& row) {
  return {privacy_word(row.privacy), cell(shown_name(row)), cell(row.photo_count),
          cell(row.album_id), cell(shown_description(row))};
}

std::string joined(const Line& line, const std::array<std::size_t, kColumns>& widths) {
  std::string text;
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (c > 0) text += "  ";
    // The last column is not padded, so a long description adds no padding after it.
    text += c + 1 < kColumns ? pad_to_width(line[c], widths[c]) : line[c];
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text + "\n";
}

// Two passes over the rows (by index, from a reader or a vector alike), each row built
// again in the second: widths first, then the lines, one write each.
template <typename GetRow>
void write_table(std::size_t count, const GetRow& get_row, std::ostream& out) {
  const Line header = {"PRIVACY", "NAME", "PHOTOS", "ID", "DESCRIPTION"};
  // Widths start at zero and the header is measured first, so each column is at least as wide as
  // its header, e.g. 7 for "PRIVACY".
  std::array<std::size_t, kColumns> widths{};
  const auto widen = [&widths](const Line& line) {
    for (std::size_t c = 0; c < kColumns; ++c) {
      widths[c] = std::max(widths[c], display_width(line[c]));
    }
  };
  widen(header);
  // Each index is fetched twice in all (here and for the lines below); for a reader that means
  // every row is read twice.
  for (std::size_t i = 0; i < count; ++i) widen(table_line(get_row(i)));
  out << joined(header, widths);
  for (std::size_t i = 0; i < count; ++i) out << joined(table_line(get_row(i)), widths);
}

// The photo count as a JSON number when the text is a decimal number that fits, else
// null: a script reads one type, and a text that is no count is not passed off as one.
nlohmann::json photo_count_value(const std::string& text) {
  // Only plain digits go on, so a sign, blank or empty text gives null; a run of digits too large
  // for 64 bits fails from_chars and is null too.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return nullptr;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return nullptr;
  // Stored as an unsigned JSON number.
  return value;
}

template <typename GetRow>
void write_json(std::size_t count, const GetRow& get_row, std::ostream& out) {
  out << '[';
  for (std::size_t i = 0; i < count; ++i) {
    const AlbumRow row = get_row(i);
    const nlohmann::json object = {{"id", row.album_id},
                                   {"name", shown_name(row)},
                                   {"description", shown_description(row)},
                                   {"photo_count", photo_count_value(row.photo_count)},
                                   {"privacy", privacy_word(row.privacy)},
                                   {"cover_url", row.cover_url}};
    // A comma goes before each object but the first.
    if (i > 0) out << ',';
    // Compact, non-ASCII left as UTF-8, and invalid UTF-8 replaced with U+FFFD instead of making
    // dump throw.
    out << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out << "]\n";
}

}  // namespace

void write_album_table(const AlbumRowReader& rows, std::ostream& out) {
  write_table(
      rows.size(), [&rows](std::size_t i) { return rows.row(i); }, out);
}

void write_album_json(const AlbumRowReader& rows, std::ostream& out) {
  write_json(
      rows.size(), [&rows](std::size_t i) { return rows.row(i); }, out);
}

std::string album_table(const std::vector<AlbumRow>& rows) {
  std::ostringstream out;
  write_table(
      rows.size(), [&rows](std::size_t i) -> const AlbumRow& { return rows[i]; }, out);
  return out.str();
}

std::string album_json(const std::vector<AlbumRow>& rows) {
  std::ostringstream out;
  write_json(
      rows.size(), [&rows](std::size_t i) -> const AlbumRow& { return rows[i]; }, out);
  return out.str();
}

}  // namespace qqalbum::cli
