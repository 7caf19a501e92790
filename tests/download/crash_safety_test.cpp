// What a crash or a kill leaves behind: for every point of a download's file
// operations, the state a crash there can leave (unflushed bytes lost or read back as
// zeros, unflushed key attributes lost, unflushed moves undone) is built and downloaded
// again; every photo must end as the service sent it, none may count as present while
// wrong, and no file of the download's own may be left over. A process killed during a
// body leaves a .part that the next run continues from what was flushed of it; one a
// stop took back while it waited to land is kept whole, and the next run asks for its
// last byte alone.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

// The real file system that copies the run's tree to `into` as it stands once a
// validators file first records a durable length: what a process killed right then
// leaves. The body that asked for it waits for the copy, so the photo is still on its
// way when it is made.
class CopyAtFirstDurableLength final : public testing::ForwardingFileSystem {
 public:
  CopyAtFirstDurableLength(fs::path from, fs::path into)
      : from_(std::move(from)), into_(std::move(into)) {}

  int open(const fs::path& path, int flags, mode_t mode) override {
    const int fd = real().open(path, flags, mode);
    std::lock_guard lock(mutex_);
    if (fd >= 0 && path.extension() == ".part" && (flags & O_ACCMODE) == O_WRONLY) {
      parts_[fd] = false;
    }
    return fd;
  }
  // A writeback started mid-body asks for a durable length: the body's next write waits.
  void start_writeback(int fd) override {
    real().start_writeback(fd);
    std::lock_guard lock(mutex_);
    if (parts_.count(fd) > 0) parts_[fd] = true;
  }
  ssize_t write(int fd, const char* data, std::size_t bytes) override {
    {
      std::unique_lock lock(mutex_);
      const auto part = parts_.find(fd);
      if (part != parts_.end() && part->second) {
        // Bounded, so that a durable length never recorded fails the test instead of
        // hanging it.
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return copied_; });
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
  int rename(const fs::path& from, const fs::path& to) override {
    const int result = real().rename(from, to);
    if (result == 0 && to.extension() == ".valid") {
      std::lock_guard lock(mutex_);
      const auto proof = load_part_validators_text(read_file_bytes(to));
      if (!copied_ && proof > 0) {
        copy_as_killed(from_, into_);
        copied_ = true;
        changed_.notify_all();
      }
    }
    return result;
  }
  bool copied() const {
    std::lock_guard lock(mutex_);
    return copied_;
  }

 private:
  // The durable length a validators file's text records; 0 when none.
  static std::int64_t load_part_validators_text(const std::string& text) {
    const std::size_t at = text.find("\ndurable\t");
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + 9);
  }

  const fs::path from_;
  const fs::path into_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, bool> parts_;  // open .part files being written: whether a writeback began
  bool copied_ = false;
};

// One album "crash" of a large photo first (past one step of its durable length) and
// three small ones, served by the local album service.
class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.set_keep_alive(true);
    ASSERT_TRUE(service_.start());
    serve({"/blob/1500000.jpg", "/photo/10001/V13Rf0a12bcD/1.jpg",
           "/photo/10001/V13Rf0a12bcD/2.jpg", "/photo/10001/V13Rf0a12bcD/3.jpg"});
  }

  // The album's photos: the service's `paths`, in order, as P0, P1, ...
  void serve(std::vector<std::string> paths) {
    paths_ = std::move(paths);
    const std::string base = "http://" + service_.host_port();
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

  AccountOutcome run(const fs::path& output, EndsById& observer, FileSystem* fs = nullptr,
                     const std::function<bool()>& keep_going = {}) {
    AccountSettings s;
    s.qq = "10001";
    s.all = true;
    s.output_dir = output.string();
    s.transfer.jobs = 1;  // the large photo alone on its way when it is cut
    s.transfer.file_system = fs;
    return run_account_download(s, catalogue_, observer, keep_going);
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

  // What a process killed once part of the large photo is recorded as on the disk
  // leaves, in `into`: the copy is made as its validators first record a durable length.
  void kill_during_the_large_photo(const fs::path& into) {
    TempDir scratch;
    CopyAtFirstDurableLength disk(scratch.path(), into);
    EndsById observer;
    run(scratch.path(), observer, &disk);
    ASSERT_TRUE(disk.copied());
  }

  // The validators files under `output` whose .part is not there; "" when none.
  static std::string validators_without_part(const fs::path& output) {
    std::set<fs::path> wanted;
    std::vector<fs::path> validators;
    for (const auto& entry : fs::recursive_directory_iterator(output)) {
      if (entry.path().extension() == ".part") wanted.insert(part_validators_path(entry.path()));
      if (entry.path().extension() == ".valid") validators.push_back(entry.path());
    }
    std::string out;
    for (const fs::path& path : validators) {
      if (wanted.count(path) == 0) out += path.filename().string() + " without its .part\n";
    }
    return out;
  }

  // Files under `output` that are neither a photo the run reported nor its archive and
  // lock (a second copy of a photo, a .part of a photo in place); "" when none.
  std::string files_left_over(const fs::path& output, const EndsById& observer) const {
    std::set<fs::path> reported;
    for (const auto& [id, end] : observer.ends) reported.insert(output / end.file);
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(output)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || reported.count(entry.path()) > 0 ||
          name == kArchiveFileName || name == kLockFileName) {
        continue;
      }
      out += name + " left over\n";
    }
    return out;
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

// The value of the request's `name` line; "" when it has none.
std::string header(const sim::RecordedRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "";
}

// A process killed once part of the large photo was flushed (no orderly end writes
// anything) leaves a .part with what proves it: the next run cuts it back to what was
// flushed, asks for the rest with Range and If-Range, and the photo ends exact.
TEST_F(CrashSafety, AKilledRunLeavesAPartTheNextRunContinues) {
  TempDir killed;
  kill_during_the_large_photo(killed.path());
  std::int64_t durable = 0;
  for (const auto& entry : fs::recursive_directory_iterator(killed.path())) {
    if (entry.path().extension() != ".part") continue;
    const auto proof = load_part_validators(entry.path());
    ASSERT_TRUE(proof);
    durable = proof->durable;
  }
  ASSERT_GT(durable, 0);
  service_.clear_requests();
  EndsById observer;
  run(killed.path(), observer);
  EXPECT_EQ(wrong_photos(killed.path(), observer), "");
  const auto requests = requests_for(paths_[0]);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header(requests[0], "Range"), "bytes=" + std::to_string(durable) + "-")
      << requests[0].head;
  EXPECT_TRUE(has_header(requests[0], "If-Range")) << requests[0].head;
}

// The real file system on a disk that falls behind: the first flush of a file (the
// landing thread's, of the first finished photo) waits until the run's own thread
// flushes, as a stopped run does for the photos it took back. The run is to stop once
// that flush waits and every transfer has ended, so the other photos wait to land.
class SlowFirstLanding final : public testing::ForwardingFileSystem {
 public:
  explicit SlowFirstLanding(std::size_t transfers) : transfers_(transfers) {}

  // Asked by the run: true once it is to stop.
  bool stopping() {
    std::lock_guard lock(mutex_);
    return held_ && ended_ >= transfers_;
  }
  // Whether the held flush had to give up waiting for the run's own.
  bool gave_up() {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }

  int open(const fs::path& path, int flags, mode_t mode) override {
    const int fd = real().open(path, flags, mode);
    std::lock_guard lock(mutex_);
    if (fd >= 0 && path.extension() == ".part" && (flags & O_ACCMODE) == O_WRONLY) {
      written_.insert(fd);
    }
    return fd;
  }
  int close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      if (written_.erase(fd) > 0) ++ended_;
    }
    return real().close(fd);
  }
  int flush(int fd) override {
    hold();
    return real().flush(fd);
  }
  int flush_with_attributes(int fd) override {
    hold();
    return real().flush_with_attributes(fd);
  }
  int flush_file_system(const fs::path& folder) override {
    hold();
    return real().flush_file_system(folder);
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == run_thread_) {
      released_ = true;
      changed_.notify_all();
      return;
    }
    if (held_) return;
    held_ = true;
    // Bounded, so that a run that flushes nothing of its own fails the test instead of
    // hanging it.
    gave_up_ = !changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
  }

  const std::thread::id run_thread_ = std::this_thread::get_id();
  const std::size_t transfers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> written_;
  std::size_t ended_ = 0;
  bool held_ = false;
  bool released_ = false;
  bool gave_up_ = false;
};

// Finished photos that a stopping run took back while they waited for a slow disk are
// kept whole with what proves them and their identity: the next run asks for the last
// byte of each alone, with If-Range, and every photo ends exact.
TEST_F(CrashSafety, PhotosAStopTookBackCostTheNextRunOneByteEach) {
  serve({"/blob/2001.jpg", "/blob/2002.jpg", "/blob/2003.jpg", "/blob/2004.jpg", "/blob/2005.jpg",
         "/blob/2006.jpg"});
  TempDir output;
  SlowFirstLanding disk(paths_.size());
  EndsById first;
  const AccountOutcome stopped =
      run(output.path(), first, &disk, [&disk] { return !disk.stopping(); });
  EXPECT_TRUE(stopped.interrupted);
  EXPECT_FALSE(disk.gave_up());
  std::size_t kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(output.path())) {
    if (entry.path().extension() != ".part") continue;
    ++kept;
    std::string key;
    EXPECT_EQ(posix_file_system().get_key(entry.path(), key), 0) << entry.path();
    const auto proof = load_part_validators(entry.path());
    ASSERT_TRUE(proof) << entry.path();
    EXPECT_EQ(proof->durable, static_cast<std::int64_t>(entry.file_size())) << entry.path();
  }
  EXPECT_EQ(kept + first.ends.size(), paths_.size());
  EXPECT_GT(kept, 0u);

  service_.clear_requests();
  EndsById observer;
  run(output.path(), observer);
  EXPECT_EQ(wrong_photos(output.path(), observer), "");
  std::size_t asked = 0;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const auto requests = requests_for(paths_[i]);
    if (first.ends.count("P" + std::to_string(i)) > 0) {
      EXPECT_TRUE(requests.empty()) << paths_[i];
      continue;
    }
    ++asked;
    ASSERT_EQ(requests.size(), 1u) << paths_[i];
    const std::size_t size = service_.expected_body(paths_[i]).size();
    EXPECT_EQ(header(requests[0], "Range"), "bytes=" + std::to_string(size - 1) + "-")
        << requests[0].head;
    EXPECT_TRUE(has_header(requests[0], "If-Range")) << requests[0].head;
  }
  EXPECT_EQ(asked, kept);
}

// For every point of a run that continues a killed one, and whatever a crash there
// loses of what was not flushed (bytes gone or read back as zeros, key attributes
// gone, moves undone), the next run ends with every photo exact.
TEST_F(CrashSafety, EveryCrashPointOfARunEndsWithEveryPhotoExact) {
  TempDir start;
  kill_during_the_large_photo(start.path());
  RecordingFileSystem recorder(start.path());
  EndsById first;
  run(start.path(), first, &recorder);
  ASSERT_EQ(wrong_photos(start.path(), first), "");
  ASSERT_GT(recorder.operations(), 0u);
  const std::vector<std::string> record = recorder.describe();
  // names lost, bytes lost, tails zeroed, keys lost
  const CrashLoss losses[] = {
      {false, false, false, false}, {false, true, false, false}, {true, false, false, false},
      {true, true, false, false},   {false, false, true, false}, {true, false, true, false},
      {false, true, false, true},   {true, true, false, true},
  };
  for (std::size_t point = 0; point <= record.size(); ++point) {
    for (const CrashLoss loss : losses) {
      TempDir crashed;
      recorder.build_crash_state(point, loss, crashed.path());
      // A final name holds the whole photo or nothing, and no validators file stands
      // without its .part, before any run looks at it.
      std::string wrong;
      for (std::size_t i = 0; i < paths_.size(); ++i) {
        const fs::path file = crashed.path() / first.ends["P" + std::to_string(i)].file;
        if (fs::exists(file) && read_file_bytes(file) != service_.expected_body(paths_[i])) {
          wrong += file.filename().string() + " holds other bytes than the photo\n";
        }
      }
      wrong += validators_without_part(crashed.path());
      EndsById observer;
      run(crashed.path(), observer);
      wrong += wrong_photos(crashed.path(), observer);
      wrong += files_left_over(crashed.path(), observer);
      if (!wrong.empty()) {
        std::string done;
        for (std::size_t i = 0; i < point; ++i) done += "  " + record[i] + "\n";
        ADD_FAILURE() << "crash after " << point << " operations, " << testing::describe(loss)
                      << ":\n"
                      << wrong << "operations done:\n"
                      << done;
        return;
      }
    }
  }
}

// With the archive gone, the photos of the run are known by their key attribute, which
// also records their length: one cut at its final name is fetched again into its place,
// and the archive gets back a line for every photo.
TEST_F(CrashSafety, APhotoCutShortIsKnownWithoutTheArchive) {
  const struct {
    const char* what;
    std::int64_t cut_to;  // the large photo's size left at its final name; -1: whole
  } cases[] = {{"nothing cut", -1}, {"cut to nothing", 0}, {"cut to 4 KiB", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir output;
    EndsById first;
    run(output.path(), first);
    ASSERT_EQ(wrong_photos(output.path(), first), "");
    const fs::path album = output.path() / fs::path(first.ends["P0"].file).parent_path();
    ASSERT_TRUE(fs::remove(album / kArchiveFileName));
    if (c.cut_to >= 0) fs::resize_file(output.path() / first.ends["P0"].file, c.cut_to);
    service_.clear_requests();
    EndsById second;
    run(output.path(), second);
    EXPECT_EQ(wrong_photos(output.path(), second), "");
    EXPECT_EQ(files_left_over(output.path(), second), "");
    EXPECT_EQ(second.ends["P0"].file, first.ends["P0"].file);
    EXPECT_EQ(requests_for(paths_[0]).size(), c.cut_to >= 0 ? 1u : 0u);
    const PhotoArchive archive = PhotoArchive::load(album);
    for (const auto& [id, end] : second.ends) {
      EXPECT_EQ(archive.file_for(id), fs::path(end.file).filename().string()) << id;
    }
  }
}

// A run removes the validators files whose .part is gone, of this version and older
// ones (which share their name), and half-written ones, before it writes the folder;
// those of a .part still there stay with it.
TEST_F(CrashSafety, ARunRemovesValidatorsWithoutTheirPart) {
  TempDir output;
  EndsById first;
  run(output.path(), first);
  ASSERT_EQ(wrong_photos(output.path(), first), "");
  const fs::path album = output.path() / fs::path(first.ends["P0"].file).parent_path();
  const fs::path kept = album / "other.jpg.0123abcd.part";
  ASSERT_TRUE(testing::write_file_bytes(kept, "\xFF\xD8\xFF"));
  ASSERT_TRUE(save_part_validators(kept, {"\"v1\"", "", 10, 3}));
  const struct {
    const char* what;
    fs::path path;
    bool stays;
  } cases[] = {
      {"of a .part in place", part_validators_path(kept), true},
      {"of a photo moved into place", part_validators_path(album / "p.jpg.89abcdef.part"), false},
      {"of an older version", album / ".qqa-0123456789abcdef.valid", false},
      {"half written", part_validators_path(kept).string() + ".new", false},
  };
  for (const auto& c : cases) {
    if (!c.stays) ASSERT_TRUE(testing::write_file_bytes(c.path, "etag\t\"v0\"\nlength\t9\n"));
  }
  EndsById second;
  run(output.path(), second);
  EXPECT_EQ(wrong_photos(output.path(), second), "");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.what;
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
