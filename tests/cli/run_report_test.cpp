#include "cli/run_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

namespace qqalbum::cli {
namespace {

TEST(RunReport, LiveLinesAreRedrawnInPlaceAtMostTenTimesASecond) {
  std::ostringstream out;
  std::ostringstream err;
  RunReport report(out, err, OutputMode::live);
  const int scenery = report.album_started("V1", "风景", "10001/风景", 5);
  const int family = report.album_started("V2", "家\x1b[2J人", "10001/家人", 2);
  report.received(scenery, 2048);
  report.tick();
  const std::string first = err.str();
  EXPECT_NE(first.find("风景"), std::string::npos);
  EXPECT_NE(first.find("0/5"), std::string::npos);
  EXPECT_NE(first.find("2.0 KiB"), std::string::npos);
  // A name from the service cannot clear the screen.
  EXPECT_EQ(first.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(first.find("家?[2J人"), std::string::npos);

  report.tick();  // too soon after the last drawing: nothing new
  EXPECT_EQ(err.str(), first);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  report.tick();
  // Back up over the two lines drawn, then draw them again.
  EXPECT_EQ(err.str().substr(first.size(), 7), "\x1b[2F\x1b[J");

  report.photo(family, {PhotoStatus::saved, "全家福", "P1", "10001/家人/全家福.jpg", 10, ""});
  report.photo(family, {PhotoStatus::saved, "奶奶和我", "P2", "10001/家人/奶奶和我.jpg", 20, ""});
  report.album_finished(family);
  // The finished album's line goes to the output, the live lines stay on the terminal.
  EXPECT_EQ(out.str().rfind("家?[2J人: 2 saved, 0 present, 0 failed, 30 B in ", 0), 0u)
      << out.str();
  EXPECT_EQ(err.str().find("2/2"), std::string::npos);

  RunSummary summary;
  summary.albums = 2;
  summary.photos = report.totals();
  report.summary(summary);
  EXPECT_NE(out.str().find("2 albums, 2 photos saved, 0 present, 0 failed"), std::string::npos);
}

// An album's warning reaches the user on the error stream (never among the album lines
// of the output), or as one JSON object; a name from the service stays printable.
TEST(RunReport, AlbumWarningsAreSaid) {
  const struct {
    OutputMode mode;
    std::string out;
    std::string err;
  } cases[] = {
      {OutputMode::plain, "", "家?[2J人: 2 damaged lines of the archive dropped\n"},
      {OutputMode::json,
       "{\"album\":\"家\\u001b[2J人\",\"album_id\":\"V2\",\"message\":\"2 damaged lines of the "
       "archive dropped\",\"type\":\"warning\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    RunReport report(out, err, c.mode);
    const int album = report.album_started("V2", "家\x1b[2J人", "10001/家人", 2);
    report.album_warning(album, "2 damaged lines of the archive dropped");
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace qqalbum::cli
