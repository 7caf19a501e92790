#include "download/photo_archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qqalbum {
namespace {

using testing::TempDir;

TEST(PhotoArchive, KeepsAnyKeyAndNameAcrossLoads) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"NDN0sggyMjM0ODU1Mjk", "湖边.jpg"},
      {"id\twith\ttabs", "a\nb.jpg"},
      {"url:http://h/x?a=1%202", "100%.jpg"},
  };
  {
    PhotoArchive archive = PhotoArchive::load(dir.path());
    for (const auto& [key, file] : entries) ASSERT_TRUE(archive.record(key, file));
  }
  // A line that does not parse (a torn write, a hand edit) is passed over.
  {
    std::ofstream append(dir.path() / kArchiveFileName, std::ios::app);
    append << "no-tab-here\n%zz\tx.jpg\nkey\t\n";
  }
  const PhotoArchive again = PhotoArchive::load(dir.path());
  for (const auto& [key, file] : entries) EXPECT_EQ(again.file_for(key), file) << key;
  EXPECT_EQ(again.file_for("no-tab-here"), std::nullopt);
  EXPECT_EQ(again.file_for("key"), std::nullopt);
  EXPECT_EQ(again.file_for("missing"), std::nullopt);
}

}  // namespace
}  // namespace qqalbum
