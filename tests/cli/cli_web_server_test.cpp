// qqalbum-cli against a real web server: the lists come from the album service, the
// photos from nginx (tests/support/nginx_server.h) as static files, over plain
// HTTP/1.1 and over HTTPS with HTTP/2 and a self-signed certificate. nginx's access
// log says which protocol each photo came by, on which connection, with which Range.
// Skipped when nginx or openssl is missing (scripts/setup installs both).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/exit_status.h"
#include "tests/cli/cli_support.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

extern char** environ;

namespace qqalbum::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NginxRequest;
using testing::NginxServer;
using testing::read_file_bytes;
using testing::TempDir;

// The first album of account 20001: 50 photos of 204800 bytes, all /blob/204800.jpg
// with a query of their own; and the one 8 MiB photo of account 20002.
constexpr const char* kAlbum = "bench-50-204800-01";
constexpr int kAlbumPhotos = 50;
constexpr const char* kAlbumFile = "/blob/204800.jpg";
constexpr const char* kLargeAlbum = "bench-1-8388608";
constexpr const char* kLargeFile = "/blob/8388608.jpg";

// The environment of this process without the variables that pick the certificates
// a TLS client trusts, plus `extra` ("NAME=value").
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool trust = false;
    for (const char* name : {"CURL_CA_BUNDLE=", "SSL_CERT_FILE=", "SSL_CERT_DIR="}) {
      trust = trust || entry.rfind(name, 0) == 0;
    }
    if (!trust) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// qqalbum-cli as a child process, standard output and error going to files.
class CliChild : public testing::ChildProcess {
 public:
  CliChild(std::vector<std::string> args, const std::vector<std::string>& extra_env,
           const fs::path& folder)
      : ChildProcess(with_program(std::move(args)), folder / "stdout", folder / "stderr",
                     child_environment(extra_env)),
        err_(folder / "stderr") {}

  std::string err() const { return read_file_bytes(err_); }

 private:
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), QQALBUM_CLI_PATH);
    return args;
  }
  fs::path err_;
};

class CliWebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nginx_.ready()) GTEST_SKIP() << "no web server for this test: " << nginx_.why_not();
    service_.set_keep_alive(true);
    ASSERT_TRUE(service_.start());
    for (const char* file : {kAlbumFile, kLargeFile}) {
      ASSERT_TRUE(nginx_.put_file(file, service_.expected_body(file)));
    }
    out_ = dir_.path() / "out";
    fs::create_directory(out_);
  }

  // Runs qqalbum-cli download QQ ALBUM with `args` against the service, photos named
  // on `picture_host`; waits for its end.
  int download(const std::string& picture_host, const std::string& qq, const std::string& album,
               std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    service_.set_picture_host(picture_host);
    std::vector<std::string> all = {
        "download",          qq, album, "-o", out_.string(), "--no-progress", "--route-host",
        service_.host_port()};
    all.insert(all.end(), args.begin(), args.end());
    CliChild child(all, env, dir_.path());
    if (!child.started()) return -1;
    const int status = child.wait();
    err_ = child.err();
    return status;
  }

  // The saved photos: how many, and whether each holds exactly the served bytes.
  void expect_saved(int photos, const char* file) {
    const auto tree = test::photo_tree(out_, false);
    EXPECT_EQ(tree.size(), static_cast<std::size_t>(photos));
    const std::string expected = service_.expected_body(file);
    for (const auto& [path, bytes] : tree) {
      EXPECT_TRUE(bytes == expected) << path << " holds " << bytes.size() << " bytes";
    }
  }

  NginxServer nginx_;
  sim::AlbumService service_;
  TempDir dir_;
  fs::path out_;
  std::string err_;
};

// Plain http:// stays HTTP/1.1 on kept connections, every photo asked once.
TEST_F(CliWebServer, PlainHttpStaysHttp11AndAsksEachPhotoOnce) {
  ASSERT_EQ(download(nginx_.http_base(), "20001", kAlbum, {"--jobs", "4"}), kExitOk) << err_;
  expect_saved(kAlbumPhotos, kAlbumFile);
  const auto photos = testing::requests_to(nginx_.requests(), kAlbumFile);
  EXPECT_EQ(photos.size(), static_cast<std::size_t>(kAlbumPhotos));
  std::set<std::string> targets;
  for (const NginxRequest& r : photos) {
    EXPECT_EQ(r.protocol, "HTTP/1.1");
    EXPECT_EQ(r.status, 200);
    targets.insert(r.target);
  }
  EXPECT_EQ(targets.size(), static_cast<std::size_t>(kAlbumPhotos));
  EXPECT_LE(testing::connections_of(photos), 4u);
}

// Over HTTPS the photos come by HTTP/2, all of them multiplexed on one connection.
TEST_F(CliWebServer, AWholeAlbumOverHttp2ComesThroughOneConnection) {
  ASSERT_EQ(
      download(nginx_.https_base(), "20001", kAlbum, {"--cacert", nginx_.certificate().string()}),
      kExitOk)
      << err_;
  expect_saved(kAlbumPhotos, kAlbumFile);
  const auto photos = testing::requests_to(nginx_.requests(), kAlbumFile);
  EXPECT_EQ(photos.size(), static_cast<std::size_t>(kAlbumPhotos));
  for (const NginxRequest& r : photos) {
    EXPECT_EQ(r.protocol, "HTTP/2.0");
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(testing::connections_of(photos), 1u);
}

// The server's own certificate trusted each way a curl user gives it; the option
// wins over a variable that names nothing usable.
TEST_F(CliWebServer, TheCertificateIsTrustedTheWaysCurlUsersGiveIt) {
  const std::string file = nginx_.certificate().string();
  const std::string folder = nginx_.certificate_folder().string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"--cacert", {"--cacert", file}, {}},
      {"--capath", {"--capath", folder}, {}},
      {"CURL_CA_BUNDLE", {}, {"CURL_CA_BUNDLE=" + file}},
      {"SSL_CERT_FILE", {}, {"SSL_CERT_FILE=" + file}},
      {"SSL_CERT_DIR", {}, {"SSL_CERT_DIR=" + folder}},
      {"--cacert over CURL_CA_BUNDLE", {"--cacert", file}, {"CURL_CA_BUNDLE=" + folder}},
      {"--insecure", {"--insecure"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_);
    fs::create_directory(out_);
    EXPECT_EQ(download(nginx_.https_base(), "20002", kLargeAlbum, c.args, c.env), kExitOk) << err_;
    expect_saved(1, kLargeFile);
  }
  // Not checking certificates is said on every run.
  EXPECT_FALSE(err_.empty());
}

// Without trust the certificate fails the host once, not photo by photo, with the
// reason TLS gave; nothing reaches the server's files.
TEST_F(CliWebServer, AnUntrustedCertificateFailsTheHostOnceWithItsReason) {
  EXPECT_EQ(download(nginx_.https_base(), "20001", kAlbum, {"--jobs", "4"}), kExitFailed) << err_;
  EXPECT_NE(err_.find("self-signed certificate"), std::string::npos) << err_;
  EXPECT_TRUE(test::photo_tree(out_, false).empty());
  EXPECT_TRUE(nginx_.requests().empty());
  // At most the connections begun before the first failure was known; one per photo
  // (and again per retry) before.
  EXPECT_LE(nginx_.refused_handshakes(), 4u);
}

// A photo cut off over HTTP/2 is finished by the next run with one request for the
// rest, proven by If-Range, and ends byte for byte as served.
TEST_F(CliWebServer, AnInterruptedPhotoResumesOverHttp2WithRangeAndIfRange) {
  const std::string cert = nginx_.certificate().string();
  service_.set_picture_host(nginx_.https_base());
  fs::path part;
  {
    // 8 MiB at 1 MiB/s: Ctrl-C arrives while the photo is still coming.
    CliChild child({"download", "20002", kLargeAlbum, "-o", out_.string(), "--no-progress",
                    "--limit-rate", "1M", "--cacert", cert, "--route-host", service_.host_port()},
                   {}, dir_.path());
    ASSERT_TRUE(child.started());
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up && child.running()) {
      for (const auto& entry : fs::recursive_directory_iterator(out_)) {
        std::error_code error;
        if (entry.path().extension() == ".part" && fs::file_size(entry.path(), error) > 100000)
          part = entry.path();
      }
      if (!part.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(part.empty()) << child.err();
    child.signal(SIGINT);
    ASSERT_EQ(child.wait(), kExitInterrupted) << child.err();
  }
  const auto kept = static_cast<std::int64_t>(fs::file_size(part));
  ASSERT_LT(kept, 8388608);

  ASSERT_EQ(download(nginx_.https_base(), "20002", kLargeAlbum, {"--cacert", cert}), kExitOk)
      << err_;
  expect_saved(1, kLargeFile);
  EXPECT_FALSE(fs::exists(part));
  std::vector<NginxRequest> ranged;
  for (const NginxRequest& r : testing::requests_to(nginx_.requests(), kLargeFile)) {
    EXPECT_EQ(r.protocol, "HTTP/2.0");
    if (!r.range.empty()) ranged.push_back(r);
  }
  ASSERT_EQ(ranged.size(), 1u);
  EXPECT_EQ(ranged[0].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_FALSE(ranged[0].if_range.empty());
  EXPECT_EQ(ranged[0].status, 206);
  EXPECT_EQ(ranged[0].body_bytes, 8388608 - kept);
}

}  // namespace
}  // namespace qqalbum::cli
