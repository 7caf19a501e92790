#include "download/failure_texts.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace qqalbum {
namespace {

// Every kind from the first to the last of the enum.
std::vector<FailureKind> all_kinds() {
  std::vector<FailureKind> kinds;
  for (int k = static_cast<int>(FailureKind::none); k <= static_cast<int>(FailureKind::other);
       ++k) {
    kinds.push_back(static_cast<FailureKind>(k));
  }
  return kinds;
}

TEST(FailureTexts, EveryKindHasItsOwnNonEmptyChineseCause) {
  std::map<std::string, FailureKind> seen;
  for (FailureKind kind : all_kinds()) {
    const std::string text = failure_cause_text(kind, 500);
    SCOPED_TRACE(std::string(failure_kind_name(kind)));
    EXPECT_FALSE(text.empty());
    // No libc or libcurl English leaks into the window: only the HTTP status is Latin.
    if (kind != FailureKind::http_status) {
      EXPECT_TRUE(static_cast<unsigned char>(text[0]) >= 0x80) << text;
    }
    // Two kinds with one text could not be told apart in the failure box; none and
    // other are the one general cause.
    auto [it, fresh] = seen.emplace(text, kind);
    if (!fresh) {
      const std::set<FailureKind> general{FailureKind::none, FailureKind::other};
      EXPECT_TRUE(general.count(it->second) && general.count(kind))
          << text << " is also the text of " << failure_kind_name(it->second);
    }
  }
}

TEST(FailureTexts, CausesTheWindowShows) {
  struct Case {
    FailureKind kind;
    long status;
    const char* text;
  };
  const Case cases[] = {
      {FailureKind::disk_full, 0, "磁盘空间不足"},
      {FailureKind::read_only, 0, "保存文件夹只读或没有写入权限"},
      {FailureKind::timed_out, 0, "连接超时"},
      {FailureKind::http_status, 404, "HTTP 404"},
      {FailureKind::http_status, 503, "HTTP 503"},
      // A status the reply did not carry, or one no HTTP server sends, is not shown as a
      // number.
      {FailureKind::http_status, 0, "服务器返回错误"},
      {FailureKind::http_status, -1, "服务器返回错误"},
      {FailureKind::http_status, 123456, "服务器返回错误"},
      // The status is only part of an HTTP failure's text.
      {FailureKind::disk_full, 404, "磁盘空间不足"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_cause_text(c.kind, c.status), c.text)
        << failure_kind_name(c.kind) << " " << c.status;
  }
}

TEST(FailureTexts, PhotoAndAlbumLines) {
  EXPECT_EQ(photo_failure_text("旅行", "p16", "id16", FailureKind::disk_full),
            "相册「旅行」 照片「p16」：磁盘空间不足");
  // A photo without a name is named by its ID, never by an empty 「」.
  EXPECT_EQ(photo_failure_text("旅行", "", "id16", FailureKind::http_status, 404),
            "相册「旅行」 照片「id16」：HTTP 404");
  // An album failure names no photo at all.
  EXPECT_EQ(album_failure_text("旅行", FailureKind::list_too_long),
            "相册「旅行」：列表过长，超出上限");
  EXPECT_EQ(album_failure_text("", FailureKind::folder_busy), "相册「」：文件夹正被另一个下载使用");
}

}  // namespace
}  // namespace qqalbum
