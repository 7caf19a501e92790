// qqalbum-cli against a hostile HTTP/2 server (tests/support/h2_server.h): the lists
// come from the album service, the photos from the server over HTTPS with HTTP/2, which
// counts the connections and requests it got. Skipped when python3-h2 or openssl is
// missing (scripts/setup installs both).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "download/transfer_limits.h"
#include "tests/cli/cli_support.h"
#include "tests/support/h2_server.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum::cli {
namespace {

using testing::H2Behaviour;
using testing::H2Record;
using testing::H2Server;
using testing::TempDir;

// The first album of account 20001: 50 photos, each a URL of its own on the server.
constexpr const char* kAlbum = "bench-50-204800-01";
constexpr std::size_t kAlbumPhotos = 50;

struct H2Run {
  std::string skipped;  // why the server could not start; "" when it ran
  test::CliRun cli;
  H2Record record;
  std::size_t saved = 0;  // photos on disk holding exactly the server's bytes
};

// Downloads album `album` of account `qq` with the photos on a server that behaves as
// `behaviour`.
H2Run download_from(H2Behaviour behaviour, const std::vector<std::string>& extra,
                    const std::string& qq = "20001", const std::string& album = kAlbum) {
  H2Run run;
  H2Server server(behaviour);
  if (!server.ready()) {
    run.skipped = "no HTTP/2 server for this test: " + server.why_not();
    return run;
  }
  sim::AlbumService service;
  service.set_keep_alive(true);
  if (!service.start()) return run;
  service.set_picture_host(server.base());
  TempDir out;
  std::vector<std::string> args = {"download",
                                   qq,
                                   album,
                                   "-o",
                                   out.path().string(),
                                   "--no-progress",
                                   "--cacert",
                                   server.certificate().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  run.cli = test::run_in_process(args, service.host_port());
  run.record = server.record();
  for (const auto& [path, bytes] : test::photo_tree(out.path(), false)) {
    if (bytes == server.photo()) ++run.saved;
  }
  return run;
}

// A healthy server: every photo asked once, all of them as streams of one connection.
TEST(CliH2Server, AHealthyServerIsAskedOncePerPhotoOverOneConnection) {
  const H2Run run = download_from(H2Behaviour::serve, {});
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  ASSERT_EQ(run.cli.status, kExitOk) << run.cli.err;
  EXPECT_EQ(run.saved, kAlbumPhotos);
  EXPECT_EQ(run.record.requests, kAlbumPhotos);
  EXPECT_EQ(run.record.requests_per_target.size(), kAlbumPhotos);
  EXPECT_EQ(run.record.connections, 1u);
}

// A server that takes one stream at a time: the photos wait for a free stream instead
// of a connection each, and never more connections are open than HTTP/1.1 would get.
TEST(CliH2Server, OneStreamAtATimeGetsNoMoreConnectionsThanHttp11) {
  for (const std::vector<std::string>& jobs :
       {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "8"}}) {
    SCOPED_TRACE(jobs.empty() ? "--jobs auto" : "--jobs 8");
    const H2Run run = download_from(H2Behaviour::one_stream, jobs);
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_EQ(run.cli.status, kExitOk) << run.cli.err;
    EXPECT_EQ(run.saved, kAlbumPhotos);
    EXPECT_EQ(run.record.requests, kAlbumPhotos);
    const std::size_t cap = jobs.empty() ? kAutoJobsMax : 8;
    EXPECT_LE(run.record.connections, cap);
  }
}

// A server that refuses every stream, or ends each connection with GOAWAY at its first
// request, gets at most --retries + 1 requests per photo, libcurl's own requests again
// after a refusal included, and every photo fails saying the server refused it.
TEST(CliH2Server, ARefusingServerGetsAtMostTheRetriesPlusOneRequestsPerPhoto) {
  const struct {
    const char* what;
    H2Behaviour behaviour;
    int retries;
  } cases[] = {
      {"streams refused, one retry", H2Behaviour::refuse_streams, 1},
      {"streams refused, no retry", H2Behaviour::refuse_streams, 0},
      {"GOAWAY, one retry", H2Behaviour::goaway, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const H2Run run =
        download_from(c.behaviour, {"--retries", std::to_string(c.retries), "--jobs", "4"});
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    EXPECT_EQ(run.cli.status, kExitFailed) << run.cli.err;
    EXPECT_EQ(run.saved, 0u);
    // A request sent beside the one GOAWAY answers is never read by the server.
    EXPECT_FALSE(run.record.requests_per_target.empty());
    for (const auto& [target, requests] : run.record.requests_per_target) {
      EXPECT_LE(requests, static_cast<std::size_t>(c.retries + 1)) << target;
    }
    EXPECT_NE(run.cli.err.find("refused"), std::string::npos) << run.cli.err;
  }
}

// A connection that never speaks HTTP/2 after the handshake is closed once a request
// on it times out: every attempt, the photo's retry and the next photo's alike, goes
// over a new connection instead of waiting on the silent one again.
TEST(CliH2Server, AConnectionThatNeverSpeaksIsNotWaitedOnAgain) {
  // Two photos, one at a time, one retry each: four attempts.
  const H2Run run = download_from(H2Behaviour::no_preface,
                                  {"--jobs", "1", "--retries", "1", "--stall-timeout", "1"},
                                  "10001", "V13Rf0a12bcG");
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.cli.status, kExitFailed) << run.cli.err;
  EXPECT_EQ(run.saved, 0u);
  EXPECT_EQ(run.record.connections, 4u) << run.cli.err;
  EXPECT_NE(run.cli.err.find("the server never answered on this connection"), std::string::npos)
      << run.cli.err;
  EXPECT_EQ(run.cli.err.find("slower than"), std::string::npos) << run.cli.err;
}

}  // namespace
}  // namespace qqalbum::cli
