// qqalbum-cli's download and albums commands run in-process against the local album
// service: the tree they write, re-runs, failures, JSON lines, bad input and hostile
// names. What the account download itself does is tested in tests/download.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/cli_options.h"
#include "download/account_download.h"
#include "download/album_download.h"
#include "download/photo_archive.h"
#include "tests/cli/cli_support.h"
#include "tests/support/forked.h"
#include "tests/support/quiet_ui.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum::cli {
namespace {

namespace fs = std::filesystem;
using sim::AlbumService;
using sim::Fault;
using test::all_entries;
using test::CliRun;
using test::photo_tree;
using testing::ForkedResult;
using testing::read_file_bytes;
using testing::run_forked;
using testing::TempDir;
using testing::write_file_bytes;

constexpr const char* kScenery = "V13Rf0a12bcD";
constexpr const char* kFamily = "V13Rf0a12bcG";

using testing::QuietUi;

class CliDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.set_keep_alive(true);
    ASSERT_TRUE(service_.start());
  }

  CliRun run(std::vector<std::string> args) {
    return test::run_in_process(std::move(args), service_.host_port());
  }

  // Targets of the photo requests seen since the last clear, in arrival order.
  std::vector<std::string> photo_requests() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) {
      if (r.target.rfind("/photo/", 0) == 0 || r.target.rfind("/blob/", 0) == 0) {
        out.push_back(r.target);
      }
    }
    return out;
  }

  AlbumService service_;
  TempDir dir_;
};

TEST_F(CliDownload, TheWholeAccountLandsAsTheWindowsTreeAndASecondRunFetchesNothing) {
  const std::string out = dir_.path().string();
  const CliRun first = run({"download", sim::kSampleQq, "--all", "-o", out, "--no-progress"});
  ASSERT_EQ(first.status, kExitOk) << first.out << first.err;
  for (const char* skipped :
       {"私密日记: skipped (password-protected)", "仅自己可见: skipped (owner-only)",
        "两把锁: skipped (password-protected)"}) {
    EXPECT_NE(first.out.find(skipped), std::string::npos) << skipped << "\n" << first.out;
  }

  // The window downloads each public album into a folder of its own.
  TempDir window;
  QuietUi ui;
  for (const auto& [id, name, total] :
       {std::tuple{kScenery, "风景", 5}, std::tuple{kFamily, "家人", 2}}) {
    AlbumJob job;
    job.qq_number = sim::kSampleQq;
    job.album_id = id;
    job.album_name = name;
    job.photo_total = total;
    job.save_folder = window.folder_text();
    download_album(service_.hosts(), job, ui);
  }
  EXPECT_EQ(photo_tree(dir_.path(), true), photo_tree(window.path(), true));

  // Bytes as served, the first of two equal names plain and the second numbered.
  const auto served = [&](const std::string& album, int n) {
    return service_.expected_body("/photo/10001/" + album + "/" + std::to_string(n) + ".jpg");
  };
  const fs::path scenery = dir_.path() / "10001" / "风景";
  EXPECT_EQ(read_file_bytes(scenery / "湖边.jpg"), served(kScenery, 1));
  EXPECT_EQ(read_file_bytes(scenery / "山顶日出.jpg"), served(kScenery, 2));
  EXPECT_EQ(read_file_bytes(scenery / "晚霞.jpg"), served(kScenery, 5));
  EXPECT_EQ(read_file_bytes(dir_.path() / "10001" / "家人" / "奶奶和我.jpg"), served(kFamily, 2));
  int numbered = 0;
  for (const auto& entry : fs::directory_iterator(scenery)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("湖边", 0) == 0 && name != "湖边.jpg") {
      ++numbered;
      EXPECT_EQ(read_file_bytes(entry.path()), served(kScenery, 4)) << name;
    }
  }
  EXPECT_EQ(numbered, 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "10001" / "私密日记"));

  service_.clear_requests();
  const CliRun second = run({"download", sim::kSampleQq, "--all", "-o", out, "--no-progress"});
  EXPECT_EQ(second.status, kExitOk) << second.err;
  EXPECT_TRUE(photo_requests().empty());
  EXPECT_NE(second.out.find("0 photos saved, 7 present, 0 failed"), std::string::npos)
      << second.out;
  // One route lookup serves the album list and both photo lists.
  int route_lookups = 0;
  int photo_lists = 0;
  for (const auto& r : service_.requests()) {
    if (r.target.rfind("/GetRoute", 0) == 0) ++route_lookups;
    if (r.target.rfind("/http_staload.cgi", 0) == 0) ++photo_lists;
  }
  EXPECT_EQ(route_lookups, 1);
  EXPECT_EQ(photo_lists, 2);

  // A saved photo deleted by hand is fetched again, and only that one.
  fs::remove(scenery / "山顶日出.jpg");
  service_.clear_requests();
  const CliRun third = run({"download", sim::kSampleQq, kScenery, "-o", out, "--no-progress"});
  EXPECT_EQ(third.status, kExitOk) << third.err;
  EXPECT_EQ(photo_requests(), std::vector<std::string>{"/photo/10001/V13Rf0a12bcD/2.jpg"});
  EXPECT_EQ(read_file_bytes(scenery / "山顶日出.jpg"), served(kScenery, 2));
}

TEST_F(CliDownload, PhotoFailuresAreRetriedOrListed) {
  struct Case {
    const char* what;
    Fault fault;
    std::vector<std::string> extra;
    int status;
    std::size_t requests;  // of the faulted photo
    bool saved;
    std::string listed;  // in the failure list
  };
  Fault twice503;
  twice503.fail_times = 2;
  twice503.fail_status = 503;
  Fault often503;
  often503.fail_times = 5;
  often503.fail_status = 503;
  Fault missing;
  missing.status = 404;
  const std::vector<Case> cases = {
      {"503 twice, then the photo", twice503, {}, kExitOk, 3, true, ""},
      {"503 more often than retried",
       often503,
       {"--retries", "1"},
       kExitFailed,
       2,
       false,
       "风景 / 山顶日出: HTTP 503"},
      {"404 at once", missing, {}, kExitFailed, 1, false, "风景 / 山顶日出: HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    service_.clear_faults();
    service_.set_fault("/photo/10001/V13Rf0a12bcD/2.jpg", c.fault);
    service_.clear_requests();
    std::vector<std::string> args = {"download", sim::kSampleQq, kScenery, "-o",
                                     out.path().string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto targets = photo_requests();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/photo/10001/V13Rf0a12bcD/2.jpg"),
              static_cast<long>(c.requests));
    const fs::path album = out.path() / "10001" / "风景";
    EXPECT_EQ(fs::exists(album / "山顶日出.jpg"), c.saved);
    if (c.saved) {
      EXPECT_EQ(read_file_bytes(album / "山顶日出.jpg"),
                service_.expected_body("/photo/10001/V13Rf0a12bcD/2.jpg"));
    }
    // The other photos are saved either way, and nothing else is left behind.
    EXPECT_EQ(photo_tree(album, true).size(), c.saved ? 5u : 4u);
    for (const std::string& entry : all_entries(album)) {
      EXPECT_EQ(entry.find(".part"), std::string::npos) << entry;
    }
    if (!c.listed.empty()) {
      EXPECT_NE(r.err.find(c.listed), std::string::npos) << r.err;
    }
  }
  service_.clear_faults();
}

TEST_F(CliDownload, JsonLinesParseAndCountWhatIsOnDisk) {
  Fault missing;
  missing.status = 404;
  service_.set_fault("/photo/10001/V13Rf0a12bcG/2.jpg", missing);
  const CliRun r = run({"download", sim::kSampleQq, "--all", "--json", "-o", dir_.path().string()});
  EXPECT_EQ(r.status, kExitFailed) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int saved = 0;
  int failed = 0;
  int skipped = 0;
  int albums_done = 0;
  nlohmann::json summary;
  while (std::getline(lines, line)) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line;
    const std::string type = value.at("type");
    if (type == "photo" && value.at("status") == "saved") {
      ++saved;
      const fs::path file = dir_.path() / value.at("file").get<std::string>();
      EXPECT_EQ(fs::file_size(file), value.at("bytes").get<std::uintmax_t>()) << line;
    }
    if (type == "photo" && value.at("status") == "failed") {
      ++failed;
      EXPECT_EQ(value.at("reason"), "HTTP 404");
      EXPECT_EQ(value.at("photo"), "奶奶和我");
    }
    if (type == "album" && value.at("status") == "skipped") ++skipped;
    if (type == "album" && value.contains("saved")) ++albums_done;
    if (type == "summary") summary = value;
  }
  EXPECT_EQ(saved, 6);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(skipped, 3);
  EXPECT_EQ(albums_done, 2);
  EXPECT_EQ(photo_tree(dir_.path(), false).size(), static_cast<std::size_t>(saved));
  ASSERT_TRUE(summary.is_object()) << r.out;
  EXPECT_EQ(summary.at("saved"), saved);
  EXPECT_EQ(summary.at("failed"), 1);
  EXPECT_EQ(summary.at("exit_status"), kExitFailed);
  service_.clear_faults();
}

TEST_F(CliDownload, BadInputGetsItsMessageAndWritesNothing) {
  const std::string out = dir_.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"download", sim::kSampleQq, "NOPE", "-o", out},
       kExitNotListed,
       "no album NOPE in account 10001"},
      {{"download", sim::kSampleQq, kScenery, "NOPE", "-o", out}, kExitNotListed, "no album NOPE"},
      {{"download", sim::kNoRouteQq, "--all", "-o", out},
       kExitNotListed,
       "cannot list the albums of 10004: the route reply names no album-list server"},
      {{"download", sim::kNotXmlQq, "--all", "-o", out},
       kExitNotListed,
       "cannot list the albums of 10006: the album list reply is not XML"},
      {{"download", "99999", "--all", "-o", out},
       kExitNotListed,
       "cannot list the albums of 99999"},
      {{"albums", sim::kNoRouteQq}, kExitNotListed, "cannot list the albums of 10004"},
      {{"download", "1x", "--all", "-o", out}, kExitUsage, "not a QQ number"},
      {{"download", sim::kSampleQq, "--all", "--jobs", "0", "-o", out}, kExitUsage, "--jobs"},
      {{"download", sim::kSampleQq, "--all", "-o", "/dev/null/nowhere"},
       kExitUsage,
       "cannot create output folder"},
      {{"download", sim::kSampleQq, "--all", "-o", out, "--page-host", "a/b"},
       kExitUsage,
       "--page-host: not a HOST[:PORT]: a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliRun r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(all_entries(dir_.path()).empty());
  }
}

// Sets the variables that name the certificates a TLS client trusts for its lifetime,
// the others unset, and puts back what was there.
class TrustVariables {
 public:
  explicit TrustVariables(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      if (old != nullptr) saved_.emplace_back(name, old);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~TrustVariables() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  TrustVariables(const TrustVariables&) = delete;
  TrustVariables& operator=(const TrustVariables&) = delete;

 private:
  static constexpr const char* kNames[] = {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A CA file or folder that cannot be used, given or named by a variable the run reads,
// is a usage error naming it and why, before any request; one that is not in force (a
// variable under an option, any of them with --insecure) stops nothing.
TEST_F(CliDownload, AnUnusableTrustFileIsRefusedBeforeAnyRequest) {
  TempDir trust;
  const std::string missing = (trust.path() / "missing.pem").string();
  const std::string no_certificate = (trust.path() / "empty.pem").string();
  ASSERT_TRUE(write_file_bytes(no_certificate, "not a certificate\n"));
  const std::string empty_folder = (trust.path() / "certs").string();
  fs::create_directory(empty_folder);
  const std::string out = (dir_.path() / "out").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;  // "" for a run that goes ahead
  };
  const std::vector<Case> cases = {
      {{"--cacert", missing}, {}, "--cacert " + missing + ": no such file"},
      {{"--cacert", no_certificate},
       {},
       "--cacert " + no_certificate + ": holds no PEM certificate"},
      {{"--cacert", empty_folder}, {}, "--cacert " + empty_folder + ": a folder, not a file"},
      {{"--capath", missing}, {}, "--capath " + missing + ": no such folder"},
      {{"--capath", empty_folder},
       {},
       "--capath " + empty_folder + ": holds no certificate under a hashed name"},
      {{"--capath", no_certificate}, {}, "--capath " + no_certificate + ": not a folder"},
      {{}, {{"CURL_CA_BUNDLE", missing}}, "CURL_CA_BUNDLE=" + missing + ": no such file"},
      {{}, {{"SSL_CERT_FILE", no_certificate}}, "SSL_CERT_FILE=" + no_certificate + ": holds no"},
      {{}, {{"SSL_CERT_DIR", missing}}, "SSL_CERT_DIR=" + missing + ": no such folder"},
      {{"--capath", empty_folder}, {{"CURL_CA_BUNDLE", missing}}, "--capath " + empty_folder},
      {{"--insecure", "--cacert", missing}, {{"CURL_CA_BUNDLE", missing}}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"download", sim::kSampleQq, kFamily, "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    for (const auto& [name, value] : c.env) joined += name + "=" + value + " ";
    SCOPED_TRACE(joined);
    fs::remove_all(out);
    service_.clear_requests();
    CliRun r;
    {
      TrustVariables variables(c.env);
      r = run(args);
    }
    if (c.message.empty()) {
      EXPECT_EQ(r.status, kExitOk) << r.err;
      EXPECT_FALSE(service_.requests().empty());
      continue;
    }
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_EQ(r.err.rfind("qqalbum-cli: " + c.message, 0), 0u) << r.err;
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(CliDownload, HostileNamesNeverWriteOutsideTheOutputFolder) {
  for (const char* naming : {"name", "id"}) {
    SCOPED_TRACE(naming);
    TempDir parent;
    const fs::path out = parent.path() / "out";
    fs::create_directory(out);
    const CliRun r =
        run({"download", sim::kHostileQq, "--all", "--name-by", naming, "-o", out.string()});
    // The photo without a URL and the album neither of whose names can be a folder
    // fail; the run goes on.
    EXPECT_EQ(r.status, kExitFailed) << r.err;
    EXPECT_EQ(all_entries(parent.path()).front(), "out");
    for (const auto& entry : fs::recursive_directory_iterator(parent.path())) {
      const fs::path relative = fs::relative(entry.path(), out);
      EXPECT_EQ(relative.string().rfind("..", 0), std::string::npos) << entry.path();
      EXPECT_FALSE(entry.is_symlink()) << entry.path();
      if (entry.path() != out) {
        EXPECT_EQ(relative.begin()->string(), "10003") << entry.path();
      }
    }
    // Names from the service reach the terminal without control bytes.
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_EQ(
          std::count_if(text.begin(), text.end(),
                        [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; }),
          0);
    }
  }
}

TEST_F(CliDownload, TheAlbumTableLinesUpByDisplayWidth) {
  const CliRun table = run({"albums", sim::kSampleQq});
  ASSERT_EQ(table.status, kExitOk) << table.err;
  std::istringstream lines(table.out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].rfind("PRIVACY", 0), 0u);
  EXPECT_EQ(rows[1], "public              风景        5       V13Rf0a12bcD  春天的风景");
  EXPECT_EQ(rows[2], "password-protected  私密日记    3       V13Rf0a12bcE");
  EXPECT_EQ(rows[3], "owner-only          仅自己可见  2       V13Rf0a12bcF  只给自己看");

  const CliRun json = run({"albums", sim::kUtf8Qq, "--json"});
  ASSERT_EQ(json.status, kExitOk) << json.err;
  const auto array = nlohmann::json::parse(json.out);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0].at("name"), "旅行");
  EXPECT_EQ(array[0].at("description"), "去了<北京>和上海");
  EXPECT_EQ(array[0].at("privacy"), "public");
  EXPECT_EQ(array[1].at("photo_count"), 2);  // a JSON number
}

// `albums` tries its route lookup and list again as a download does, with the same
// options: a 503 is asked again up to --retries times, then the command fails.
TEST_F(CliDownload, AlbumsRetriesAsADownloadDoes) {
  Fault twice503;
  twice503.fail_times = 2;
  twice503.fail_status = 503;
  const struct {
    const char* what;
    const char* target;
    std::vector<std::string> extra;
    int status;
    long requests;
  } cases[] = {
      {"route lookup, 503 twice", "/GetRoute", {}, kExitOk, 3},
      {"album list, 503 twice", "/10001/16", {}, kExitOk, 3},
      {"album list, 503 more often than retried",
       "/10001/16",
       {"--retries", "1"},
       kExitNotListed,
       2},
      {"album list, no retry",
       "/10001/16",
       {"--retries", "0", "--stall-timeout", "5"},
       kExitNotListed,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.clear_faults();
    service_.set_fault(c.target, twice503);
    service_.clear_requests();
    std::vector<std::string> args = {"albums", sim::kSampleQq};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto requests = service_.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const auto& q) { return q.target.starts_with(c.target); }),
              c.requests);
    if (c.status == kExitOk) {
      EXPECT_NE(r.out.find("V13Rf0a12bcD"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.err.find("cannot list the albums of 10001: HTTP 503"), std::string::npos)
          << r.err;
    }
  }
  service_.clear_faults();
}

// Something asked for that is not saved ends the run with 1, and says why: an album named
// by ID that is protected, an album whose folder another download is writing.
// The summary's "N at once" is what ran, never more than the album's photos, however
// many jobs were allowed.
TEST_F(CliDownload, TheSummarySaysHowManyPhotosTrulyRanAtOnce) {
  for (const auto& [jobs, most] : {std::pair{"16", 2}, std::pair{"1", 1}}) {
    TempDir out;
    const CliRun r = run({"download", sim::kSampleQq, kFamily, "-o", out.path().string(),
                          "--no-progress", "--jobs", jobs});
    ASSERT_EQ(r.status, kExitOk) << r.out << r.err;
    std::smatch at_once;
    ASSERT_TRUE(std::regex_search(r.out, at_once, std::regex(R"(, (\d+) at once)"))) << r.out;
    const int ran = std::stoi(at_once[1]);
    EXPECT_GE(ran, 1) << r.out;
    EXPECT_LE(ran, most) << "--jobs " << jobs << ": " << r.out;
  }
}

TEST_F(CliDownload, WhatWasAskedForAndNotSavedExitsOne) {
  const struct {
    const char* what;
    std::string album;
    std::string message;  // on the output
  } cases[] = {
      {"a named password-protected album", "V13Rf0a12bcE",
       "私密日记: skipped (password-protected)"},
      {"a folder another download holds", kScenery,
       "风景: failed (another download is writing this folder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    // Another download's lock on the scenery folder, held while the run goes.
    const fs::path scenery = out.path() / "10001" / "风景";
    fs::create_directories(scenery);
    const int lock = ::open((scenery / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const CliRun r = run({"download", sim::kSampleQq, c.album, "-o", out.path().string()});
    ::close(lock);
    EXPECT_EQ(r.status, kExitFailed) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(photo_tree(out.path(), false).size(), 0u);
  }
}

// Descriptors open now in this process.
int descriptors_open() {
  int open_now = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  return open_now - 1;  // the listing's own
}

// A descriptor limit that leaves fewer free than one photo needs is said at once: the
// run asks the service for nothing, writes nothing and exits. (In a child of the test,
// whose limit is lowered to a few above what it holds open.)
TEST_F(CliDownload, TooFewDescriptorsForOnePhotoAreSaidAtOnce) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kNeedsDescriptorsOfItsOwn;
  service_.clear_requests();
  const ForkedResult result = run_forked([&]() -> std::string {
    if (std::string why = testing::lower_descriptor_limit(descriptors_open() + 4); !why.empty()) {
      return why;
    }
    const CliRun r = run({"download", sim::kSampleQq, "--all", "-o", dir_.path().string()});
    std::string wrong;
    if (r.status != kExitNotListed) wrong += "exit " + std::to_string(r.status) + "\n";
    if (r.err.find("qqalbum-cli: too few file descriptors: ") != 0 ||
        r.err.find(" free, one photo needs 8 (see ulimit -n)\n") == std::string::npos) {
      wrong += "said: " + r.err;
    }
    if (!r.out.empty()) wrong += "printed: " + r.out;
    return wrong;
  });
  EXPECT_EQ(result.text, "");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(all_entries(dir_.path()).empty());
}

// Just above that floor every photo is saved: a transfer's open, a landing's flush of
// its file and of its folder that find no free descriptor wait for one, as the transfers
// before them end, instead of failing the photo or leaving it out of the archive.
TEST_F(CliDownload, AFewDescriptorsAboveWhatOnePhotoNeedsSaveEveryPhoto) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kNeedsDescriptorsOfItsOwn;
  for (int spare = 0; spare <= 6; spare += 2) {
    SCOPED_TRACE(spare);
    TempDir out;
    const ForkedResult result = run_forked([&]() -> std::string {
      // The run itself opens two before it counts (the transfers' wake-up pair).
      const unsigned long most = descriptors_open() + 2 + kDescriptorsForOnePhoto + spare;
      if (std::string why = testing::lower_descriptor_limit(most); !why.empty()) return why;
      const CliRun r = run({"download", sim::kSampleQq, "--all", "-o", out.path().string()});
      if (r.status != kExitOk || !r.err.empty()) {
        return "exit " + std::to_string(r.status) + "\n" + r.err + r.out;
      }
      return r.out.find("7 photos saved, 0 present, 0 failed") == std::string::npos ? r.out : "";
    });
    EXPECT_EQ(result.text, "");
  }
}

// A damaged archive is said on the error stream; the run still finds every photo by
// its file name, fetches nothing and exits 0.
TEST_F(CliDownload, ADamagedArchiveIsSaidAndNothingIsFetchedTwice) {
  const std::string out = dir_.path().string();
  const CliRun first = run({"download", sim::kSampleQq, kScenery, "-o", out, "--no-progress"});
  ASSERT_EQ(first.status, kExitOk) << first.err;
  const fs::path archive = dir_.path() / "10001" / "风景" / kArchiveFileName;
  ASSERT_TRUE(write_file_bytes(archive, "garbage\n\x01\t\x02\nmore"));
  service_.clear_requests();
  const CliRun second = run({"download", sim::kSampleQq, kScenery, "-o", out, "--no-progress"});
  EXPECT_EQ(second.status, kExitOk) << second.err;
  EXPECT_TRUE(photo_requests().empty());
  EXPECT_NE(second.err.find("风景: 3 damaged lines of the archive dropped"), std::string::npos)
      << second.err;
  EXPECT_NE(second.out.find("0 photos saved, 5 present, 0 failed"), std::string::npos)
      << second.out;
  EXPECT_EQ(photo_tree(dir_.path(), false).size(), 5u);
}

}  // namespace
}  // namespace qqalbum::cli
