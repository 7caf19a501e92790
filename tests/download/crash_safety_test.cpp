// What a crash or a kill leaves behind: for every point of a download's file
// operations, the state a crash there can leave (unflushed bytes lost, unflushed moves
// undone) is built and downloaded again; every photo must end as the service sent it,
// and none may count as present while wrong. A process killed during a body leaves a
// .part that the next run continues; one left while its photo waited to land leaves a
// whole .part whose last byte alone the next run asks for.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "download/account_download.h"
#include "download/file_fetcher.h"
#include "download/photo_archive.h"
#include "download/photo_landing.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/recording_file_system.h"
#include "tests/support/temp_dir.h"
#include "tools/album_service/album_service.h"

namespace qqalbum {
namespace {

namespace fs = std::filesystem;
using testing::CrashLoss;
using testing::read_file_bytes;
using testing::RecordingFileSystem;
using testing::TempDir;

// Every photo end of a run by photo ID.
class EndsById final : public AccountObserver {
 public:
  void album_skipped(const std::string&, const std::string&, const std::string&) override {}
  void album_failed(const std::string&, const std::string&, const std::string& why, FailureKind,
                    long) override {
    failures.push_back(why);
  }
  int album_started(const std::string&, const std::string&, const std::string&, int) override {
    return 0;
  }
  void photo(int, const PhotoEnd& end) override { ends[end.id] = end; }
  void album_finished(int) override {}
  void album_warning(int, const std::string& text) override { warnings.push_back(text); }
  void received(int, std::int64_t) override {
    if (on_received) on_received();
  }

  std::map<std::string, PhotoEnd> ends;
  std::vector<std::string> failures;
  std::vector<std::string> warnings;
  std::function<void()> on_received;
};

// Copies every file under `from` to `to` as it stands now, skipping what vanishes
// meanwhile: what a killed process leaves on the disk.
void copy_as_killed(const fs::path& from, const fs::path& to) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(from, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory(error)) {
      fs::create_directories(target, error);
    } else {
      fs::copy_file(it->path(), target, error);
    }
    error.clear();
  }
}

// One album "crash" of a large photo first and three small ones, served by the local
// album service.
class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.set_keep_alive(true);
    ASSERT_TRUE(service_.start());
    const std::string base = "http://" + service_.host_port();
    paths_ = {"/blob/300000.jpg", "/photo/10001/V13Rf0a12bcD/1.jpg",
              "/photo/10001/V13Rf0a12bcD/2.jpg", "/photo/10001/V13Rf0a12bcD/3.jpg"};
    std::vector<PhotoEntry> photos;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      photos.push_back({"p" + std::to_string(i), base + paths_[i], "P" + std::to_string(i),
                        static_cast<int>(i + 1)});
    }
    catalogue_.albums = [] {
      return std::optional<std::vector<AlbumRow>>(
          std::vector<AlbumRow>{{"crash", "", "4", "C1", "", AlbumPrivacy::public_album}});
    };
    catalogue_.photos = [photos](const std::string&) {
      return PhotoList{PhotoListStatus::ok, photos};
    };
  }

  AccountOutcome run(const fs::path& output, EndsById& observer, FileSystem* fs = nullptr) {
    AccountSettings s;
    s.qq = "10001";
    s.all = true;
    s.output_dir = output.string();
    s.transfer.jobs = 1;  // the large photo alone on its way when it is cut
    s.transfer.file_system = fs;
    return run_account_download(s, catalogue_, observer);
  }

  // Every photo of the album ended saved or present with the bytes the service sends;
  // "" when so, else what is wrong.
  std::string wrong_photos(const fs::path& output, const EndsById& observer) const {
    std::string out;
    for (const std::string& why : observer.failures) out += "album failed: " + why + "\n";
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      const std::string id = "P" + std::to_string(i);
      const auto end = observer.ends.find(id);
      if (end == observer.ends.end()) {
        out += id + " not reported\n";
      } else if (end->second.status == PhotoStatus::failed) {
        out += id + " failed: " + end->second.reason + "\n";
      } else if (read_file_bytes(output / end->second.file) != service_.expected_body(paths_[i])) {
        out += id + (end->second.status == PhotoStatus::present ? " present" : " saved") +
               " with other bytes than the service's\n";
      }
    }
    return out;
  }

  // What a process killed while the large photo's first bytes are on the disk leaves,
  // in `into`.
  void kill_during_the_large_photo(const fs::path& into) {
    TempDir scratch;
    EndsById observer;
    bool copied = false;
    observer.on_received = [&] {
      if (copied) return;
      for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
        if (entry.path().extension() == ".part" && entry.file_size() > 0) {
          copy_as_killed(scratch.path(), into);
          copied = true;
          return;
        }
      }
    };
    run(scratch.path(), observer);
    ASSERT_TRUE(copied);
  }

  // The photo requests since the last clear that asked for `path`.
  std::vector<sim::RecordedRequest> requests_for(const std::string& path) const {
    std::vector<sim::RecordedRequest> out;
    for (const auto& r : service_.requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }

  sim::AlbumService service_;
  AccountCatalogue catalogue_;
  std::vector<std::string> paths_;
};

bool has_header(const sim::RecordedRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return true;
  }
  return false;
}

// A process killed once the large photo's first bytes reached the disk (no orderly
// end writes anything) leaves a .part with what proves it: the next run asks for the
// rest with Range and If-Range, and the photo ends exact.
TEST_F(CrashSafety, AKilledRunLeavesAPartTheNextRunContinues) {
  TempDir killed;
  kill_during_the_large_photo(killed.path());
  service_.clear_requests();
  EndsById observer;
  run(killed.path(), observer);
  EXPECT_EQ(wrong_photos(killed.path(), observer), "");
  const auto requests = requests_for(paths_[0]);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(has_header(requests[0], "Range")) << requests[0].head;
  EXPECT_TRUE(has_header(requests[0], "If-Range")) << requests[0].head;
}

// The real file system that, at the first flush of finished files on the landing
// thread, copies the run's tree to `into` as it stands: a run stopped (or killed) while
// the first photo waits to land leaves it so, a whole .part.
class CopyAtFirstLanding final : public testing::ForwardingFileSystem {
 public:
  CopyAtFirstLanding(fs::path from, fs::path into)
      : from_(std::move(from)), into_(std::move(into)) {}

  int flush(int fd) override {
    copy_once();
    return real().flush(fd);
  }
  int flush_file_system(const fs::path& folder) override {
    copy_once();
    return real().flush_file_system(folder);
  }
  bool copied() const { return copied_; }

 private:
  void copy_once() {
    std::lock_guard lock(mutex_);
    if (copied_) return;
    copy_as_killed(from_, into_);
    copied_ = true;
  }

  const fs::path from_;
  const fs::path into_;
  std::mutex mutex_;
  bool copied_ = false;
};

// A finished photo that a run left before it landed (taken back by a stop, or a kill)
// is a whole .part with what proves it: the next run asks for its last byte alone,
// with If-Range, and the photo ends exact.
TEST_F(CrashSafety, APhotoLeftBeforeItLandedCostsTheNextRunOneByte) {
  TempDir scratch;
  TempDir left;
  CopyAtFirstLanding disk(scratch.path(), left.path());
  EndsById first;
  run(scratch.path(), first, &disk);
  ASSERT_TRUE(disk.copied());
  service_.clear_requests();
  EndsById observer;
  run(left.path(), observer);
  EXPECT_EQ(wrong_photos(left.path(), observer), "");
  const auto requests = requests_for(paths_[0]);
  ASSERT_EQ(requests.size(), 1u);
  std::string range;
  for (const auto& [key, value] : requests[0].headers) {
    if (key == "Range") range = value;
  }
  const std::size_t size = service_.expected_body(paths_[0]).size();
  EXPECT_EQ(range, "bytes=" + std::to_string(size - 1) + "-") << requests[0].head;
  EXPECT_TRUE(has_header(requests[0], "If-Range")) << requests[0].head;
}

// For every point of a run that continues a killed one, and whatever a crash there
// loses of what was not flushed, the next run ends with every photo exact.
TEST_F(CrashSafety, EveryCrashPointOfARunEndsWithEveryPhotoExact) {
  TempDir start;
  kill_during_the_large_photo(start.path());
  RecordingFileSystem recorder(start.path());
  EndsById first;
  run(start.path(), first, &recorder);
  ASSERT_EQ(wrong_photos(start.path(), first), "");
  ASSERT_GT(recorder.operations(), 0u);
  const std::vector<std::string> record = recorder.describe();
  const CrashLoss losses[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (std::size_t point = 0; point <= record.size(); ++point) {
    for (const CrashLoss loss : losses) {
      TempDir crashed;
      recorder.build_crash_state(point, loss, crashed.path());
      // A final name holds the whole photo or nothing, before any run looks at it.
      std::string wrong;
      for (std::size_t i = 0; i < paths_.size(); ++i) {
        const fs::path file = crashed.path() / first.ends["P" + std::to_string(i)].file;
        if (fs::exists(file) && read_file_bytes(file) != service_.expected_body(paths_[i])) {
          wrong += file.filename().string() + " holds other bytes than the photo\n";
        }
      }
      EndsById observer;
      run(crashed.path(), observer);
      wrong += wrong_photos(crashed.path(), observer);
      if (!wrong.empty()) {
        std::string done;
        for (std::size_t i = 0; i < point; ++i) done += "  " + record[i] + "\n";
        ADD_FAILURE() << "crash after " << point << " operations, names "
                      << (loss.names_lost ? "lost" : "kept") << ", bytes "
                      << (loss.bytes_lost ? "lost" : "kept") << ":\n"
                      << wrong << "operations done:\n"
                      << done;
        return;
      }
    }
  }
}

// The real file system, except that no folder can be flushed (an I/O error).
class FolderFlushFails final : public testing::ForwardingFileSystem {
 public:
  int flush_folder(const fs::path&) override {
    ++folder_flushes;
    errno = EIO;
    return -1;
  }

  int folder_flushes = 0;
};

// A folder whose flush fails after the moves: each photo stays saved, the run says why
// once, and no archive line names a file whose move may not be on the disk, so the next
// run goes by the files themselves (their key attributes) and finds every photo.
TEST_F(CrashSafety, AFolderThatCannotBeFlushedGetsNoArchiveLines) {
  TempDir output;
  FolderFlushFails failing;
  EndsById first;
  run(output.path(), first, &failing);
  EXPECT_EQ(wrong_photos(output.path(), first), "");
  EXPECT_GT(failing.folder_flushes, 0);
  for (const auto& [id, end] : first.ends) {
    SCOPED_TRACE(id);
    EXPECT_EQ(end.status, PhotoStatus::saved);
    EXPECT_EQ(end.reason, "saved; the folder cannot be flushed: Input/output error");
  }
  EXPECT_EQ(first.warnings,
            std::vector<std::string>{"the folder cannot be flushed: Input/output error"});
  const fs::path album = output.path() / fs::path(first.ends["P0"].file).parent_path();
  const fs::path archive = album / kArchiveFileName;
  EXPECT_TRUE(!fs::exists(archive) || fs::file_size(archive) == 0);

  service_.clear_requests();
  EndsById second;
  run(output.path(), second);
  EXPECT_EQ(wrong_photos(output.path(), second), "");
  for (const auto& [id, end] : second.ends) {
    EXPECT_EQ(end.status, PhotoStatus::present) << id;
  }
  for (const std::string& path : paths_) EXPECT_TRUE(requests_for(path).empty()) << path;
}

// The window's fetcher: a crash at any point of a fetch leaves the photo's name either
// free or holding exactly the photo.
TEST_F(CrashSafety, EveryCrashPointOfTheWindowsFetchLeavesTheNameWholeOrFree) {
  TempDir folder;
  RecordingFileSystem recorder(folder.path());
  const std::string url = "http://" + service_.host_port() + paths_[0];
  {
    FetchSession session(recorder);
    ASSERT_EQ(download_file(session, url, (folder.path() / "p.jpg").string()), 0);
  }
  const std::string expected = service_.expected_body(paths_[0]);
  const std::vector<std::string> record = recorder.describe();
  const CrashLoss losses[] = {{false, true}, {true, true}, {false, false}};
  for (std::size_t point = 0; point <= record.size(); ++point) {
    for (const CrashLoss loss : losses) {
      TempDir crashed;
      recorder.build_crash_state(point, loss, crashed.path());
      const fs::path photo = crashed.path() / "p.jpg";
      if (fs::exists(photo) && read_file_bytes(photo) != expected) {
        std::string done;
        for (std::size_t i = 0; i < point; ++i) done += "  " + record[i] + "\n";
        ADD_FAILURE() << "crash after " << point << " operations (names "
                      << (loss.names_lost ? "lost" : "kept") << ") leaves " << fs::file_size(photo)
                      << " bytes at the photo's name; operations:\n"
                      << done;
        return;
      }
    }
  }
}

// A batch of finished files in one folder, landed together (their bytes flushed in one
// go, or each on its own when the flush of their file system fails): a crash at any
// point leaves each final name whole or free.
class LandingCrashSafety : public ::testing::TestWithParam<int> {};

TEST_P(LandingCrashSafety, EveryCrashPointOfABatchLeavesEachNameWholeOrFree) {
  TempDir root;
  const fs::path album = root.path() / "album";
  fs::create_directories(album);
  RecordingFileSystem recorder(root.path());
  recorder.fail_file_system_flushes(GetParam());
  std::vector<Landing> landings;
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; ++i) {
    const std::string body(1000 + i, static_cast<char>('a' + i));
    const fs::path part = album / ("p" + std::to_string(i) + ".jpg.part");
    const int fd = recorder.open(part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(recorder, fd, body.data(), body.size()));
    recorder.close(fd);
    Landing l;
    l.part = part;
    l.folder = album;
    l.file_name = "p" + std::to_string(i) + ".jpg";
    l.key = "k" + std::to_string(i);
    l.bytes = static_cast<std::int64_t>(body.size());
    landings.push_back(std::move(l));
    bodies.push_back(body);
  }
  {
    // The worker lands a file of another folder first and waits after it until every
    // file of the album is handed over, so that they land in one batch.
    std::promise<void> handed;
    std::shared_future<void> all_handed = handed.get_future().share();
    LandingWorker worker(recorder, [all_handed] { all_handed.wait(); });
    Landing gate;
    gate.part = root.path() / "elsewhere" / "missing.part";
    gate.folder = root.path() / "elsewhere";
    gate.file_name = "missing.jpg";
    worker.add(std::move(gate));
    for (Landing& l : landings) worker.add(l);
    handed.set_value();
    worker.wait_idle();
    for (const LandingEnd& end : worker.take()) {
      if (end.landing.folder == album) {
        EXPECT_EQ(end.reason, "") << end.landing.file_name;
      }
    }
  }
  const std::vector<std::string> record = recorder.describe();
  const CrashLoss losses[] = {{false, true}, {true, true}};
  for (std::size_t point = 0; point <= record.size(); ++point) {
    for (const CrashLoss loss : losses) {
      TempDir crashed;
      recorder.build_crash_state(point, loss, crashed.path());
      for (std::size_t i = 0; i < landings.size(); ++i) {
        const fs::path photo = crashed.path() / "album" / landings[i].file_name;
        if (fs::exists(photo) && read_file_bytes(photo) != bodies[i]) {
          std::string done;
          for (std::size_t j = 0; j < point; ++j) done += "  " + record[j] + "\n";
          ADD_FAILURE() << "crash after " << point << " operations (names "
                        << (loss.names_lost ? "lost" : "kept") << ") leaves "
                        << fs::file_size(photo) << " bytes at " << landings[i].file_name
                        << "; operations:\n"
                        << done;
          return;
        }
      }
    }
  }
}

// 0: the file system flush works; ENOSYS: it cannot report a lost write (Linux before
// 5.8); EIO: a write of some file of the file system was lost.
INSTANTIATE_TEST_SUITE_P(FileSystemFlush, LandingCrashSafety, ::testing::Values(0, ENOSYS, EIO));

}  // namespace
}  // namespace qqalbum
