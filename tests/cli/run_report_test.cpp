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

// The list at the end keeps the first failures with their causes and counts the rest.
TEST(RunReport, ListsTheFirstFailuresAndCountsTheRest) {
  for (const std::size_t failures : {kFailuresListed, kFailuresListed + 3}) {
    std::ostringstream out;
    std::ostringstream err;
    RunReport report(out, err, OutputMode::plain);
    const int album = report.album_started("V1", "pub", "10001/pub", static_cast<int>(failures));
    for (std::size_t i = 0; i < failures; ++i) {
      PhotoEnd end;
      end.name = "p" + std::to_string(i);
      end.reason = "no URL in the photo list";
      end.kind = FailureKind::no_url;
      report.photo(album, end);
    }
    RunSummary summary;
    summary.photos = report.totals();
    report.summary(summary);
    const std::string text = err.str();
    std::size_t lines = 0;
    for (std::size_t at = text.find("  pub / p"); at != std::string::npos;
         at = text.find("  pub / p", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, kFailuresListed);
    EXPECT_NE(text.find("  pub / p999: no URL in the photo list\n"), std::string::npos);
    const std::string more = "  and 3 more failures\n";
    EXPECT_EQ(text.ends_with(more), failures > kFailuresListed) << text.substr(text.size() - 80);
    EXPECT_NE(out.str().find(std::to_string(failures) + " failed"), std::string::npos);
  }
}

// The run's last count of photos at once is said as such: over HTTP/2 a hundred of them
// are streams of one connection, so "over 100 connections" would be false.
TEST(RunReport, TheSummarySaysPhotosAtOnceNotConnections) {
  RunSummary summary;
  summary.albums = 1;
  summary.photos.saved = 1000;
  summary.connections = 100;
  std::ostringstream out;
  std::ostringstream err;
  RunReport(out, err, OutputMode::plain).summary(summary);
  EXPECT_NE(out.str().find(", 100 at once\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("connections"), std::string::npos) << out.str();
}

// A full disk is said once, in both output forms: where, how much room is left, the
// .part files kept for the next run and their bytes, and whether no photo could start at
// all; the photos never tried are counted in the summary line.
TEST(RunReport, AFullDiskIsSaidOnce) {
  const struct {
    const char* what;
    DiskFull full;
    int not_tried;
    std::string line;
    std::string json;
  } cases[] = {
      {"during the run",
       {"/save/10001/pub", 3 * 1024},
       0,
       "disk full: 3.0 KiB left in /save/10001/pub; no photo was started after it\n",
       R"("disk_full":{"before_start":false,"folder":"/save/10001/pub","free_bytes":3072,)"
       R"("kept_part_bytes":0,"kept_parts":0})"},
      {"during the run, a .part kept",
       {"/save/10001/pub", 0, false, 1, 1040384},
       981,
       "disk full: 0 B left in /save/10001/pub; no photo was started after it; 1 .part file "
       "of 1016.0 KiB kept for the next run\n",
       R"("kept_part_bytes":1040384,"kept_parts":1})"},
      {"before the first photo",
       {"/save/10001/pub", 512, true, 2, 4096},
       1000,
       "disk full: 512 B left in /save/10001/pub, no room for one more photo; no photo was "
       "started; 2 .part files of 4.0 KiB kept for the next run\n",
       R"("before_start":true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunSummary summary;
    summary.albums = 1;
    summary.disk_full = c.full;
    summary.photos.saved = 15;
    summary.photos.failed = 4;
    summary.photos.not_tried = c.not_tried;
    summary.exit_status = 1;
    std::ostringstream out;
    std::ostringstream err;
    RunReport(out, err, OutputMode::plain).summary(summary);
    EXPECT_EQ(err.str(), c.line);
    const std::string counts = "15 photos saved, 0 present, 4 failed";
    EXPECT_NE(out.str().find(c.not_tried == 0
                                 ? counts + ", 0 B"
                                 : counts + ", " + std::to_string(c.not_tried) + " not tried, "),
              std::string::npos)
        << out.str();
    std::ostringstream json_out;
    RunReport(json_out, err, OutputMode::json).summary(summary);
    EXPECT_NE(json_out.str().find(c.json), std::string::npos) << json_out.str();
    EXPECT_NE(json_out.str().find("\"not_tried\":" + std::to_string(c.not_tried)),
              std::string::npos);
  }
}

}  // namespace
}  // namespace qqalbum::cli
