// qqalbum-cli as a program: Ctrl-C in the middle of a photo and the run that finishes
// it, Ctrl-C while a list is on its way, and a whole run against the album service
// running as a program of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_options.h"
#include "tests/cli/cli_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file_bytes;
using testing::TempDir;
using Child = testing::ChildProcess;

// The first file under `root` whose name ends in ".part"; empty when there is none.
fs::path find_part(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".part") return entry.path();
  }
  return {};
}

TEST(CliProcess, CtrlCKeepsThePartFileAndTheNextRunFinishesItWithOneRange) {
  sim::AlbumService service;
  service.set_keep_alive(true);
  ASSERT_TRUE(service.start());
  TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  const std::string blob = "/blob/8388608.jpg?n=1";

  // 8 MiB at 1 MiB/s: Ctrl-C arrives while the photo is still coming.
  Child child({QQALBUM_CLI_PATH, "download", sim::kLargeQq, "bench-1-8388608", "-o", out.string(),
               "--limit-rate", "1M", "--no-progress", "--route-host", service.host_port()},
              dir.path() / "stdout", dir.path() / "stderr");
  ASSERT_TRUE(child.started());
  fs::path part;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && child.running()) {
    part = find_part(out);
    std::error_code error;
    if (!part.empty() && fs::file_size(part, error) > 100000) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(part.empty());
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), kExitInterrupted) << read_file_bytes(dir.path() / "stderr");
  EXPECT_NE(read_file_bytes(dir.path() / "stderr").find("interrupted"), std::string::npos);

  // The .part file stays, nothing stands under the photo's name.
  const fs::path album = out / sim::kLargeQq / "大照片";
  ASSERT_TRUE(fs::exists(part));
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 8388608u);
  EXPECT_FALSE(fs::exists(album / "p1.jpg"));

  service.clear_requests();
  const auto finish = test::run_in_process(
      {"download", sim::kLargeQq, "bench-1-8388608", "-o", out.string(), "--no-progress"},
      service.host_port());
  EXPECT_EQ(finish.status, kExitOk) << finish.err;
  EXPECT_EQ(read_file_bytes(album / "p1.jpg"), service.expected_body(blob));
  EXPECT_FALSE(fs::exists(part));
  std::vector<sim::RecordedRequest> photo_requests;
  for (const auto& r : service.requests()) {
    if (r.target == blob) photo_requests.push_back(r);
  }
  ASSERT_EQ(photo_requests.size(), 1u);
  std::string range;
  for (const auto& [name, value] : photo_requests[0].headers) {
    if (name == "Range") range = value;
  }
  EXPECT_EQ(range, "bytes=" + std::to_string(kept) + "-");
}

// Ctrl-C while the service holds a list request for a minute: the program does not
// wait for that request, writes nothing, and says it was interrupted.
TEST(CliProcess, CtrlCDuringAStalledListEndsTheRunAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* stalled;  // target prefix the service holds
  };
  const std::vector<Case> cases = {
      {"route lookup of albums", {"albums", sim::kSampleQq}, "/GetRoute"},
      {"album list of download --all", {"download", sim::kSampleQq, "--all"}, "/10001/16"},
      {"photo list of download --all", {"download", sim::kSampleQq, "--all"}, "/http_staload.cgi"},
      {"photo list of a named album, --json",
       {"download", sim::kSampleQq, "V13Rf0a12bcD", "--json"},
       "/http_staload.cgi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::AlbumService service;
    sim::Fault stall;
    stall.stall_ms = 60000;
    service.set_fault(c.stalled, stall);
    ASSERT_TRUE(service.start());
    TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    std::vector<std::string> args = {QQALBUM_CLI_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args[0] == "download") args.insert(args.end(), {"-o", out.string(), "--no-progress"});
    args.insert(args.end(), {"--route-host", service.host_port()});
    Child child(args, dir.path() / "stdout", dir.path() / "stderr");
    ASSERT_TRUE(child.started());

    // Interrupt once the stalled request has reached the service.
    const auto reached = [&] {
      for (const auto& r : service.requests()) {
        if (r.target.rfind(c.stalled, 0) == 0) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !reached()) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(reached());
    const auto interrupted_at = std::chrono::steady_clock::now();
    child.signal(SIGINT);
    const int status = child.wait();
    const auto took = std::chrono::steady_clock::now() - interrupted_at;
    const std::string err = read_file_bytes(dir.path() / "stderr");
    EXPECT_EQ(status, kExitInterrupted) << err;
    // The stall is 60 s; an exit that waited for it would take that long.
    EXPECT_LT(took, 30s);
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot list"), std::string::npos) << err;
    EXPECT_TRUE(test::all_entries(out).empty());
    if (c.args.back() != "--json") {
      EXPECT_NE(err.find("interrupted"), std::string::npos) << err;
      continue;
    }
    // JSON: no album or photo reported as failed, and a summary that says interrupted.
    std::istringstream lines(read_file_bytes(dir.path() / "stdout"));
    std::string line;
    nlohmann::json last;
    while (std::getline(lines, line)) {
      last = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(last.is_discarded()) << line;
      EXPECT_NE(last.value("status", ""), "failed") << line;
    }
    EXPECT_EQ(last.value("type", ""), "summary");
    EXPECT_EQ(last.value("interrupted", false), true);
  }
}

TEST(CliProcess, AWholeAccountFromTheServiceAsAProgram) {
  TempDir dir;
  Child service({QQALBUM_SIM_PATH, "--port", "0", "--keep-alive"}, dir.path() / "sim.out",
                dir.path() / "sim.err");
  ASSERT_TRUE(service.started());
  std::string host_port;
  for (int i = 0; i < 200 && host_port.empty(); ++i) {
    const std::string text = read_file_bytes(dir.path() / "sim.out");
    const auto at = text.find("http://");
    const auto end = text.find('\n', at);
    if (at != std::string::npos && end != std::string::npos)
      host_port = text.substr(at + 7, end - at - 7);
    if (host_port.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(host_port.empty());

  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  Child cli({QQALBUM_CLI_PATH, "download", sim::kSampleQq, "--all", "--json", "-o", out.string(),
             "--route-host", host_port},
            dir.path() / "cli.out", dir.path() / "cli.err");
  ASSERT_TRUE(cli.started());
  EXPECT_EQ(cli.wait(), kExitOk) << read_file_bytes(dir.path() / "cli.err");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);

  std::istringstream lines(read_file_bytes(dir.path() / "cli.out"));
  std::string line;
  int saved = 0;
  int skipped = 0;
  while (std::getline(lines, line)) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line;
    if (value.at("type") == "photo" && value.at("status") == "saved") ++saved;
    if (value.at("type") == "album" && value.at("status") == "skipped") ++skipped;
  }
  EXPECT_EQ(saved, 7);
  EXPECT_EQ(skipped, 3);
  EXPECT_EQ(test::photo_tree(out, false).size(), 7u);
}

}  // namespace
}  // namespace qqalbum::cli
