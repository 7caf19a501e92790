// The account download against the local album service and against a fake catalogue:
// the tree it writes next to the window's, a file that stands at a photo's name before
// or while the photo is fetched, the order of one job, what ends a run before anything
// is written, protected and unlisted albums, an interruption during a photo list, one
// writer per photo (folder locks, albums that share a folder), re-runs whatever became
// of the archive, photos that share an ID, and the read-ahead of photo lists.

#include "download/account_download.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "catalogue/route_lookup.h"
#include "download/album_download.h"
#include "download/file_system.h"
#include "download/photo_archive.h"
#include "download/photo_transfer.h"
#include "net/event_pump.h"
#include "tests/support/forked.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/held_flushes.h"
#include "tests/support/quiet_ui.h"
#include "tests/support/raw_listener.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "text/encoding.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using sim::AlbumService;
using testing::ForkedResult;
using testing::mount_small_disk;
using testing::RawListener;
using testing::read_file_bytes;
using testing::run_forked;
using testing::TempDir;
using testing::write_file_bytes;

constexpr const char* kScenery = "V13Rf0a12bcD";
constexpr const char* kFamily = "V13Rf0a12bcG";

// Every event of a run as one line, in order; `on_started` runs inside album_started.
class RecordingObserver final : public AccountObserver {
 public:
  void album_skipped(const std::string& id, const std::string&,
                     const std::string& reason) override {
    events.push_back("skipped " + id + " (" + reason + ")");
  }
  void album_failed(const std::string& id, const std::string&, const std::string& reason,
                    FailureKind, long) override {
    events.push_back("failed " + id + " (" + reason + ")");
  }
  int album_started(const std::string& id, const std::string&, const std::string& folder,
                    int total) override {
    events.push_back("started " + id + " " + folder + " " + std::to_string(total));
    if (on_started) on_started(folder);
    return started++;
  }
  void photo(int album, const PhotoEnd& end) override {
    static constexpr const char* kStatus[] = {"saved", "present", "failed"};
    events.push_back(std::to_string(album) + " " + kStatus[static_cast<int>(end.status)] + " " +
                     end.file + end.reason);
  }
  void album_warning(int album, const std::string& text) override {
    events.push_back("warning " + std::to_string(album) + " " + text);
  }
  void received(int, std::int64_t) override {
    if (on_received) on_received();
  }
  void album_finished(int album) override {
    events.push_back("finished " + std::to_string(album));
    if (on_finished) on_finished(album);
  }
  void tick() override {
    if (on_tick) on_tick();
  }

  std::vector<std::string> events;
  std::function<void()> on_tick;
  std::function<void(const std::string& folder)> on_started;
  std::function<void()> on_received;
  std::function<void(int album)> on_finished;
  int started = 0;
};

// The flags of an outcome that a front end would complain of, one word each; "" for a
// run that went through with every photo saved or present.
std::string complaints(const AccountOutcome& o) {
  std::string out;
  const std::pair<bool, const char*> flags[] = {
      {o.album_list_failed, "album-list "},
      {o.unknown_album.has_value(), "unknown-album "},
      {o.interrupted, "interrupted "},
      {o.engine_failed, "engine "},
      {o.unlisted, "unlisted "},
      {o.folder_failed, "folder "},
      {o.folder_busy, "busy "},
      {o.protected_named, "protected "},
      {o.photos.failed > 0, "photos "},
  };
  for (const auto& [set, word] : flags) {
    if (set) out += word;
  }
  return out;
}

// Every regular file under `root` whose name does not start with ".", as (path relative
// to `root`, bytes), sorted, with the digits right before ".jpg" dropped so that numbered
// names drawn at random compare equal.
std::vector<std::pair<std::string, std::string>> photo_tree(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
    std::string relative = fs::relative(entry.path(), root).string();
    if (relative.ends_with(".jpg")) {
      const std::size_t end = relative.size() - 4;
      std::size_t start = end;
      while (start > 0 && relative[start - 1] >= '0' && relative[start - 1] <= '9') --start;
      relative.erase(start, end - start);
    }
    files.emplace_back(relative, read_file_bytes(entry.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The names in `folder`, sorted.
std::vector<std::string> all_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool folder_is_empty(const fs::path& folder) {
  return fs::directory_iterator(folder) == fs::directory_iterator();
}

using testing::QuietUi;

class AccountDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.set_keep_alive(true);
    ASSERT_TRUE(service_.start());
  }

  AccountSettings settings(const std::string& qq, std::vector<std::string> album_ids = {}) const {
    AccountSettings s;
    s.qq = qq;
    s.all = album_ids.empty();
    s.album_ids = std::move(album_ids);
    s.output_dir = dir_.path().string();
    return s;
  }

  AccountOutcome run(const AccountSettings& s) {
    return run_account_download(s, account_catalogue(service_.hosts(), s.qq), observer_);
  }

  // Targets of the photo requests seen since the last clear, in arrival order.
  std::vector<std::string> photo_requests() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) {
      if (r.target.rfind("/photo/", 0) == 0) out.push_back(r.target);
    }
    return out;
  }

  std::string served(const std::string& album, int n) const {
    return service_.expected_body("/photo/10001/" + album + "/" + std::to_string(n) + ".jpg");
  }

  AlbumService service_;
  TempDir dir_;
  RecordingObserver observer_;
};

TEST_F(AccountDownload, EveryAccountLandsAsTheWindowsTree) {
  // Hostile and duplicate names, a character GBK cannot hold, Chinese bytes in photo
  // URLs, device names and names of 240 bytes.
  for (const char* qq : {sim::kUtf8Qq, sim::kHostileQq, sim::kGbkUrlQq, sim::kReservedQq}) {
    SCOPED_TRACE(qq);
    TempDir account;
    AccountSettings s = settings(qq);
    s.output_dir = account.path().string();
    run(s);
    TempDir window;
    QuietUi ui;
    const auto rows = fetch_album_rows(service_.hosts(), qq);
    ASSERT_TRUE(rows.has_value());
    for (const AlbumRow& row : *rows) {
      if (row.privacy != AlbumPrivacy::public_album) continue;
      AlbumJob job;
      job.qq_number = qq;
      job.album_id = row.album_id;
      job.album_name = row.name;
      job.save_folder = window.folder_text();
      download_album(service_.hosts(), job, ui);
    }
    const auto files = photo_tree(account.path());
    EXPECT_FALSE(files.empty());
    EXPECT_EQ(files, photo_tree(window.path()));
  }
}

// The lists of a run go over kept-alive connections: the album list over the route
// lookup's, and the photo lists over those the earlier lists left open, whether the
// albums are named or the whole account is asked for.
TEST_F(AccountDownload, TheListsGoOverTheConnectionsOfTheRouteLookup) {
  const struct {
    const char* what;
    std::vector<std::string> albums;
    std::size_t most_connections;  // lists that go at once: two photo lists, and for
                                   // named albums the album list beside them
  } cases[] = {{"whole account", {}, 2}, {"named albums", {kScenery, kFamily}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir account;
    AccountSettings s = settings(sim::kSampleQq, c.albums);
    s.output_dir = account.path().string();
    service_.clear_requests();
    const AccountOutcome outcome = run(s);
    EXPECT_EQ(complaints(outcome), "");
    EXPECT_EQ(outcome.photos.saved, 7);
    int route = 0;
    int album_list = 0;
    std::set<int> list_connections;
    int photo_lists = 0;
    for (const auto& r : service_.requests()) {
      if (r.target.starts_with("/GetRoute")) route = r.connection;
      if (r.target.ends_with("/16")) album_list = r.connection;
      if (r.target.starts_with("/http_staload.cgi")) ++photo_lists;
      if (!r.target.starts_with("/photo/")) list_connections.insert(r.connection);
    }
    EXPECT_EQ(photo_lists, 2);
    if (c.albums.empty()) {
      EXPECT_EQ(album_list, route);  // one after the other
    }
    // Four requests, each over a connection of its own without the cache.
    EXPECT_LE(list_connections.size(), c.most_connections);
  }
}

// The route lookup, the album list and a photo list of a run are tried again as photos
// are (--retries, the back-off) and give up under the photos' stall rule
// (--stall-timeout), not after a fixed minute: each list against each fault of the
// service, counting the requests the service saw for that list. The stalls last far
// longer than the stall timeout, so only a request that gave up ends them.
TEST_F(AccountDownload, ListsAreRetriedAndGiveUpAsPhotosDo) {
  const struct {
    const char* what;
    const char* target;  // the prefix of the list's requests
  } lists[] = {
      {"route lookup", "/GetRoute"},
      {"album list", "/10001/16"},
      {"photo list", "/http_staload.cgi?10001/V13Rf0a12bcD"},
  };
  sim::Fault stall_once;
  stall_once.stall_ms = 30000;
  stall_once.stall_times = 1;
  sim::Fault fail_once;
  fail_once.fail_times = 1;
  fail_once.fail_status = 503;
  sim::Fault busy_once;
  busy_once.fail_times = 1;
  busy_once.fail_status = 429;
  sim::Fault stall_always;
  stall_always.stall_ms = 30000;
  sim::Fault not_found;  // an empty body, so that no route reply names a server
  not_found.fail_times = 1000;
  not_found.fail_status = 404;
  const struct {
    const char* what;
    sim::Fault fault;
    std::size_t requests;  // with one retry
    const char* cause;     // in the list's failure; nullptr: the run goes through
  } faults[] = {
      {"stalls once", stall_once, 2, nullptr},
      {"fails once with 503", fail_once, 2, nullptr},
      {"fails once with 429", busy_once, 2, nullptr},
      {"stalls always", stall_always, 2, "timed out: slower than 1024 bytes/s for 1 s"},
      {"404", not_found, 1, "HTTP 404"},
  };
  for (const auto& list : lists) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(list.what) + ", " + fault.what);
      // A new start ends the stalls of the case before (and their service threads).
      service_.stop();
      ASSERT_TRUE(service_.start());
      service_.clear_faults();
      service_.set_fault(list.target, fault.fault);
      service_.clear_requests();
      observer_.events.clear();
      TempDir account;
      AccountSettings s = settings(sim::kSampleQq);
      s.output_dir = account.path().string();
      s.transfer.retries = 1;
      s.transfer.stall_timeout_seconds = 1;
      s.transfer.backoff_base = std::chrono::milliseconds(1);
      s.transfer.backoff_max = std::chrono::milliseconds(1);
      const AccountOutcome outcome = run(s);

      std::size_t requests = 0;
      for (const auto& r : service_.requests()) {
        if (r.target.starts_with(list.target)) ++requests;
      }
      EXPECT_EQ(requests, fault.requests);
      if (fault.cause == nullptr) {
        EXPECT_EQ(complaints(outcome), "");
        EXPECT_EQ(outcome.photos.saved, 7);
        continue;
      }
      if (std::string(list.what) == "photo list") {
        EXPECT_EQ(complaints(outcome), "unlisted ");
        const std::string failed =
            std::string("failed ") + kScenery + " (photo list: " + fault.cause + ")";
        EXPECT_NE(std::find(observer_.events.begin(), observer_.events.end(), failed),
                  observer_.events.end())
            << ::testing::PrintToString(observer_.events);
      } else {
        EXPECT_EQ(complaints(outcome), "album-list ");
        EXPECT_NE(outcome.album_list_cause.find(fault.cause), std::string::npos)
            << outcome.album_list_cause;
      }
    }
  }
}

// A pump that waits as the blocking one does and keeps how long each wait was asked to
// last at most, so that a test reads the back-off a list was given without timing it.
class WaitRecordingPump final : public EventPump {
 public:
  void dispatch_pending() override {}
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      spans_.push_back(deadline - Clock::now());
    }
    return blocking_.wait_until(done, deadline);
  }
  void wake() override { blocking_.wake(); }
  // true when some wait was asked for between `low` and `high`.
  bool waited_between(Clock::duration low, Clock::duration high) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(spans_.begin(), spans_.end(),
                       [&](Clock::duration span) { return span >= low && span <= high; });
  }

 private:
  BlockingEventPump blocking_;
  mutable std::mutex mutex_;
  std::vector<Clock::duration> spans_;
};

// A list answered 503 with a Retry-After longer than the back-off waits what the server
// asked before it is tried again, as a photo does.
TEST_F(AccountDownload, ListsWaitTheRetryAfterTheServerAsks) {
  sim::Fault busy;
  busy.fail_times = 1;
  busy.fail_status = 503;
  busy.raw_header = "Retry-After: 2";
  for (const char* target : {"/GetRoute", "/10001/16", "/http_staload.cgi?10001/V13Rf0a12bcD"}) {
    SCOPED_TRACE(target);
    service_.clear_faults();
    service_.set_fault(target, busy);
    service_.clear_requests();
    TempDir account;
    AccountSettings s = settings(sim::kSampleQq);
    s.output_dir = account.path().string();
    s.transfer.retries = 1;
    s.transfer.backoff_base = std::chrono::milliseconds(1);
    s.transfer.backoff_max = std::chrono::milliseconds(1);
    WaitRecordingPump pump;
    AccountOutcome outcome;
    {
      ScopedEventPump installed(pump);
      outcome = run(s);
    }
    EXPECT_EQ(outcome.photos.saved, 7);
    std::size_t requests = 0;
    for (const auto& r : service_.requests()) {
      if (r.target.starts_with(target)) ++requests;
    }
    EXPECT_EQ(requests, 2u);
    EXPECT_TRUE(pump.waited_between(std::chrono::milliseconds(1500), std::chrono::seconds(2)));
  }
  service_.clear_faults();
}

// The window's own route lookup and lists are asked once, as described: a 503 is their
// answer.
TEST_F(AccountDownload, TheWindowsOwnListsAreNotRetried) {
  sim::Fault fail_once;
  fail_once.fail_times = 1;
  fail_once.fail_status = 503;
  const std::string qq = sim::kSampleQq;
  const struct {
    const char* what;
    const char* target;
    std::function<bool()> fetched;  // whether the window's call got its list
  } lists[] = {
      {"route lookup", "/GetRoute",
       [&] {
         std::string address;
         return lookup_album_server(service_.hosts(), qq, kAlbumListServerPattern, address);
       }},
      {"album list", "/10001/16",
       [&] { return fetch_album_rows(service_.hosts(), qq).has_value(); }},
      {"photo list", "/http_staload.cgi?10001/V13Rf0a12bcD",
       [&] {
         return fetch_photo_list(service_.hosts(), qq, kScenery).status == PhotoListStatus::ok;
       }},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.what);
    service_.clear_faults();
    service_.set_fault(list.target, fail_once);
    service_.clear_requests();
    EXPECT_FALSE(list.fetched());
    std::size_t requests = 0;
    for (const auto& r : service_.requests()) {
      if (r.target.starts_with(list.target)) ++requests;
    }
    EXPECT_EQ(requests, 1u);
  }
}

// A plain file at a photo's name is never replaced, and nothing marks it as the photo
// (no key attribute, no archive entry): it is not taken for it, the photo lands under
// a numbered name beside it.
TEST_F(AccountDownload, AFileAlreadyAtAPhotosNameIsNeverReplaced) {
  const fs::path family = dir_.path() / "10001" / "家人";
  fs::create_directories(family);
  ASSERT_TRUE(write_file_bytes(family / "全家福.jpg", "mine"));
  const AccountOutcome outcome = run(settings(sim::kSampleQq, {kFamily}));
  EXPECT_EQ(complaints(outcome), "");
  EXPECT_EQ(outcome.photos.saved, 2);
  EXPECT_EQ(outcome.photos.present, 0);
  EXPECT_EQ(read_file_bytes(family / "全家福.jpg"), "mine");
  EXPECT_EQ(photo_requests().size(), 2u);
  EXPECT_EQ(photo_tree(family).size(), 3u);
}

// A file that appears at a photo's chosen name while the photo is on its way stays; the
// photo lands under another numbered name, which the archive keeps for the next run.
TEST_F(AccountDownload, ANameTakenWhileThePhotoIsFetchedDrawsAnother) {
  const fs::path scenery = dir_.path() / "10001" / "风景";
  observer_.on_started = [&](const std::string&) {
    ASSERT_TRUE(write_file_bytes(scenery / "湖边.jpg", "mine"));
  };
  const AccountOutcome first = run(settings(sim::kSampleQq, {kScenery}));
  EXPECT_EQ(complaints(first), "");
  EXPECT_EQ(first.photos.saved, 5);
  EXPECT_EQ(read_file_bytes(scenery / "湖边.jpg"), "mine");
  std::vector<std::string> lakes;  // the bytes of every other 湖边N.jpg
  for (const auto& entry : fs::directory_iterator(scenery)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("湖边", 0) == 0 && name != "湖边.jpg") lakes.push_back(read_file_bytes(entry));
  }
  std::sort(lakes.begin(), lakes.end());
  std::vector<std::string> expected = {served(kScenery, 1), served(kScenery, 4)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lakes, expected);

  observer_.on_started = nullptr;
  service_.clear_requests();
  const AccountOutcome second = run(settings(sim::kSampleQq, {kScenery}));
  EXPECT_EQ(complaints(second), "");
  EXPECT_EQ(second.photos.present, 5);
  EXPECT_TRUE(photo_requests().empty());
}

TEST_F(AccountDownload, OneJobRequestsThePhotosInListOrder) {
  AccountSettings s = settings(sim::kSampleQq);
  s.transfer.jobs = 1;
  const AccountOutcome outcome = run(s);
  ASSERT_EQ(complaints(outcome), "");
  std::vector<std::string> expected;
  for (int n = 1; n <= 5; ++n)
    expected.push_back("/photo/10001/V13Rf0a12bcD/" + std::to_string(n) + ".jpg");
  for (int n = 1; n <= 2; ++n)
    expected.push_back("/photo/10001/V13Rf0a12bcG/" + std::to_string(n) + ".jpg");
  EXPECT_EQ(photo_requests(), expected);
}

// A fake account of three albums with empty photo lists: P public, L public with a
// list that does not come, S password-protected.
class FakeAccount : public ::testing::Test {
 protected:
  FakeAccount() {
    catalogue_.albums = [this]() -> std::optional<std::vector<AlbumRow>> {
      if (!listed_) return std::nullopt;
      return std::vector<AlbumRow>{
          {"pub", "", "0", "P", "", AlbumPrivacy::public_album},
          {"lost", "", "0", "L", "", AlbumPrivacy::public_album},
          {"secret", "", "0", "S", "", AlbumPrivacy::password_protected},
      };
    };
    catalogue_.photos = [](const std::string& id) {
      return PhotoList{id == "L" ? PhotoListStatus::empty_reply : PhotoListStatus::ok, {}};
    };
  }

  AccountOutcome run(std::vector<std::string> ids, const std::function<bool()>& keep_going = {}) {
    AccountSettings s;
    s.qq = "10001";
    s.all = ids.empty();
    s.album_ids = std::move(ids);
    s.output_dir = dir_.path().string();
    s.transfer.file_system = fs_;
    s.transfer.jobs = jobs_;
    s.transfer.retries = retries_;
    return run_account_download(s, catalogue_, observer_, keep_going);
  }

  AccountCatalogue catalogue_;
  FileSystem* fs_ = nullptr;  // the real one when null
  int jobs_ = kDefaultJobs;
  int retries_ = kDefaultRetries;
  bool listed_ = true;
  TempDir dir_;
  RecordingObserver observer_;
};

TEST_F(FakeAccount, WhatEndsARunBeforeAnythingIsWritten) {
  const struct {
    const char* what;
    bool listed;
    std::vector<std::string> ids;
    std::string complaints;
  } cases[] = {
      {"no album list", false, {}, "album-list "},
      {"no album list, named albums", false, {"P"}, "album-list "},
      {"an unknown album among the named", true, {"P", "NOPE", "S"}, "unknown-album "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    listed_ = c.listed;
    observer_ = RecordingObserver();
    const AccountOutcome outcome = run(c.ids);
    EXPECT_EQ(complaints(outcome), c.complaints);
    EXPECT_EQ(outcome.unknown_album.value_or("NOPE"), "NOPE");
    EXPECT_TRUE(observer_.events.empty());
    EXPECT_TRUE(folder_is_empty(dir_.path()));
  }
}

TEST_F(FakeAccount, ProtectedAndUnlistedAlbums) {
  using Events = std::vector<std::string>;
  const struct {
    std::vector<std::string> ids;
    Events events;
    std::string complaints;
    int albums, skipped, failed;
  } cases[] = {
      {{},
       {"skipped S (password-protected)", "started P 10001/pub 0", "finished 0",
        "failed L (no photo list came)"},
       "unlisted ",
       2,
       1,
       1},
      // A protected album asked for by ID is a complaint; under --all it is not.
      {{"S", "P"},
       {"skipped S (password-protected)", "started P 10001/pub 0", "finished 0"},
       "protected ",
       1,
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.size());
    observer_ = RecordingObserver();
    const AccountOutcome outcome = run(c.ids);
    EXPECT_EQ(complaints(outcome), c.complaints);
    EXPECT_EQ(observer_.events, c.events);
    EXPECT_EQ(std::tie(outcome.albums, outcome.skipped_albums, outcome.failed_albums),
              std::tie(c.albums, c.skipped, c.failed));
  }
}

// The keep-going test says no while a photo list is on its way: that list is never
// handed to the run, so no album is reported as failed and nothing is written.
TEST_F(FakeAccount, AnInterruptionDuringAPhotoListReportsNoFailure) {
  std::atomic<bool> going{true};
  catalogue_.photos = [&](const std::string&) {
    going = false;
    return PhotoList{PhotoListStatus::empty_reply, {}};
  };
  const AccountOutcome outcome = run({}, [&] { return going.load(); });
  EXPECT_EQ(complaints(outcome), "interrupted ");
  EXPECT_EQ(observer_.events, std::vector<std::string>{"skipped S (password-protected)"});
  EXPECT_EQ(outcome.failed_albums, 0);
  EXPECT_TRUE(folder_is_empty(dir_.path()));
}

// A disk that fills up after a few photos ends the run: nothing starts after the photo
// that could not be written, what is saved stays whole, and the .part that nothing
// proves is gone. The disk is a small tmpfs mounted in a child of the test. The photo
// that found it full says so in the same words whether a write of its body failed
// (large photos) or the last write as its file was closed (small ones). A photo served
// with an ETag keeps its .part for a later run, which the outcome counts with its bytes;
// the disk then stays full, and the next run says so once and starts nothing. The
// photos never tried are counted as such.
TEST_F(FakeAccount, AFullDiskEndsTheRunAndKeepsWhatIsSaved) {
  struct Case {
    std::size_t photo;
    std::size_t disk;
    bool etag;
  };
  for (const Case c : {Case{20 * 1024, 96 * 1024, false}, Case{200 * 1024, 512 * 1024, false},
                       Case{200 * 1024, 512 * 1024, true}}) {
    SCOPED_TRACE(c.photo);
    SCOPED_TRACE(c.etag);
    const std::size_t kPhoto = c.photo;
    constexpr int kPhotos = 12;
    const ForkedResult result = run_forked([&]() -> std::string {
      const std::string why = mount_small_disk(dir_.path(), c.disk);
      if (!why.empty()) return "skip: " + why;
      RawListener listener;
      const std::string photo = "\xFF\xD8\xFF" + std::string(kPhoto - 3, 'p');
      listener.set_reply(RawListener::reply("200 OK", c.etag ? "ETag: \"v1\"\r\n" : "", photo));
      std::vector<PhotoEntry> entries;
      for (int i = 1; i <= kPhotos; ++i) {
        const std::string n = std::to_string(i);
        entries.push_back({"p" + n, listener.url("/" + n + ".jpg"), "id" + n, i});
      }
      catalogue_.photos = [&](const std::string&) {
        return PhotoList{PhotoListStatus::ok, entries};
      };
      catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
        return std::vector<AlbumRow>{{"pub", "", "12", "P", "", AlbumPrivacy::public_album}};
      };
      AccountSettings s;
      s.qq = "10001";
      s.all = true;
      s.output_dir = dir_.path().string();
      s.transfer.jobs = 1;
      const AccountOutcome outcome = run_account_download(s, catalogue_, observer_);

      std::string wrong;
      const auto expect = [&](bool holds, const std::string& what) {
        if (!holds) wrong += what + "\n";
      };
      expect(outcome.disk_full.has_value(), "no full disk in the outcome");
      if (outcome.disk_full) {
        expect(outcome.disk_full->folder == (dir_.path() / "10001" / "pub").string(),
               "the folder " + outcome.disk_full->folder);
        expect(outcome.disk_full->free_bytes >= 0 &&
                   outcome.disk_full->free_bytes < static_cast<std::int64_t>(kPhoto),
               "free bytes " + std::to_string(outcome.disk_full->free_bytes));
        expect(!outcome.disk_full->before_start, "said to be full before the start");
      }
      expect(outcome.photos.saved >= 1, "nothing saved before the disk was full");
      expect(outcome.photos.failed == 1, "failed " + std::to_string(outcome.photos.failed));
      expect(outcome.photos.not_tried == kPhotos - outcome.photos.saved - 1,
             "not tried " + std::to_string(outcome.photos.not_tried));
      // One job: the photo that found the disk full was the last one asked for.
      expect(listener.requests().size() == static_cast<std::size_t>(outcome.photos.saved + 1),
             std::to_string(listener.requests().size()) + " requests");
      int whole = 0;
      std::int64_t kept = 0;
      for (const auto& entry : fs::directory_iterator(dir_.path() / "10001" / "pub")) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".part")) {
          expect(c.etag, "left " + name);
          kept += static_cast<std::int64_t>(fs::file_size(entry.path()));
        }
        if (name.ends_with(".jpg")) {
          expect(read_file_bytes(entry.path()) == photo, "damaged " + name);
          ++whole;
        }
      }
      expect(whole == outcome.photos.saved, std::to_string(whole) + " photos on the disk");
      if (outcome.disk_full) {
        expect(outcome.disk_full->kept_parts == (c.etag ? 1 : 0),
               "kept " + std::to_string(outcome.disk_full->kept_parts));
        expect(outcome.disk_full->kept_part_bytes == kept && (kept > 0) == c.etag,
               "kept bytes " + std::to_string(outcome.disk_full->kept_part_bytes));
      }
      const std::string said = "cannot write the .part file: No space left on device";
      for (const std::string& event : observer_.events) {
        if (event.starts_with("0 failed ")) expect(event.ends_with(said), "said: " + event);
      }
      if (!c.etag) return wrong;

      // The disk stays full: the next run finds the saved photos, says so, and starts none.
      observer_ = RecordingObserver();
      const std::size_t asked = listener.requests().size();
      const AccountOutcome again = run_account_download(s, catalogue_, observer_);
      expect(again.disk_full && again.disk_full->before_start, "the next run started photos");
      expect(listener.requests().size() == asked, "the next run asked for photos");
      expect(again.photos.present == outcome.photos.saved && again.photos.failed == 0 &&
                 again.photos.not_tried == kPhotos - outcome.photos.saved,
             "the next run: " + std::to_string(again.photos.present) + " present, " +
                 std::to_string(again.photos.failed) + " failed, " +
                 std::to_string(again.photos.not_tried) + " not tried");
      return wrong;
    });
    if (result.skipped) GTEST_SKIP() << result.text;
    EXPECT_EQ(result.text, "");
  }
}

// The real file system, whose writes to .part files fail with `error` once `good_writes`
// of them went through.
class FailingPartWrites final : public testing::ForwardingFileSystem {
 public:
  FailingPartWrites(int error, int good_writes) : error_(error), good_writes_(good_writes) {}

  int open(const fs::path& path, int flags, mode_t mode) override {
    const int fd = real().open(path, flags, mode);
    std::lock_guard lock(mutex_);
    if (fd >= 0 && path.extension() == ".part") parts_.insert(fd);
    return fd;
  }
  ssize_t write(int fd, const char* data, std::size_t bytes) override {
    {
      std::lock_guard lock(mutex_);
      if (parts_.count(fd) != 0 && good_writes_-- <= 0) {
        errno = error_;
        return -1;
      }
    }
    return real().write(fd, data, bytes);
  }
  int close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      parts_.erase(fd);
    }
    return real().close(fd);
  }

 private:
  std::mutex mutex_;
  std::set<int> parts_;  // open descriptors of .part files
  const int error_;
  int good_writes_;
};

// A photo whose write fails never leaves a validators file without its .part: when its
// first write fails (a full disk, or any other error), the empty .part goes and
// nothing stands beside it; a .part that holds bytes stays, with validators that record
// those bytes as on the disk, so that a later run continues it. A disk quota that is
// used up ends the run as a full disk does.
TEST_F(FakeAccount, AFailedWriteLeavesNoValidatorsWithoutTheirPart) {
  RawListener listener;
  // Larger than the transfer's buffer, so that its bytes reach the disk before the end.
  const std::string photo = "\xFF\xD8\xFF" + std::string(200 * 1024, 'p');
  listener.set_reply(RawListener::reply("200 OK", "ETag: \"v1\"\r\n", photo));
  catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
    return std::vector<AlbumRow>{{"pub", "", "1", "P", "", AlbumPrivacy::public_album}};
  };
  catalogue_.photos = [&](const std::string&) {
    return PhotoList{PhotoListStatus::ok, {{"p", listener.url("/p.jpg"), "id1", 1}}};
  };
  const struct {
    const char* what;
    int error;
    int good_writes;
    bool kept;
    bool full;  // the run ends as on a full disk
  } cases[] = {
      {"a full disk at the first write", ENOSPC, 0, false, true},
      {"another write error at the first write", EIO, 0, false, false},
      {"a full disk once bytes were written", ENOSPC, 1, true, true},
      {"a quota used up once bytes were written", EDQUOT, 1, true, true},
  };
  const fs::path folder = dir_.path() / "10001" / "pub";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailingPartWrites disk(c.error, c.good_writes);
    fs_ = &disk;
    observer_ = RecordingObserver();
    const AccountOutcome outcome = run({});
    EXPECT_EQ(outcome.photos.failed, 1);
    EXPECT_EQ(outcome.disk_full.has_value(), c.full);
    std::vector<std::string> parts;
    std::vector<std::string> validators;
    for (const std::string& name : all_names(folder)) {
      if (name.ends_with(".part")) parts.push_back(name);
      if (name.ends_with(".valid") || name.ends_with(".valid.new")) validators.push_back(name);
    }
    if (c.kept) {
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_GT(fs::file_size(folder / parts.front()), 0u);
      EXPECT_EQ(validators, std::vector<std::string>{
                                part_validators_path(folder / parts.front()).filename().string()});
      const auto proof = load_part_validators(folder / parts.front());
      ASSERT_TRUE(proof);
      EXPECT_EQ(proof->durable, static_cast<std::int64_t>(fs::file_size(folder / parts.front())));
    } else {
      EXPECT_EQ(parts, std::vector<std::string>{});
      EXPECT_EQ(validators, std::vector<std::string>{});
    }
    fs::remove_all(dir_.path() / "10001");
  }
}

// An album whose name is one the run keeps for its own files (a .part, the hidden
// files beside photos) takes its ID as folder name instead.
TEST_F(FakeAccount, AnAlbumNamedLikeTheRunsOwnFilesTakesItsId) {
  for (const std::string name : {"x.part", ".qqa-AbCdEf.part", ".qqalbum-archive"}) {
    SCOPED_TRACE(name);
    catalogue_.albums = [&]() -> std::optional<std::vector<AlbumRow>> {
      return std::vector<AlbumRow>{{name, "", "0", "ID7", "", AlbumPrivacy::public_album}};
    };
    observer_ = RecordingObserver();
    run({"ID7"});
    EXPECT_EQ(observer_.events,
              (std::vector<std::string>{"started ID7 10001/ID7 0", "finished 0"}));
  }
}

// A no from the keep-going test while a huge album is being named and reported ends the
// run there, not after every photo of it was reported.
TEST_F(FakeAccount, AnInterruptionWhileAHugeAlbumIsReportedEndsItThere) {
  constexpr int kPhotos = 20000;
  catalogue_.photos = [](const std::string&) {
    std::vector<PhotoEntry> entries(kPhotos);
    for (int i = 0; i < kPhotos; ++i)
      entries[static_cast<std::size_t>(i)] = {"", "", std::to_string(i), i + 1};
    return PhotoList{PhotoListStatus::ok, std::move(entries)};
  };
  std::atomic<int> photos{0};
  struct Counting final : AccountObserver {
    std::atomic<int>& photos;
    explicit Counting(std::atomic<int>& p) : photos(p) {}
    void album_skipped(const std::string&, const std::string&, const std::string&) override {}
    void album_failed(const std::string&, const std::string&, const std::string&, FailureKind,
                      long) override {}
    int album_started(const std::string&, const std::string&, const std::string&, int) override {
      return 0;
    }
    void photo(int, const PhotoEnd&) override { ++photos; }
    void album_finished(int) override {}
  } counting(photos);
  AccountSettings s;
  s.qq = "10001";
  s.album_ids = {"P"};
  s.output_dir = dir_.path().string();
  const AccountOutcome outcome =
      run_account_download(s, catalogue_, counting, [&] { return photos < 10; });
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_LT(photos.load(), kPhotos / 2);
}

// A finished album gives its photo records back, failed ones too: the heap a run holds
// as each album starts does not grow with the albums it went through. The allocator's
// own count of the bytes in use is read as each album starts (an album of many photos
// that all fail holds a few megabytes of records while it runs).
TEST_F(FakeAccount, AFinishedAlbumGivesItsPhotoRecordsBack) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps no such count";
  constexpr int kAlbums = 8;
  constexpr int kPhotos = 20000;
  catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
    std::vector<AlbumRow> rows;
    for (int i = 0; i < kAlbums; ++i) {
      const std::string id = "A" + std::to_string(i);
      rows.push_back({id, "", "0", id, "", AlbumPrivacy::public_album});
    }
    return rows;
  };
  catalogue_.photos = [](const std::string&) {
    std::vector<PhotoEntry> entries;
    for (int i = 0; i < kPhotos; ++i) {
      entries.push_back({"a photo named at some length " + std::to_string(i), "",
                         "an identifier of some length " + std::to_string(i), i + 1});
    }
    return PhotoList{PhotoListStatus::ok, std::move(entries)};
  };
  struct HeapAtEachStart final : AccountObserver {
    std::vector<std::size_t> heap;
    int failed = 0;
    void album_skipped(const std::string&, const std::string&, const std::string&) override {}
    void album_failed(const std::string&, const std::string&, const std::string&, FailureKind,
                      long) override {}
    int album_started(const std::string&, const std::string&, const std::string&, int) override {
      const struct mallinfo2 info = ::mallinfo2();
      heap.push_back(info.uordblks + info.hblkhd);
      return static_cast<int>(heap.size()) - 1;
    }
    void photo(int, const PhotoEnd& end) override { failed += end.status == PhotoStatus::failed; }
    void album_finished(int) override {}
  } observer;
  jobs_ = 1;  // one list read ahead
  AccountSettings s;
  s.qq = "10001";
  s.all = true;
  s.output_dir = dir_.path().string();
  s.transfer.jobs = 1;
  const AccountOutcome outcome = run_account_download(s, catalogue_, observer);
  EXPECT_EQ(outcome.photos.failed, kAlbums * kPhotos);
  EXPECT_EQ(observer.failed, kAlbums * kPhotos);
  ASSERT_EQ(observer.heap.size(), static_cast<std::size_t>(kAlbums));
  // From the second album's start to the last one's, six albums ended: their records
  // (a few hundred bytes a photo) are not kept; what grows is a few bytes a photo.
  const auto grown =
      static_cast<std::int64_t>(observer.heap.back()) - static_cast<std::int64_t>(observer.heap[1]);
  EXPECT_LT(grown, std::int64_t{kPhotos} * 32) << observer.heap.back() << " " << observer.heap[1];
}

// With no descriptor free when its folder is opened, an album waits for one instead of
// failing its lock or taking its archive for something it is not: the descriptors are
// given back once the run has begun to open the folder (it stands on the disk then),
// and the album then goes through as if nothing happened.
TEST_F(FakeAccount, AFolderWaitsForAFreeDescriptor) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kNeedsDescriptorsOfItsOwn;
  for (const int spare : {0, 1}) {  // 0: the lock finds none; 1: the archive finds none
    SCOPED_TRACE(spare);
    const ForkedResult result = run_forked([&]() -> std::string {
      if (std::string why = testing::lower_descriptor_limit(256); !why.empty()) return why;
      RawListener listener;
      listener.set_reply(RawListener::reply("200 OK", "", "\xFF\xD8\xFF photo"));
      std::vector<int> taken;
      std::mutex mutex;
      catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
        return std::vector<AlbumRow>{{"pub", "", "2", "P", "", AlbumPrivacy::public_album}};
      };
      catalogue_.photos = [&](const std::string&) {
        std::lock_guard lock(mutex);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        for (int i = 0; i < spare && !taken.empty(); ++i) {
          ::close(taken.back());
          taken.pop_back();
        }
        return PhotoList{
            PhotoListStatus::ok,
            {{"a", listener.url("/a.jpg"), "A", 1}, {"b", listener.url("/b.jpg"), "B", 2}}};
      };
      const fs::path folder = dir_.path() / "10001" / "pub";
      observer_.on_tick = [&] {
        std::lock_guard lock(mutex);
        if (taken.empty() || !fs::exists(folder)) return;
        for (const int fd : taken) ::close(fd);
        taken.clear();
      };
      const AccountOutcome outcome = run({});
      // The two photos are fetched side by side, so they may land in either order.
      std::vector<std::string> sorted = observer_.events;
      if (sorted.size() == 4) std::sort(sorted.begin() + 1, sorted.begin() + 3);
      std::string events;
      for (const std::string& e : sorted) events += e + "\n";
      const std::string expected =
          "started P 10001/pub 2\n0 saved 10001/pub/a.jpg\n"
          "0 saved 10001/pub/b.jpg\nfinished 0\n";
      return complaints(outcome) + (events == expected ? "" : events);
    });
    EXPECT_EQ(result.text, "");
    fs::remove_all(dir_.path() / "10001");
  }
}

// A run holds the lock of a folder only while albums write there, not until the run
// ends: an account of more album folders than the process has descriptors saves every
// photo, and a folder that a later album reaches again is locked and its archive
// loaded again, which still holds the earlier album's line. (Tiny photos land slower
// than they arrive: the albums waiting on the landing thread must not take every
// descriptor with their locks either.)
TEST_F(FakeAccount, ARunOfManyAlbumsHoldsNoDescriptorPerFinishedFolder) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kNeedsDescriptorsOfItsOwn;
  constexpr int kAlbums = 200;
  constexpr int kFolders = 150;  // albums kFolders.. land in the folders of the first ones
  const ForkedResult result = run_forked([&]() -> std::string {
    if (std::string why = testing::lower_descriptor_limit(96); !why.empty()) return why;
    RawListener listener;
    listener.set_reply(RawListener::reply("200 OK", "", "\xFF\xD8\xFF photo"));
    catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
      std::vector<AlbumRow> rows;
      for (int i = 0; i < kAlbums; ++i) {
        std::string name = "a";
        name += std::to_string(i % kFolders);
        std::string id = "A";
        id += std::to_string(i);
        rows.push_back({name, "", "1", id, "", AlbumPrivacy::public_album});
      }
      return rows;
    };
    catalogue_.photos = [&](const std::string& id) {
      std::string name = "p";
      name += id;
      std::string path = "/";
      path += name;
      path += ".jpg";
      return PhotoList{PhotoListStatus::ok, {{name, listener.url(path), name, 1}}};
    };
    const AccountOutcome outcome = run({});
    std::string out = complaints(outcome);
    if (outcome.photos.saved != kAlbums) {
      out += "saved ";
      out += std::to_string(outcome.photos.saved);
    }
    if (outcome.failed_albums != 0) {
      out += " failed albums ";
      out += std::to_string(outcome.failed_albums);
    }
    // The first folder, written by album 0 and again by album kFolders.
    const fs::path shared = dir_.path() / "10001" / "a0";
    if (!fs::exists(shared / "pA0.jpg") || !fs::exists(shared / "pA150.jpg")) {
      out += " a0 lacks a photo";
    }
    const PhotoArchive archive = PhotoArchive::load(shared);
    if (!archive.file_for("pA0") || !archive.file_for("pA150")) out += " a0's archive lacks a line";
    // Nothing failed or warned for want of a descriptor.
    for (const std::string& e : observer_.events) {
      if (e.find("failed") == std::string::npos && !e.starts_with("warning")) continue;
      out += '\n';
      out += e;
    }
    return out;
  });
  EXPECT_EQ(result.text, "");
}

// Holds the lock of `folder` as another download would, while it lives.
// With `wait`, waits until the lock is free (a run gives a folder back on its landing
// thread, a little after the album finished).
class ForeignLock {
 public:
  explicit ForeignLock(const fs::path& folder, bool wait = false) {
    fs::create_directories(folder);
    fd_ = ::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    locked_ = fd_ >= 0 && ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0;
  }
  ~ForeignLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// A second download of a folder that a run holds (another process, here the test)
// writes nothing there: the album fails with its reason, the run says busy.
TEST_F(AccountDownload, AnAlbumWhoseFolderAnotherRunHoldsIsNotWritten) {
  const fs::path scenery = dir_.path() / "10001" / "风景";
  ForeignLock other(scenery);
  ASSERT_TRUE(other.locked());
  const AccountOutcome outcome = run(settings(sim::kSampleQq, {kScenery, kFamily}));
  EXPECT_EQ(complaints(outcome), "busy ");
  EXPECT_EQ(outcome.failed_albums, 1);
  ASSERT_FALSE(observer_.events.empty());
  EXPECT_EQ(observer_.events.front(),
            "failed V13Rf0a12bcD (another download is writing this folder)");
  EXPECT_EQ(all_names(scenery), std::vector<std::string>{kLockFileName});
  EXPECT_EQ(outcome.photos.saved, 2);  // the family album's folder was free
}

// A folder is held only while albums of the run write there: once its album finished,
// another download may take it, and a later album of the run that reaches it then finds
// it busy. (An album without photos finishes before the next one starts; the other
// download waits for the landing thread to close the lock.)
TEST_F(FakeAccount, AFolderGivenBackIsBusyForALaterAlbumOnceAnotherRunTookIt) {
  catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
    return std::vector<AlbumRow>{{"x", "", "0", "X", "", AlbumPrivacy::public_album},
                                 {"y", "", "0", "Y", "", AlbumPrivacy::public_album},
                                 {"x", "", "0", "X2", "", AlbumPrivacy::public_album}};
  };
  std::optional<ForeignLock> other;
  observer_.on_started = [&](const std::string& folder) {
    if (folder == "10001/y") other.emplace(dir_.path() / "10001" / "x", true);
  };
  const AccountOutcome outcome = run({});
  ASSERT_TRUE(other && other->locked());
  EXPECT_EQ(complaints(outcome), "busy ");
  EXPECT_EQ(observer_.events,
            (std::vector<std::string>{"started X 10001/x 0", "finished 0", "started Y 10001/y 0",
                                      "finished 1",
                                      "failed X2 (another download is writing this folder)"}));
}

// The real file system, recording on which thread each archive was flushed; with
// `hold`, every archive flush also waits until the test releases them.
class ArchiveFlushes final : public testing::ForwardingFileSystem {
 public:
  explicit ArchiveFlushes(bool hold = false) : gate_(!hold) {}

  // The threads of the archive flushes so far, in order.
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // Waits until an archive flush is held.
  void wait_for_held() { gate_.wait_for_held(); }
  // Lets the archive flushes held, and every later one, go on.
  void release() { gate_.release(); }

  int open(const fs::path& path, int flags, mode_t mode) override {
    const int fd = real().open(path, flags, mode);
    std::lock_guard lock(mutex_);
    if (fd >= 0) archives_[fd] = path.filename() == kArchiveFileName;
    return fd;
  }
  int flush(int fd) override {
    bool archive = false;
    {
      std::lock_guard lock(mutex_);
      archive = archives_[fd];
      if (archive) threads_.push_back(std::this_thread::get_id());
    }
    if (archive) gate_.hold();
    return real().flush(fd);
  }
  int close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      archives_.erase(fd);
    }
    return real().close(fd);
  }

 private:
  testing::HoldGate gate_;
  mutable std::mutex mutex_;
  std::map<int, bool> archives_;  // open descriptors: whether of an archive
  std::vector<std::thread::id> threads_;
};

// A folder is given back on the landing thread: its archive's flush never holds up the
// thread that drives the transfers (here the test's, which runs the download). A later
// album that reaches the folder, given back or not, still finds it its own, and its
// archive keeps both albums' lines.
TEST_F(FakeAccount, AFolderIsGivenBackOffTheTransferThread) {
  RawListener listener;
  listener.set_reply(RawListener::reply("200 OK", "", "\xFF\xD8\xFF photo"));
  catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
    return std::vector<AlbumRow>{{"x", "", "1", "X", "", AlbumPrivacy::public_album},
                                 {"y", "", "1", "Y", "", AlbumPrivacy::public_album},
                                 {"x", "", "1", "X2", "", AlbumPrivacy::public_album}};
  };
  catalogue_.photos = [&](const std::string& id) {
    std::string name = "p";
    name += id;
    std::string path = "/";
    path += name;
    path += ".jpg";
    return PhotoList{PhotoListStatus::ok, {{name, listener.url(path), name, 1}}};
  };
  ArchiveFlushes recorder;
  fs_ = &recorder;
  const AccountOutcome outcome = run({});
  EXPECT_EQ(complaints(outcome), "");
  EXPECT_EQ(outcome.photos.saved, 3);
  const std::vector<std::thread::id> threads = recorder.threads();
  // Once per give-back: y, and x once or twice (X2 may start while X still writes).
  EXPECT_GE(threads.size(), 2u);
  for (const std::thread::id& thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
  const PhotoArchive archive = PhotoArchive::load(dir_.path() / "10001" / "x");
  EXPECT_TRUE(archive.file_for("pX") && archive.file_for("pX2"));
}

// A later album of the run that reaches a folder whose give-back is still on the
// landing thread waits until it is done, and only then locks the folder: it never finds
// its own run's lock in the way (nor drops the archive being flushed). Here X's folder is
// held at its archive flush while X2's photo list arrives; with one job a list is read
// only once the one before it was taken, so Z's list starting tells that the run's
// thread has taken X2's and tried its folder, and the next tick lets the flush go.
TEST_F(FakeAccount, ALaterAlbumWaitsForItsFoldersGiveBack) {
  RawListener listener;
  listener.set_reply(RawListener::reply("200 OK", "", "\xFF\xD8\xFF photo"));
  catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
    return std::vector<AlbumRow>{{"x", "", "1", "X", "", AlbumPrivacy::public_album},
                                 {"x", "", "1", "X2", "", AlbumPrivacy::public_album},
                                 {"z", "", "0", "Z", "", AlbumPrivacy::public_album}};
  };
  ArchiveFlushes disk(true);
  std::atomic<bool> z_listed{false};
  catalogue_.photos = [&](const std::string& id) {
    if (id == "Z") {
      z_listed = true;
      return PhotoList{PhotoListStatus::ok, {}};
    }
    if (id == "X2") disk.wait_for_held();
    std::string name = "p";
    name += id;
    std::string path = "/";
    path += name;
    path += ".jpg";
    return PhotoList{PhotoListStatus::ok, {{name, listener.url(path), name, 1}}};
  };
  observer_.on_tick = [&] {
    if (z_listed) disk.release();
  };
  fs_ = &disk;
  jobs_ = 1;
  const AccountOutcome outcome = run({});
  EXPECT_EQ(complaints(outcome), "");
  EXPECT_EQ(outcome.photos.saved, 2);
  const PhotoArchive archive = PhotoArchive::load(dir_.path() / "10001" / "x");
  EXPECT_TRUE(archive.file_for("pX") && archive.file_for("pX2"));
}

// A folder that two albums of the run write into stays locked until both ended: the one
// that finishes first does not give it back while the other's photo is on its way.
// X2's photo is held by its server while X's and then Y's photo land; Y's folder being
// given back tells that X's would have been by then (the landing thread gives folders
// back in the order they were handed over, and X ended before Y).
TEST_F(FakeAccount, AFolderStaysLockedWhileAnotherAlbumStillWritesThere) {
  RawListener fast;
  fast.set_reply(RawListener::reply("200 OK", "", "\xFF\xD8\xFF photo"));
  std::optional<RawListener> held(std::in_place);
  held->set_stall(true);
  const std::string held_url = held->url("/pX2.jpg");
  catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
    return std::vector<AlbumRow>{{"x", "", "1", "X2", "", AlbumPrivacy::public_album},
                                 {"x", "", "1", "X", "", AlbumPrivacy::public_album},
                                 {"y", "", "1", "Y", "", AlbumPrivacy::public_album}};
  };
  catalogue_.photos = [&](const std::string& id) {
    const std::string name = "p" + id;
    const std::string url = id == "X2" ? held_url : fast.url("/" + name + ".jpg");
    return PhotoList{PhotoListStatus::ok, {{name, url, name, 1}}};
  };
  std::optional<bool> taken;  // whether another download could take x's lock
  observer_.on_finished = [&](int album) {
    if (album != 2) return;  // Y
    ForeignLock y(dir_.path() / "10001" / "y", true);
    taken = ForeignLock(dir_.path() / "10001" / "x").locked();
    held.reset();  // X2's photo ends without a reply
  };
  jobs_ = 2;
  retries_ = 0;
  const AccountOutcome outcome = run({});
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(*taken);
  EXPECT_EQ(outcome.photos.saved, 2);
  EXPECT_EQ(outcome.photos.failed, 1);
  EXPECT_TRUE(PhotoArchive::load(dir_.path() / "10001" / "x").file_for("pX"));
}

// The descriptors that name an album folder's lock file, open in this process now.
int open_folder_locks() {
  int locks = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.filename() == kLockFileName) ++locks;
  }
  return locks;
}

// Albums whose photos wait for a slow disk keep their folders locked until they land,
// but a run holds at most one folder lock per eight descriptors of its limit, so that
// the albums waiting on the landing thread leave descriptors for the transfers and the
// landings. The disk's flushes are held until as many photos came as the run may hold
// folders: then every one of those folders is locked, and never more.
TEST_F(FakeAccount, AlbumsWaitingForTheDiskHoldOneFolderLockPerEightDescriptors) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kNeedsDescriptorsOfItsOwn;
  constexpr int kLimit = 96;
  constexpr int kHeld = kLimit / 8;
  constexpr int kAlbums = 2 * kHeld;
  const ForkedResult result = run_forked([&]() -> std::string {
    if (std::string why = testing::lower_descriptor_limit(kLimit); !why.empty()) return why;
    RawListener listener;
    listener.set_reply(RawListener::reply("200 OK", "", "\xFF\xD8\xFF photo"));
    catalogue_.albums = []() -> std::optional<std::vector<AlbumRow>> {
      std::vector<AlbumRow> rows;
      for (int i = 0; i < kAlbums; ++i) {
        rows.push_back({"a" + std::to_string(i), "", "1", "A" + std::to_string(i), "",
                        AlbumPrivacy::public_album});
      }
      return rows;
    };
    catalogue_.photos = [&](const std::string& id) {
      const std::string name = "p" + id;
      return PhotoList{PhotoListStatus::ok, {{name, listener.url("/" + name + ".jpg"), name, 1}}};
    };
    testing::HeldFlushes disk;
    fs_ = &disk;
    int most = 0;  // folder locks open at once, at any tick
    observer_.on_tick = [&] {
      most = std::max(most, open_folder_locks());
      if (disk.writebacks() >= kHeld) disk.release();
    };
    const AccountOutcome outcome = run({});
    std::string out = complaints(outcome);
    if (outcome.photos.saved != kAlbums) out += "saved " + std::to_string(outcome.photos.saved);
    if (most != kHeld) out += " folder locks open at once: " + std::to_string(most);
    return out;
  });
  EXPECT_EQ(result.text, "");
}

// Two runs of one album on one folder at once, their photos slow enough to overlap:
// every photo lands once, whole, whichever run wrote it.
TEST_F(AccountDownload, TwoRunsAtOnceNeverWriteOnePhotoTogether) {
  sim::Fault slow;
  slow.stall_ms = 300;
  service_.set_fault("/photo/10001/", slow);
  AccountOutcome outcomes[2];
  {
    std::vector<std::thread> runs;
    for (AccountOutcome& outcome : outcomes) {
      runs.emplace_back([&] {
        RecordingObserver quiet;
        const AccountSettings s = settings(sim::kSampleQq, {kScenery});
        outcome = run_account_download(s, account_catalogue(service_.hosts(), s.qq), quiet);
      });
    }
    for (std::thread& t : runs) t.join();
  }
  service_.clear_faults();
  // Each run either went through (saved or found every photo) or found the folder busy.
  int saved = 0;
  for (const AccountOutcome& o : outcomes) {
    saved += o.photos.saved;
    const std::string said = complaints(o);
    EXPECT_TRUE(said == "" || said == "busy ") << said;
    EXPECT_EQ(o.photos.saved + o.photos.present, said == "" ? 5 : 0);
  }
  EXPECT_EQ(saved, 5);
  const fs::path scenery = dir_.path() / "10001" / "风景";
  std::vector<std::string> bodies;
  for (const auto& [name, bytes] : photo_tree(scenery)) bodies.push_back(bytes);
  std::vector<std::string> expected;
  for (int n = 1; n <= 5; ++n) expected.push_back(served(kScenery, n));
  std::sort(bodies.begin(), bodies.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
  for (const std::string& name : all_names(scenery)) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
  }
}

// One album of photos served by the local album service, under names and IDs the test
// picks; the catalogue lists the albums of `rows` with the photos of `lists`.
class ServedAlbums : public AccountDownload {
 protected:
  ServedAlbums() {
    catalogue_.albums = [this]() -> std::optional<std::vector<AlbumRow>> { return rows_; };
    catalogue_.photos = [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      return PhotoList{PhotoListStatus::ok, lists_[id]};
    };
  }

  // Photo n of the sample scenery album, named `name`, with ID `id`.
  PhotoEntry photo(const std::string& name, const std::string& id, int n) const {
    return {name,
            "http://" + service_.host_port() + "/photo/10001/V13Rf0a12bcD/" + std::to_string(n) +
                ".jpg",
            id, n};
  }

  void add_album(const std::string& id, const std::string& name, std::vector<PhotoEntry> photos) {
    rows_.push_back({name, "", std::to_string(photos.size()), id, "", AlbumPrivacy::public_album});
    lists_[id] = std::move(photos);
  }

  AccountOutcome run_all(int jobs = 4) {
    AccountSettings s = settings("10001");
    s.transfer.jobs = jobs;
    return run_account_download(s, catalogue_, observer_);
  }

  // Photo requests by target.
  std::map<std::string, int> request_counts() const {
    std::map<std::string, int> out;
    for (const std::string& target : photo_requests()) ++out[target];
    return out;
  }

  AccountCatalogue catalogue_;
  std::vector<AlbumRow> rows_;
  std::map<std::string, std::vector<PhotoEntry>> lists_;
  std::mutex mutex_;
};

// Albums that land in one folder share it: each photo is fetched once, the later copy
// counts as present, and every file is exactly the photo served under its URL.
TEST_F(ServedAlbums, AlbumsThatShareAFolderFetchEachPhotoOnce) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> albums;  // ID, name
  } cases[] = {
      {"one album listed twice", {{"D1", "dup"}, {"D1", "dup"}}},
      {"names that trim to one folder", {{"D1", "dup"}, {"D2", " dup "}}},
  };
  sim::Fault slow;  // so that both albums' photos are on their way together
  slow.stall_ms = 200;
  service_.set_fault("/photo/10001/", slow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "10001");
    rows_.clear();
    for (const auto& [id, name] : c.albums) {
      add_album(id, name, {photo("a", "P1", 1), photo("b", "P2", 2), photo("a", "P3", 3)});
    }
    service_.clear_requests();
    observer_ = RecordingObserver();
    const AccountOutcome outcome = run_all();
    EXPECT_EQ(complaints(outcome), "");
    EXPECT_EQ(outcome.photos.saved, 3);
    EXPECT_EQ(outcome.photos.present, 3);
    for (const auto& [target, count] : request_counts()) EXPECT_EQ(count, 1) << target;
    const fs::path folder = dir_.path() / "10001" / "dup";
    std::vector<std::string> bodies;
    for (const auto& [name, bytes] : photo_tree(folder)) bodies.push_back(bytes);
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> expected = {served(kScenery, 1), served(kScenery, 2),
                                         served(kScenery, 3)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
    EXPECT_EQ(read_file_bytes(folder / "a.jpg"), served(kScenery, 1));
  }
  service_.clear_faults();
}

// However the archive was lost, damaged or defeated, a later run finds every photo
// under its deterministic name and fetches nothing; whatever was wrong is said.
TEST_F(ServedAlbums, ReRunsFindTheirPhotosWhateverBecameOfTheArchive) {
  const fs::path account = dir_.path() / "10001";
  const std::string huge_id(25u << 20, 'x');
  const struct {
    const char* what;
    std::function<void()> albums;  // none: one scenery album
    std::function<void(const fs::path& archive)> damage;
    std::string warning;  // a part of the second run's warning; "" for none
  } cases[] = {
      {"archive deleted", {}, [](const fs::path& a) { fs::remove(a); }, ""},
      {"archive turned into a folder",
       {},
       [](const fs::path& a) {
         fs::remove(a);
         fs::create_directory(a);
       },
       "not a plain file"},
      {"archive grown past 100 MB",
       {},
       [](const fs::path& a) { fs::resize_file(a, 100u << 20); },
       "over 8 MiB"},
      {"archive truncated",
       {},
       [](const fs::path& a) { fs::resize_file(a, fs::file_size(a) / 2 + 1); },
       "damaged line"},
      {"archive filled with garbage",
       {},
       [](const fs::path& a) { write_file_bytes(a, std::string("\x01\x02\t\xff\n%%\tzz\nx", 12)); },
       "damaged line"},
      {"an album named like the archive beside one with an empty name",
       [this] {
         add_album("E1", "", {photo("a", "P1", 1), photo("a", "P2", 2)});
         add_album("E2", kArchiveFileName, {photo("c", "P3", 3)});
         add_album("E3", kLockFileName, {photo("d", "P4", 4)});
       },
       {},
       ""},
      {"photo IDs of 25 MiB",
       [&] {
         add_album("L1", "long",
                   {photo("a", huge_id + "1", 1), photo("a", huge_id + "2", 2),
                    photo("a", huge_id + "3", 3)});
       },
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(account);
    rows_.clear();
    if (c.albums) {
      c.albums();
    } else {
      add_album("S1", "scenery",
                {photo("湖边", "P1", 1), photo("山顶", "P2", 2), photo("湖边", "P3", 3),
                 photo("湖边", "P4", 4), photo("晚霞", "P5", 5)});
    }
    int total = 0;
    for (const auto& row : rows_) total += static_cast<int>(lists_[row.album_id].size());
    observer_ = RecordingObserver();
    const AccountOutcome first = run_all();
    ASSERT_EQ(complaints(first), "");
    ASSERT_EQ(first.photos.saved, total);
    const auto files = photo_tree(account);
    EXPECT_EQ(files.size(), static_cast<std::size_t>(total));
    for (int again = 0; again < 2; ++again) {
      if (c.damage && again == 0) c.damage(account / "scenery" / kArchiveFileName);
      service_.clear_requests();
      observer_ = RecordingObserver();
      const AccountOutcome later = run_all();
      EXPECT_EQ(complaints(later), "");
      EXPECT_EQ(later.photos.present, total);
      EXPECT_TRUE(photo_requests().empty());
      EXPECT_EQ(photo_tree(account), files);
      const auto warning =
          std::find_if(observer_.events.begin(), observer_.events.end(),
                       [](const std::string& e) { return e.rfind("warning", 0) == 0; });
      if (again == 0 && !c.warning.empty()) {
        ASSERT_NE(warning, observer_.events.end());
        EXPECT_NE(warning->find(c.warning), std::string::npos) << *warning;
      } else if (!c.damage || c.warning.empty()) {
        EXPECT_EQ(warning, observer_.events.end()) << *warning;
      }
    }
  }
}

// Photos of one name whose list comes in another order, the archive gone: a file
// counts as present only for the photo it was saved for (its key attribute); where
// nothing tells (attributes gone too) the photos are fetched again under new names,
// never taken for one another, and the old files stay.
TEST_F(ServedAlbums, SameNamedPhotosListedInAnotherOrderAreNeverTakenForOneAnother) {
  const struct {
    const char* what;
    bool strip_keys;
    int present;
  } cases[] = {{"key attributes kept", false, 3}, {"key attributes gone", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "10001");
    rows_.clear();
    std::vector<PhotoEntry> photos = {photo("p", "P1", 1), photo("p", "P2", 2),
                                      photo("p", "P3", 3)};
    add_album("N1", "named", photos);
    ASSERT_EQ(run_all().photos.saved, 3);
    const fs::path folder = dir_.path() / "10001" / "named";
    fs::remove(folder / kArchiveFileName);
    if (c.strip_keys) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        ::removexattr(entry.path().c_str(), kPhotoKeyAttribute);
      }
    }
    std::reverse(photos.begin(), photos.end());
    lists_["N1"] = photos;
    observer_ = RecordingObserver();
    const AccountOutcome again = run_all();
    EXPECT_EQ(complaints(again), "");
    EXPECT_EQ(again.photos.present, c.present);
    EXPECT_EQ(again.photos.saved, 3 - c.present);
    // Each photo's reported file holds its own bytes.
    std::map<std::string, int> by_file;  // file -> photo number
    for (const std::string& e : observer_.events) {
      const auto at = e.find("10001/named/");
      if (at == std::string::npos) continue;
      by_file[e.substr(at)] = 0;
    }
    ASSERT_EQ(by_file.size(), 3u);
    std::vector<std::string> bodies;
    for (const auto& [file, unused] : by_file)
      bodies.push_back(read_file_bytes(dir_.path() / file));
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> expected = {served(kScenery, 1), served(kScenery, 2),
                                         served(kScenery, 3)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
    EXPECT_EQ(photo_tree(folder).size(), c.strip_keys ? 6u : 3u);
  }
}

// A numbered name is made from its photo's key, not from the photo's place among
// those that share its base name: a later list without one of them (its file deleted
// and the archive gone) finds every other photo under the name it was saved with, and
// fetches nothing. The same holds for the last-resort name of a photo with neither a
// usable name nor an ID.
TEST_F(ServedAlbums, APhotoKeepsItsNumberedNameWhenAnotherLeavesTheList) {
  const struct {
    const char* what;
    std::vector<PhotoEntry> photos;
    std::size_t dropped;  // the photo the later list leaves out
  } cases[] = {
      {"three photos of one name, the second left out",
       {photo("a", "P1", 1), photo("a", "P2", 2), photo("a", "P3", 3)},
       1},
      {"three photos named \"..\" without an ID, the first left out",
       {photo("..", "", 1), photo("..", "", 2), photo("..", "", 3)},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_.path() / "10001" / "numbered";
    fs::remove_all(dir_.path() / "10001");
    rows_.clear();
    add_album("U1", "numbered", c.photos);
    ASSERT_EQ(run_all().photos.saved, 3);
    // The photo files by their own names, each with its bytes.
    const auto saved = [&] {
      std::map<std::string, std::string> files;
      for (const std::string& name : all_names(folder)) {
        if (name.front() != '.') files[name] = read_file_bytes(folder / name);
      }
      return files;
    };
    // The left-out photo's file (known by its bytes) and the archive go.
    const std::string dropped = served(kScenery, c.photos[c.dropped].ordinal);
    std::map<std::string, std::string> files = saved();
    ASSERT_EQ(files.size(), 3u);
    for (auto file = files.begin(); file != files.end(); ++file) {
      if (file->second != dropped) continue;
      fs::remove(folder / file->first);
      files.erase(file);
      break;
    }
    ASSERT_EQ(files.size(), 2u);
    fs::remove(folder / kArchiveFileName);
    std::vector<PhotoEntry> listed = c.photos;
    listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(c.dropped));
    lists_["U1"] = listed;
    service_.clear_requests();
    observer_ = RecordingObserver();
    const AccountOutcome again = run_all();
    EXPECT_EQ(complaints(again), "");
    EXPECT_EQ(again.photos.present, 2);
    EXPECT_EQ(photo_requests(), std::vector<std::string>{});
    EXPECT_EQ(saved(), files);
  }
}

// The archive knows each photo's length: a file it records as the run's own that has
// another length (cut short, grown) is fetched again and replaced; a line of the older
// form, without a length, still counts.
TEST_F(ServedAlbums, ARecordedPhotoOfAnotherLengthIsFetchedAgainAndReplaced) {
  const struct {
    const char* what;
    std::function<void(const fs::path& photo)> damage;
    bool fetched;
  } cases[] = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, true},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, true},
      {"grown", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 1); }, true},
      {"left whole, archive line without a length",
       [](const fs::path& p) {
         write_file_bytes(p.parent_path() / kArchiveFileName, "P1\ta.jpg\n");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "10001");
    rows_.clear();
    add_album("L1", "lengths", {photo("a", "P1", 1)});
    ASSERT_EQ(run_all().photos.saved, 1);
    const fs::path file = dir_.path() / "10001" / "lengths" / "a.jpg";
    c.damage(file);
    service_.clear_requests();
    const AccountOutcome again = run_all();
    EXPECT_EQ(complaints(again), "");
    EXPECT_EQ(again.photos.saved, c.fetched ? 1 : 0);
    EXPECT_EQ(photo_requests().size(), c.fetched ? 1u : 0u);
    EXPECT_EQ(read_file_bytes(file), served(kScenery, 1));
    EXPECT_EQ(photo_tree(dir_.path() / "10001" / "lengths").size(), 1u);
  }
}

// Photos that share an ID are kept apart: one that failed is fetched by the next run,
// not taken for present under its twin's file.
TEST_F(ServedAlbums, PhotosThatShareAnIdStayDistinct) {
  const struct {
    const char* what;
    std::string second_name;
    std::string third_id;  // a third photo's ID, "" for none
  } cases[] = {{"different names", "b", ""},
               {"the same name", "a", ""},
               {"and a third whose ID reads like the second's key", "b", "SAME#2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "10001");
    rows_.clear();
    std::vector<PhotoEntry> photos = {photo("a", "SAME", 1), photo(c.second_name, "SAME", 2)};
    if (!c.third_id.empty()) photos.push_back(photo("c", c.third_id, 3));
    add_album("T1", "twins", photos);
    sim::Fault missing;
    missing.status = 404;
    service_.set_fault("/photo/10001/V13Rf0a12bcD/2.jpg", missing);
    const AccountOutcome first = run_all();
    const int others = c.third_id.empty() ? 0 : 1;
    EXPECT_EQ(first.photos.saved, 1 + others);
    EXPECT_EQ(first.photos.failed, 1);
    service_.clear_faults();
    service_.clear_requests();
    const AccountOutcome second = run_all();
    EXPECT_EQ(complaints(second), "");
    EXPECT_EQ(second.photos.present, 1 + others);
    EXPECT_EQ(second.photos.saved, 1);
    EXPECT_EQ(photo_requests(), std::vector<std::string>{"/photo/10001/V13Rf0a12bcD/2.jpg"});
    std::vector<std::string> bodies;
    for (const auto& [name, bytes] : photo_tree(dir_.path() / "10001" / "twins")) {
      bodies.push_back(bytes);
    }
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> expected = {served(kScenery, 1), served(kScenery, 2)};
    if (others > 0) expected.push_back(served(kScenery, 3));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
  }
}

// The archive is written only once the photo's file is in place: a finished photo that
// cannot be moved into place (its .part file vanished) leaves no entry, and the next run
// fetches it.
TEST_F(ServedAlbums, APhotoThatCannotBeMovedIntoPlaceLeavesNoArchiveEntry) {
  add_album("M1", "moved", {photo("a", "P1", 1)});
  const fs::path folder = dir_.path() / "10001" / "moved";
  bool removed = false;
  observer_.on_received = [&] {
    if (removed) return;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".part") removed = fs::remove(entry.path());
    }
  };
  const AccountOutcome first = run_all();
  ASSERT_TRUE(removed);
  EXPECT_EQ(first.photos.failed, 1);
  EXPECT_FALSE(fs::exists(folder / "a.jpg"));
  EXPECT_EQ(PhotoArchive::load(folder).file_for("P1"), std::nullopt);

  observer_.on_received = nullptr;
  service_.clear_requests();
  const AccountOutcome second = run_all();
  EXPECT_EQ(second.photos.saved, 1);
  EXPECT_EQ(photo_requests().size(), 1u);
  EXPECT_EQ(PhotoArchive::load(folder).file_for("P1"), "a.jpg");
}

// While the first album's photo crawls, photo lists are read ahead for at most `jobs`
// albums: list i never starts before album i - jobs was announced.
TEST_F(ServedAlbums, PhotoListsAreReadAheadForAtMostJobsAlbums) {
  constexpr int kAlbums = 12;
  constexpr int kJobs = 2;
  for (int i = 0; i < kAlbums; ++i) {
    PhotoEntry entry = photo("a", "P" + std::to_string(i), 1 + i % 5);
    if (i == 0) entry.url += "?qqsim_stall=400";
    add_album("A" + std::to_string(i), "a" + std::to_string(i), {entry});
  }
  std::atomic<int> announced{0};
  std::mutex mutex;
  int worst = -kAlbums;  // the most any list ran ahead of the albums announced
  const auto list = catalogue_.photos;
  catalogue_.photos = [&](const std::string& id) {
    {
      std::lock_guard lock(mutex);
      worst = std::max(worst, std::stoi(id.substr(1)) - announced.load());
    }
    return list(id);
  };
  observer_.on_started = [&](const std::string&) { ++announced; };
  const AccountOutcome outcome = run_all(kJobs);
  EXPECT_EQ(complaints(outcome), "");
  EXPECT_EQ(outcome.photos.saved, kAlbums);
  EXPECT_LE(worst, kJobs);
  EXPECT_GE(worst, kJobs - 1);  // it does read ahead
}

// Run by TheRunOpensItsConvertersFirst in a fresh process, where no conversion has
// loaded anything yet: the album list comes while the process has no descriptor free
// (as when transfers hold them all), and its names still convert, because the run
// opened its converters before anything else.
TEST(AccountConverters, DISABLED_InAFreshProcess) {
  ASSERT_NE(std::getenv("QQALBUM_FRESH_PROCESS"), nullptr);
  std::string name;
  bool starved = false;
  AccountCatalogue catalogue;
  catalogue.albums = [&] {
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    starved = errno == EMFILE;
    name = gbk_to_utf8("\xB7\xE7\xBE\xB0");  // 风景, as a list reply names it
    for (const int fd : taken) ::close(fd);
    return std::optional<std::vector<AlbumRow>>(std::vector<AlbumRow>{});
  };
  catalogue.photos = [](const std::string&) { return PhotoList{}; };
  TempDir output;
  AccountSettings settings;
  settings.qq = "10001";
  settings.all = true;
  settings.output_dir = output.path().string();
  RecordingObserver observer;
  run_account_download(settings, catalogue, observer);
  ASSERT_TRUE(starved);
  EXPECT_EQ(name, "\xE9\xA3\x8E\xE6\x99\xAF");
}

TEST(AccountConverters, TheRunOpensItsConvertersFirst) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kNeedsDescriptorsOfItsOwn;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing::lower_descriptor_limit(256);
    ::setenv("QQALBUM_FRESH_PROCESS", "1", 1);
    const char* argv[] = {"download_tests", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=AccountConverters.DISABLED_InAFreshProcess", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qqalbum
