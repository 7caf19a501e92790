// The kind of every failure the account download reports, as the front ends word it:
// photo failures against the local album service's faults, whole albums whose photo
// list or folder failed, and an album list past its cap.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalogue/album_list.h"
#include "catalogue/photo_list.h"
#include "download/account_download.h"
#include "net/curl_support.h"
#include "tests/support/raw_listener.h"
#include "tests/support/read_only_dir.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using testing::RawListener;
using testing::ReadOnlyDir;
using testing::TempDir;

// The kind of every failed photo by its ID, and of every failed album by its ID.
class KindObserver final : public AccountObserver {
 public:
  void album_skipped(const std::string&, const std::string&, const std::string&) override {}
  void album_failed(const std::string& id, const std::string&, const std::string& reason,
                    FailureKind kind, long http_status) override {
    albums[id] = {kind, http_status, reason};
  }
  int album_started(const std::string&, const std::string&, const std::string&, int) override {
    return 0;
  }
  void photo(int, const PhotoEnd& end) override {
    if (end.status == PhotoStatus::failed) photos[end.id] = {end.kind, end.http_status, end.reason};
  }
  void album_finished(int) override {}

  struct Failure {
    FailureKind kind = FailureKind::none;
    long http_status = 0;
    std::string reason;
  };
  std::map<std::string, Failure> albums;
  std::map<std::string, Failure> photos;
};

class FailureKinds : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }

  AccountSettings settings(const std::string& output) const {
    AccountSettings s;
    s.qq = "10001";
    s.all = true;
    s.output_dir = output;
    s.transfer.jobs = 2;
    s.transfer.retries = 0;
    s.transfer.stall_timeout_seconds = 1;
    s.transfer.backoff_base = std::chrono::milliseconds(1);
    s.transfer.max_decoded_bytes = 1 << 16;
    return s;
  }

  sim::AlbumService service_;
  TempDir dir_;
  KindObserver observer_;
};

// Each libcurl end the transfers meet has its kind, and is tried again or not: a
// time-out (the stall rule) is "timed out", a connection that broke is refused, and so
// on; what no later attempt can change is not tried again.
TEST(FailureKindFromCurl, EachCodeHasItsKindAndRetry) {
  const struct {
    CURLcode code;
    FailureKind kind;
    bool passing;  // tried again
  } cases[] = {
      {CURLE_OK, FailureKind::none, false},
      {CURLE_OPERATION_TIMEDOUT, FailureKind::timed_out, true},
      {CURLE_COULDNT_CONNECT, FailureKind::connection_refused, true},
      {CURLE_RECV_ERROR, FailureKind::connection_refused, true},
      {CURLE_SEND_ERROR, FailureKind::connection_refused, true},
      {CURLE_GOT_NOTHING, FailureKind::connection_refused, true},
      {CURLE_PARTIAL_FILE, FailureKind::connection_refused, true},
      {CURLE_HTTP2, FailureKind::connection_refused, true},
      {CURLE_HTTP2_STREAM, FailureKind::connection_refused, true},
      {CURLE_COULDNT_RESOLVE_HOST, FailureKind::host_not_found, true},
      {CURLE_COULDNT_RESOLVE_PROXY, FailureKind::host_not_found, false},
      {CURLE_PEER_FAILED_VERIFICATION, FailureKind::tls_untrusted, false},
      {CURLE_SSL_CACERT_BADFILE, FailureKind::tls_untrusted, false},
      {CURLE_SSL_ISSUER_ERROR, FailureKind::tls_untrusted, false},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, FailureKind::tls_untrusted, false},
      {CURLE_SSL_CONNECT_ERROR, FailureKind::tls_failed, true},
      {CURLE_SSL_CERTPROBLEM, FailureKind::tls_failed, false},
      {CURLE_SSL_CIPHER, FailureKind::tls_failed, false},
      {CURLE_URL_MALFORMAT, FailureKind::other, false},
      {CURLE_TOO_MANY_REDIRECTS, FailureKind::other, false},
      {CURLE_OUT_OF_MEMORY, FailureKind::out_of_memory, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    EXPECT_EQ(failure_kind_from_curl(c.code), c.kind);
    EXPECT_EQ(is_passing_failure(c.code), c.passing);
  }
}

// A socket call that failed for this machine's limits is named as that limit, never as
// the server's refusal; the server's own errnos keep the libcurl code's kind.
TEST(FailureKindFromCurl, TheMachinesLimitsAreOurs) {
  const struct {
    CURLcode code;
    long os_errno;
    FailureKind kind;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, EMFILE, FailureKind::out_of_descriptors},
      {CURLE_COULDNT_CONNECT, ENFILE, FailureKind::out_of_descriptors},
      {CURLE_COULDNT_CONNECT, ENOMEM, FailureKind::out_of_memory},
      {CURLE_SEND_ERROR, ENOBUFS, FailureKind::out_of_memory},
      {CURLE_RECV_ERROR, ENOMEM, FailureKind::out_of_memory},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, FailureKind::connection_refused},
      {CURLE_RECV_ERROR, ECONNRESET, FailureKind::connection_refused},
      {CURLE_COULDNT_CONNECT, 0, FailureKind::connection_refused},
      {CURLE_OPERATION_TIMEDOUT, EMFILE, FailureKind::timed_out},
      {CURLE_OK, EMFILE, FailureKind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(curl_easy_strerror(c.code)) + " errno " + std::to_string(c.os_errno));
    EXPECT_EQ(failure_kind_from_curl(c.code, c.os_errno), c.kind);
  }
  EXPECT_EQ(failure_kind_from_errno(ENOMEM), FailureKind::out_of_memory);
}

TEST_F(FailureKinds, EachPhotoFailureHasItsKind) {
  int closed_port = 0;
  {
    RawListener gone;  // a port that was just free: connections are refused
    closed_port = gone.port();
  }
  const std::string blob = "http://" + service_.host_port() + "/blob/200000.jpg";
  const struct {
    const char* id;
    std::string url;
    FailureKind kind;
    long http_status;
  } cases[] = {
      {"fine", blob, FailureKind::none, 0},
      {"not-found", blob + "?qqsim_status=404", FailureKind::http_status, 404},
      {"server-error", blob + "?qqsim_status=503", FailureKind::http_status, 503},
      {"cut-short", blob + "?qqsim_cut=1000", FailureKind::connection_refused, 0},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/p.jpg",
       FailureKind::connection_refused, 0},
      {"stalled", blob + "?qqsim_trickle=300", FailureKind::timed_out, 0},
      {"bomb", blob + "?qqsim_gzip=1", FailureKind::decoded_too_large, 0},
      {"no-url", "", FailureKind::no_url, 0},
      {"other-scheme", "ftp://127.0.0.1/p.jpg", FailureKind::no_url, 0},
  };
  std::vector<PhotoEntry> photos;
  for (const auto& c : cases) {
    photos.push_back({c.id, c.url, c.id, static_cast<int>(photos.size()) + 1});
  }
  AccountCatalogue catalogue;
  catalogue.albums = [] {
    return std::optional<std::vector<AlbumRow>>(
        {{"相册", "", "9", "A", "", AlbumPrivacy::public_album, "相册", ""}});
  };
  catalogue.photos = [&photos](const std::string&) {
    return PhotoList{PhotoListStatus::ok, photos};
  };
  const AccountOutcome outcome =
      run_account_download(settings(dir_.path().string()), catalogue, observer_);
  EXPECT_EQ(outcome.photos.saved, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto failed = observer_.photos.find(c.id);
    if (c.kind == FailureKind::none) {
      EXPECT_EQ(failed, observer_.photos.end());
      continue;
    }
    ASSERT_NE(failed, observer_.photos.end());
    EXPECT_EQ(failure_kind_name(failed->second.kind), failure_kind_name(c.kind))
        << failed->second.reason;
    EXPECT_EQ(failed->second.http_status, c.http_status);
  }
}

// A read-only save folder is said as such, not as an album without a folder name.
TEST_F(FailureKinds, AnAlbumThatCannotHaveItsFolderSaysWhy) {
  ReadOnlyDir read_only;
  if (!read_only.unavailable().empty()) GTEST_SKIP() << read_only.unavailable();
  const AccountOutcome outcome = run_account_download(
      settings(read_only.path().string()), account_catalogue(service_.hosts(), "10001"), observer_);
  EXPECT_TRUE(outcome.folder_failed);
  ASSERT_FALSE(observer_.albums.empty());
  for (const auto& [id, failure] : observer_.albums) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failure_kind_name(failure.kind), "read_only") << failure.reason;
  }
  EXPECT_TRUE(fs::is_empty(read_only.path()));
}

// A photo list that fails fails its album whole, with the list's kind; an error status
// comes with its number, in the kind's status and in the reason the CLI prints.
TEST_F(FailureKinds, APhotoListThatFailsGivesTheAlbumsKind) {
  const std::string scenery = "V13Rf0a12bcD";
  const auto fault = [](int status, int fail_status, std::int64_t cut_after) {
    sim::Fault f;
    f.status = status;
    f.fail_times = fail_status != 0 ? 1 : 0;
    f.fail_status = fail_status;
    f.cut_after = cut_after;
    return f;
  };
  const struct {
    const char* what;
    sim::Fault fault;
    FailureKind kind;
    long http_status;
    std::string reason;
  } cases[] = {
      {"an error page that parses", fault(500, 0, -1), FailureKind::http_status, 500,
       "photo list: HTTP 500"},
      {"an error status without a body", fault(0, 404, -1), FailureKind::http_status, 404,
       "photo list: HTTP 404"},
      {"cut short", fault(0, 0, 0), FailureKind::list_failed, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.clear_faults();
    service_.set_fault("/http_staload.cgi?10001/" + scenery, c.fault);
    observer_ = KindObserver();
    TempDir output;
    run_account_download(settings(output.path().string()),
                         account_catalogue(service_.hosts(), "10001"), observer_);
    ASSERT_EQ(observer_.albums.size(), 1u);
    ASSERT_TRUE(observer_.albums.count(scenery));
    const KindObserver::Failure& failed = observer_.albums[scenery];
    EXPECT_EQ(failure_kind_name(failed.kind), failure_kind_name(c.kind)) << failed.reason;
    EXPECT_EQ(failed.http_status, c.http_status);
    if (!c.reason.empty()) EXPECT_EQ(failed.reason, c.reason);
  }
}

// An album list one past the cap ends the run before anything is written, as a list too
// long; at the cap the run goes on.
TEST_F(FailureKinds, AnAlbumListPastTheCapEndsTheRunAsTooLong) {
  RawListener server;
  ASSERT_NE(server.port(), 0);
  const ServiceHosts route{service_.host_port(), service_.host_port()};
  service_.set_advertised_host("127.0.0.1:" + std::to_string(server.port()));
  for (const std::size_t albums : {kMaxAlbums, kMaxAlbums + 1}) {
    SCOPED_TRACE(albums);
    std::string list = "<data><album><id>A</id></album>";
    list.reserve(albums * 8 + 64);
    for (std::size_t i = 1; i < albums; ++i) list += "<album/>";
    list += "</data>";
    // The service's route reply names the listener for both lists; every request there
    // gets the album list, which reads as a photo list without photos.
    server.set_reply(RawListener::reply("200 OK", "", list));
    TempDir output;
    AccountSettings s = settings(output.path().string());
    s.all = false;
    s.album_ids = {"A"};
    // No connections opened ahead: the listener answers one connection at a time, and
    // one opened ahead to it for the photos and never written to would hold it while the
    // album list waits behind it until its time limit.
    AccountCatalogue catalogue = account_catalogue(route, "10001");
    catalogue.open_ahead = nullptr;
    const AccountOutcome outcome = run_account_download(s, catalogue, observer_);
    const bool over = albums > kMaxAlbums;
    EXPECT_EQ(outcome.album_list_failed, over) << outcome.album_list_cause;
    EXPECT_EQ(failure_kind_name(outcome.album_list_kind),
              failure_kind_name(over ? FailureKind::list_too_long : FailureKind::none));
    EXPECT_EQ(fs::is_empty(output.path()), over);
  }
}

// The account download's photo lists: one of a million entries is read whole, one past
// that is refused as too long before any entry is made.
TEST_F(FailureKinds, APhotoListPastTheCapIsRefusedAsTooLong) {
  RawListener server;
  ASSERT_NE(server.port(), 0);
  const ServiceHosts route{service_.host_port(), service_.host_port()};
  service_.set_advertised_host("127.0.0.1:" + std::to_string(server.port()));
  for (const std::size_t photos : {kMaxAccountListPhotos, kMaxAccountListPhotos + 1}) {
    SCOPED_TRACE(photos);
    std::string list = "<data>";
    list.reserve(photos * 6 + 16);
    for (std::size_t i = 0; i < photos; ++i) list += "<pic/>";
    list += "</data>";
    server.set_reply(RawListener::reply("200 OK", "", list));
    const PhotoList got = account_catalogue(route, "10001").photos("A");
    const bool over = photos > kMaxAccountListPhotos;
    EXPECT_EQ(got.too_long, over);
    EXPECT_EQ(got.status, over ? PhotoListStatus::unparsable : PhotoListStatus::ok);
    EXPECT_EQ(got.photos.size(), over ? 0 : photos);
    EXPECT_EQ(got.cause, over ? "the photo list names more than 1000000 photos" : "");
  }
}

}  // namespace
}  // namespace qqalbum
