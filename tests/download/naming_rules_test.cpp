/*
 * Table tests for the naming rules: choosing a photo's base name from its name, ID or ordinal, the
 * album folder names that are tried, whether a base leaves room for both of its file names, the
 * account folder's path, and joining paths with one separator.
 */
#include "download/naming_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qqalbum {
namespace {

TEST(PhotoBaseName, NameOrIdTrimmedThenTheFallbacks) {
  // Entries are given as name, URL, ID and ordinal; a name or ID of blanks only counts as empty
  // and falls through to the next choice, ending at the ordinal.
  const struct {
    PhotoEntry photo;
    NameBy by;
    std::string base;
  } cases[] = {
      {{" 湖边 ", "u", "id1", 3}, NameBy::photo_name, "湖边"},
      {{" 湖边 ", "u", " id1 ", 3}, NameBy::photo_id, "id1"},
      {{"", "u", "id1", 3}, NameBy::photo_name, "id1"},
      {{"   ", "u", " id1", 3}, NameBy::photo_name, "id1"},
      {{"", "u", "", 3}, NameBy::photo_name, "3"},
      // By ID an empty ID goes to the ordinal, never to the name.
      {{"湖边", "u", "  ", 12}, NameBy::photo_id, "12"},
      // Blanks only at either end; tabs and inner blanks stay.
      {{"\t a b ", "u", "", 1}, NameBy::photo_name, "\t a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(photo_base_name(c.photo, c.by), c.base) << "\"" << c.photo.name << "\"";
  }
}

TEST(AlbumFolderCandidates, TrimmedNameThenIdEachOnlyWhenAFolderCanHoldIt) {
  using Names = std::vector<std::string>;
  const struct {
    std::string name;
    std::string id;
    NameBy by;
    Names candidates;
  } cases[] = {
      {" 风景 ", "V1", NameBy::photo_name, {"风景", "V1"}},
      {"风景", "V1", NameBy::photo_id, {"V1"}},
      // An empty or blank name stands for the account folder itself.
      {"   ", "V1", NameBy::photo_name, {"", "V1"}},
      {"a:b?", "V1", NameBy::photo_name, {"V1"}},
      {"CON", "V1", NameBy::photo_name, {"V1"}},
      {"aux.txt", "V1", NameBy::photo_name, {"V1"}},
      {"风景.", "V1", NameBy::photo_name, {"V1"}},
      {"x/y", "../h11", NameBy::photo_name, {}},
      {"x/y", "nul", NameBy::photo_name, {}},
      {"x/y", "", NameBy::photo_name, {""}},
  };
  for (const auto& c : cases) {
    // The name comes first and the ID after; a candidate is dropped if it has reserved characters,
    // a device name even with an extension, a trailing dot or a separator, and an empty list means
    // no folder can be made.
    EXPECT_EQ(album_folder_candidates(c.name, c.id, c.by), c.candidates)
        << "\"" << c.name << "\", \"" << c.id << "\"";
  }
}

// A base fits when both of its file names (base.jpg and base10000.jpg) do.
TEST(PhotoBaseFits, BothFileNamesMustFit) {
  const struct {
    std::string base;
    std::size_t extra;
    bool fits;
  } cases[] = {
      {"湖边", 0, true},
      {std::string(240, 'x'), 0, true},
      {std::string(246, 'x'), 0, true},  // 246 + 5 + ".jpg" = 255
      {std::string(247, 'x'), 0, false},
      {std::string(241, 'x'), 5, true},
      {std::string(242, 'x'), 5, false},
      {"", 0, false},
      {".", 0, false},
      {"..", 0, false},
      {"a.", 0, true},  // saved as "a..jpg"
      {"CON", 0, false},
      {"nul", 0, false},
      {"COM1", 0, false},
      {"aux.txt", 0, false},
      {"COM", 0, true},  // its numbered twin is COM100.jpg and up
      {"a/b", 0, false},
      {"x", static_cast<std::size_t>(-1), false},
  };
  // The extra bytes count against both names: 241 + 5 extra + "10000" + ".jpg" = 255 fits, while
  // 242 gives 256; an extra of size_t(-1) must not wrap around into fitting.
  for (const auto& c : cases) {
    EXPECT_EQ(photo_base_fits(c.base, c.extra), c.fits)
        << "\"" << c.base << "\" (" << c.base.size() << " bytes) extra " << c.extra;
  }
}

TEST(AccountFolderPath, TheQqNumberRightAfterTheSaveFolder) {
  const std::string save = "/s/";
  EXPECT_EQ(account_folder_path(save, "10001"), std::optional<std::string>("/s/10001"));
  // An empty QQ number gives the save folder itself.
  EXPECT_EQ(account_folder_path(save, ""), std::optional<std::string>("/s/"));
  // Parent steps, a colon, a lone dot and a device name give no path at all.
  for (const std::string qq : {"../10001", "1:2", ".", "CON"}) {
    EXPECT_EQ(account_folder_path(save, qq), std::nullopt) << qq;
  }
}

TEST(JoinPath, OneSeparatorBetween) {
  const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  // A separator already at the end is not doubled.
  EXPECT_EQ(join_path(std::string("a") + separator, "b"), std::string("a") + separator + "b");
  EXPECT_EQ(join_path("a", "b"), std::string("a") + separator + "b");
}

}  // namespace
}  // namespace qqalbum
