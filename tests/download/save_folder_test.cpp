/*
 * Checks check_save_folder on paths built in a temporary folder, one case table for what counts as
 * a folder and a separate test for a read-only folder.
 */
#include "download/save_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/read_only_dir.h"
#include "tests/support/temp_dir.h"

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using testing::ReadOnlyDir;
using testing::TempDir;

TEST(SaveFolder, WhatAFolderPathCanBe) {
  TempDir dir;
  ASSERT_TRUE(testing::write_file_bytes(dir.path() / "file", "x"));
  fs::create_directory(dir.path() / "folder");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link");
  // "gone" is never created, so this link dangles and must read as no_folder, unlike the folder
  // link above.
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  struct Case {
    std::string path;
    FailureKind kind;
  };
  const Case cases[] = {
      {dir.path().string(), FailureKind::none},
      {dir.folder_text(), FailureKind::none},  // with its trailing separator
      {(dir.path() / "link").string(), FailureKind::none},
      {(dir.path() / "missing").string(), FailureKind::no_folder},
      {(dir.path() / "file").string(), FailureKind::no_folder},
      {(dir.path() / "file" / "below").string(), FailureKind::no_folder},
      {(dir.path() / "dangling").string(), FailureKind::no_folder},
      {"", FailureKind::no_folder},
  };
  for (const Case& c : cases) {
    // Streaming the path names the failing case, since every case runs in one loop.
    EXPECT_EQ(check_save_folder(c.path), c.kind) << c.path;
  }
}

TEST(SaveFolder, ReadOnlyFolderIsSaidBeforeAnythingIsWritten) {
  ReadOnlyDir folder;
  // ReadOnlyDir reports why it could not be set up; the test skips then rather than failing.
  if (!folder.unavailable().empty()) GTEST_SKIP() << folder.unavailable();
  EXPECT_EQ(check_save_folder(folder.path().string()), FailureKind::read_only);
  // The check must leave no file behind in the folder it judged.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace qqalbum
