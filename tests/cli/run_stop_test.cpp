// A download stopped in every phase of its run, as Ctrl-C stops qqalbum-cli: the album
// list on its way, a photo list being read, photos in flight, landings queued on a slow
// disk, every transfer ended while the disk still lands them, an album being named in
// a storm of failing photos. Each ends clean: the run's report hears of no photo of an
// album it was never told of, the outcome says interrupted (exit 130), the summary is
// written, and a slow disk holds the stop for one landing batch at most.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/exit_status.h"
#include "cli/run_report.h"
#include "download/account_download.h"
#include "download/photo_archive.h"
#include "download/photo_landing.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/held_flushes.h"
#include "tests/support/raw_listener.h"
#include "tests/support/temp_dir.h"

namespace qqalbum::cli {
namespace {

namespace fs = std::filesystem;
using testing::RawListener;
using testing::TempDir;

// The run's report, with what a front end relies on checked on the way: every photo,
// warning and finish names an album it was told of, each photo once at most per album's
// total. What broke is kept in `wrong` instead of reaching the report.
class CheckedReport final : public AccountObserver {
 public:
  explicit CheckedReport(RunReport& report) : report_(report) {}

  void album_skipped(const std::string& id, const std::string& name,
                     const std::string& reason) override {
    report_.album_skipped(id, name, reason);
  }
  void album_failed(const std::string& id, const std::string& name, const std::string& reason,
                    FailureKind kind, long status) override {
    report_.album_failed(id, name, reason, kind, status);
  }
  int album_started(const std::string& id, const std::string& name, const std::string& folder,
                    int total) override {
    totals_.push_back(total);
    ended_.push_back(0);
    return report_.album_started(id, name, folder, total);
  }
  void photo(int album, const PhotoEnd& end) override {
    if (!known(album, "photo")) return;
    if (++ended_[static_cast<std::size_t>(album)] > totals_[static_cast<std::size_t>(album)]) {
      wrong += "more photos than album " + std::to_string(album) + " has\n";
    }
    ++photos;
    report_.photo(album, end);
    if (on_photo) on_photo();
  }
  void received(int album, std::int64_t bytes) override {
    if (!known(album, "bytes")) return;
    report_.received(album, bytes);
    if (on_received) on_received();
  }
  void album_warning(int album, const std::string& text) override {
    if (known(album, "warning")) report_.album_warning(album, text);
  }
  void album_finished(int album) override {
    if (known(album, "finish")) report_.album_finished(album);
  }
  void tick() override { report_.tick(); }

  std::string wrong;
  int photos = 0;
  std::function<void()> on_photo;
  std::function<void()> on_received;

 private:
  bool known(int album, const char* what) {
    if (album >= 0 && static_cast<std::size_t>(album) < totals_.size()) return true;
    wrong += std::string(what) + " of album " + std::to_string(album) + ", never started\n";
    return false;
  }

  RunReport& report_;
  std::vector<int> totals_;
  std::vector<int> ended_;
};

// The real file system, which calls `on_archive` with the album folder whenever an
// archive is opened (as each album is prepared, and as its folder is given back).
class ArchiveOpens final : public testing::ForwardingFileSystem {
 public:
  int open(const fs::path& path, int flags, mode_t mode) override {
    if (path.filename() == kArchiveFileName && on_archive) on_archive(path.parent_path());
    return real().open(path, flags, mode);
  }
  std::function<void(const fs::path& folder)> on_archive;
};

// The photos of one album: `count` entries at `url` (a photo each, numbered), or with
// no URL when `url` is empty.
std::vector<PhotoEntry> entries(int count, const std::string& url) {
  std::vector<PhotoEntry> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    out.push_back({"p" + n, url.empty() ? "" : url + "?n=" + n, "id" + n, i});
  }
  return out;
}

// What one stopped run did, as the program would end it.
struct Stopped {
  AccountOutcome outcome;
  std::string out;
  std::string err;
  std::string wrong;  // what the report should never have heard
  int photos_reported = 0;
  int photos_on_disk = 0;  // photos moved into place
};

// One account of fake albums (lists_[i] is album "Ai"), its photos served by a listener,
// run once and stopped where the hooks say.
class StoppedRun {
 public:
  StoppedRun() {
    listener_.set_reply(RawListener::reply("200 OK", "", "\xFF\xD8\xFF photo"));
    catalogue_.albums = [this]() -> std::optional<std::vector<AlbumRow>> {
      if (on_album_list) on_album_list();
      std::vector<AlbumRow> rows;
      for (std::size_t i = 0; i < lists_.size(); ++i) {
        const std::string id = "A" + std::to_string(i);
        rows.push_back(
            {id, "", std::to_string(lists_[i].size()), id, "", AlbumPrivacy::public_album});
      }
      return rows;
    };
    catalogue_.photos = [this](const std::string& id) {
      if (on_photo_list) on_photo_list(id);
      return PhotoList{PhotoListStatus::ok, lists_[std::stoul(id.substr(1))]};
    };
  }

  // Runs every album with `jobs` at once through `fs`, stopped by `going`.
  Stopped run(int jobs, FileSystem* file_system = nullptr) {
    std::ostringstream out;
    std::ostringstream err;
    RunReport report(out, err, OutputMode::plain);
    CheckedReport checked(report);
    checked.on_photo = on_photo;
    checked.on_received = on_received;
    AccountSettings settings;
    settings.qq = "10001";
    settings.all = true;
    settings.output_dir = dir_.path().string();
    settings.transfer.jobs = jobs;
    settings.transfer.retries = 0;
    settings.transfer.file_system = file_system;
    Stopped stopped;
    stopped.outcome = run_account_download(settings, catalogue_, checked, [this] {
      return going_.load() && (!keep_going || keep_going());
    });
    RunSummary summary;
    summary.albums = stopped.outcome.albums;
    summary.photos = stopped.outcome.photos;
    summary.interrupted = stopped.outcome.interrupted;
    summary.exit_status = exit_status(stopped.outcome);
    report.summary(summary);
    stopped.out = out.str();
    stopped.err = err.str();
    stopped.wrong = checked.wrong;
    stopped.photos_reported = checked.photos;
    if (fs::exists(dir_.path() / "10001")) {
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "10001")) {
        if (entry.path().extension() == ".jpg") ++stopped.photos_on_disk;
      }
    }
    return stopped;
  }

  void stop() { going_ = false; }
  std::string url() const { return listener_.url("/p.jpg"); }

  std::vector<std::vector<PhotoEntry>> lists_;
  std::function<void()> on_album_list;
  std::function<void(const std::string&)> on_photo_list;
  std::function<void()> on_photo;
  std::function<void()> on_received;
  std::function<bool()> keep_going;  // asked after the stop flag
  RawListener listener_;
  AccountCatalogue catalogue_;
  TempDir dir_;
  std::atomic<bool> going_{true};
};

// Ends the way every stopped run must: interrupted, exit 130, the summary written,
// nothing reported of an album the report never heard of.
void expect_clean_end(const Stopped& s) {
  EXPECT_TRUE(s.outcome.interrupted);
  EXPECT_EQ(exit_status(s.outcome), kExitInterrupted);
  EXPECT_EQ(s.wrong, "");
  EXPECT_NE(s.err.find("interrupted"), std::string::npos) << s.err;
  EXPECT_NE(s.out.find(" photos saved, "), std::string::npos) << s.out;
}

TEST(RunStop, EveryPhaseEndsClean) {
  const struct Case {
    const char* what;
    std::function<void(StoppedRun&, ArchiveOpens&)> arrange;
  } cases[] = {
      {"the album list on its way",
       [](StoppedRun& t, ArchiveOpens&) {
         t.lists_ = {entries(3, t.url())};
         t.on_album_list = [&t] { t.stop(); };
       }},
      {"a photo list being read while another album's photos run",
       [](StoppedRun& t, ArchiveOpens&) {
         t.lists_ = {entries(3, t.url()), entries(3, t.url())};
         t.on_photo_list = [&t](const std::string& id) {
           if (id == "A1") t.stop();
         };
       }},
      // Each reply stops short of its length and hangs there.
      {"photos in flight",
       [](StoppedRun& t, ArchiveOpens&) {
         t.lists_ = {entries(6, t.url())};
         t.listener_.set_reply(
             RawListener::reply("200 OK", "Content-Length: 100000\r\n", "\xFF\xD8\xFF part"));
         t.listener_.set_hold_open(true);
         t.on_received = [&t] { t.stop(); };
       }},
      // Albums of photos without a URL fail as they are named, as fast as the run can
      // report them; the stop comes as the second album is prepared, while its photos
      // are taken from its list.
      {"an album being named in a storm of failures",
       [](StoppedRun& t, ArchiveOpens& archives) {
         t.lists_.assign(6, entries(5000, ""));
         archives.on_archive = [&t](const fs::path& folder) {
           if (folder.filename() == "A1") t.stop();
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoppedRun t;
    ArchiveOpens archives;
    c.arrange(t, archives);
    expect_clean_end(t.run(4, &archives));
  }
}

// A slow disk: every flush waits until the test lets it go. A stop while photos wait to
// be moved into place, or once every transfer has ended and only the disk is behind,
// waits for the batch in hand at most; the rest stay .part files for the next run.
TEST(RunStop, ASlowDiskHoldsTheStopForOneLandingBatchAtMost) {
  constexpr int kPhotos = 3 * static_cast<int>(kMaxLandingBatch);
  for (const bool all_ended : {false, true}) {
    SCOPED_TRACE(all_ended ? "every transfer ended" : "landings queued");
    StoppedRun t;
    t.lists_ = {entries(kPhotos, t.url())};
    testing::HeldFlushes disk;
    std::mutex mutex;
    std::condition_variable changed;
    bool ready_to_stop = false;
    const auto signal_ready = [&] {
      std::lock_guard lock(mutex);
      ready_to_stop = true;
      changed.notify_all();
    };
    disk.wake = [&] {
      const int ended = disk.writebacks();
      if (!all_ended && ended == kPhotos / 2) signal_ready();
    };
    // Once every transfer ended, the stop comes after the run asked its keep-going test
    // twice more: the engine's last round, then the wait for the landings.
    int asked_after_the_last = 0;
    t.keep_going = [&] {
      if (all_ended && disk.writebacks() == kPhotos && ++asked_after_the_last == 2) {
        signal_ready();
      }
      return true;
    };
    std::thread stopper([&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return ready_to_stop; });
      t.stop();
      disk.release();
    });
    const Stopped s = t.run(4, &disk);
    stopper.join();
    expect_clean_end(s);
    // No flush went through before the stop: whatever is in place landed after it.
    EXPECT_LE(s.photos_on_disk, static_cast<int>(kMaxLandingBatch));
    EXPECT_EQ(s.photos_on_disk, s.outcome.photos.saved);
  }
}

}  // namespace
}  // namespace qqalbum::cli
