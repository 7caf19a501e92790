// The account download against the local album service and against a fake catalogue:
// the tree it writes next to the window's, a file that stands at a photo's name before
// or while the photo is fetched, the order of one job, what ends a run before anything
// is written, protected and unlisted albums, and an interruption during a photo list.

#include "download/account_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "download/album_download.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using sim::AlbumService;
using testing::read_file_bytes;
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
  void album_failed(const std::string& id, const std::string&, const std::string& reason) override {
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
  void album_finished(int album) override { events.push_back("finished " + std::to_string(album)); }

  std::vector<std::string> events;
  std::function<void(const std::string& folder)> on_started;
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

bool folder_is_empty(const fs::path& folder) {
  return fs::directory_iterator(folder) == fs::directory_iterator();
}

// The window's engine, with nothing to show and nothing to stop it.
class QuietUi final : public DownloadUi {
 public:
  void set_status_text(const std::string&) override {}
  void set_running(bool) override {}
  void show_message_box(const std::string&, const std::string&) override {}
  void dispatch_pending_events() override {}
  bool stop_requested() const override { return false; }
  void set_stop_requested(bool) override {}
};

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

TEST_F(AccountDownload, AFileAlreadyAtAPhotosNameIsNeverReplaced) {
  const fs::path family = dir_.path() / "10001" / "家人";
  fs::create_directories(family);
  ASSERT_TRUE(write_file_bytes(family / "全家福.jpg", "mine"));
  const AccountOutcome outcome = run(settings(sim::kSampleQq, {kFamily}));
  EXPECT_EQ(complaints(outcome), "");
  EXPECT_EQ(read_file_bytes(family / "全家福.jpg"), "mine");
  const auto files = photo_tree(family);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(std::count(files.begin(), files.end(),
                       std::pair<std::string, std::string>("全家福.jpg", served(kFamily, 1))),
            1);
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
  s.jobs = 1;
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
    return run_account_download(s, catalogue_, observer_, keep_going);
  }

  AccountCatalogue catalogue_;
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

}  // namespace
}  // namespace qqalbum
