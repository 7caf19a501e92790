#include "download/photo_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/photo_list.h"
#include "tests/support/temp_dir.h"

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

TEST(PhotoArchive, KeepsAnyKeyAndNameAcrossLoads) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"NDN0sggyMjM0ODU1Mjk", "湖边.jpg"},
      {"id\twith\ttabs", "a\nb.jpg"},
      {"url:http://h/x?a=1%202", "100%.jpg"},
  };
  {
    PhotoArchive archive = PhotoArchive::load(dir.path());
    EXPECT_EQ(archive.problem(), "");
    std::int64_t length = 0;
    for (const auto& [key, file] : entries) ASSERT_EQ(archive.record(key, file, length++), "");
  }
  // A line of the older form (no length) is read; one that does not parse (a torn
  // write, a hand edit, a length that is no number) is passed over.
  {
    std::ofstream append(dir.path() / kArchiveFileName, std::ios::app);
    append << "old\told.jpg\nno-tab-here\n%zz\tx.jpg\nkey\t\nlen\tl.jpg\t-5\n";
  }
  const PhotoArchive again = PhotoArchive::load(dir.path());
  std::int64_t length = 0;
  for (const auto& [key, file] : entries) {
    EXPECT_EQ(again.file_for(key), file) << key;
    EXPECT_EQ(again.length_for(key), length++) << key;
  }
  EXPECT_EQ(again.file_for("old"), "old.jpg");
  EXPECT_EQ(again.length_for("old"), -1);
  EXPECT_EQ(again.file_for("len"), std::nullopt);
  EXPECT_EQ(again.key_for("湖边.jpg"), "NDN0sggyMjM0ODU1Mjk");
  EXPECT_EQ(again.file_for("no-tab-here"), std::nullopt);
  EXPECT_EQ(again.file_for("key"), std::nullopt);
  EXPECT_EQ(again.file_for("missing"), std::nullopt);
  EXPECT_EQ(again.problem(), "4 damaged lines of the archive dropped");
}

// Whatever became of the archive file, loading it says so, keeps what it could read,
// and a photo recorded afterwards is read back whole (never glued to a torn line).
TEST(PhotoArchive, DamageIsSaidAndLaterEntriesStayWhole) {
  const std::string good = "k1\tone.jpg\n";
  const struct {
    const char* what;
    std::function<void(const fs::path& archive)> damage;
    std::string problem;  // a part of problem()
    bool keeps_k1;
    bool writable;
  } cases[] = {
      {"a torn last line", [&](const fs::path& a) { write_file_bytes(a, good + "k2\ttw"); },
       "1 damaged line", true, true},
      {"garbage",
       [&](const fs::path& a) {
         write_file_bytes(a, good + std::string("\x01\xff\t\t\x7f\n\n", 7));
       },
       "2 damaged lines", true, true},
      {"a key over the cap",
       [&](const fs::path& a) {
         write_file_bytes(a, std::string(kMaxArchiveKeyBytes + 1, 'k') + "\tbig.jpg\n" + good);
       },
       "1 damaged line", true, true},
      {"grown past 100 MB",
       [&](const fs::path& a) {
         write_file_bytes(a, good);
         fs::resize_file(a, 100u << 20);
       },
       "over 8 MiB", false, true},
      {"a directory", [](const fs::path& a) { fs::create_directory(a); }, "not a plain file", false,
       false},
      {"a link", [](const fs::path& a) { fs::create_symlink("elsewhere", a); }, "not a plain file",
       false, false},
      {"a second name of a file elsewhere",
       [&](const fs::path& a) {
         write_file_bytes(a.parent_path() / "elsewhere", good);
         fs::create_hard_link(a.parent_path() / "elsewhere", a);
       },
       "not a plain file", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.path() / kArchiveFileName;
    c.damage(path);
    const fs::file_type type = fs::symlink_status(path).type();
    const std::string bytes = fs::is_regular_file(path) ? read_file_bytes(path) : "";
    PhotoArchive archive = PhotoArchive::load(dir.path());
    EXPECT_NE(archive.problem().find(c.problem), std::string::npos) << archive.problem();
    EXPECT_EQ(archive.file_for("k1").has_value(), c.keeps_k1);
    EXPECT_EQ(archive.record("new", "new.jpg").empty(), c.writable);
    const PhotoArchive again = PhotoArchive::load(dir.path());
    if (c.writable) {
      EXPECT_EQ(again.problem(), "");
      EXPECT_EQ(again.file_for("new"), "new.jpg");
      EXPECT_LT(fs::file_size(path), 1024u);
    } else {
      // Left as it was, and nothing written through it.
      EXPECT_EQ(fs::symlink_status(path).type(), type);
      if (fs::is_regular_file(path)) EXPECT_EQ(read_file_bytes(path), bytes);
    }
  }
}

// An oversize key is kept out of the file, so that it cannot grow the archive past
// its cap and have it ignored; a key of exactly the cap is kept.
TEST(PhotoArchive, KeysOverTheCapAreKeptOut) {
  TempDir dir;
  PhotoArchive archive = PhotoArchive::load(dir.path());
  const std::string at_cap(kMaxArchiveKeyBytes, 'a');
  const std::string over_cap(25u << 20, 'b');
  EXPECT_EQ(archive.record(at_cap, "a.jpg"), "");
  EXPECT_NE(archive.record(over_cap, "b.jpg"), "");
  EXPECT_NE(archive.record("name-too-long", std::string(256, 'n')), "");
  EXPECT_EQ(archive.file_for(over_cap), std::nullopt);
  const PhotoArchive again = PhotoArchive::load(dir.path());
  EXPECT_EQ(again.file_for(at_cap), "a.jpg");
  EXPECT_EQ(again.file_for(over_cap), std::nullopt);
  EXPECT_LT(fs::file_size(dir.path() / kArchiveFileName), 2 * kMaxArchiveKeyBytes);
}

TEST(PhotoArchive, KeysOfEntriesThatShareAnIdStayDistinct) {
  const struct {
    PhotoEntry entry;
    int occurrence;
    std::string key;
  } cases[] = {
      {{"a", "http://h/1.jpg", "P1", 1}, 1, "P1"},
      {{"a", "http://h/2.jpg", "P1", 2}, 2, "P1#2"},
      {{"a", "http://h/3.jpg", "", 3}, 1, "url:http://h/3.jpg"},
      {{"a", "http://h/3.jpg", "", 4}, 3, "url:http://h/3.jpg#3"},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_key(c.entry, c.occurrence), c.key);
}

}  // namespace
}  // namespace qqalbum
