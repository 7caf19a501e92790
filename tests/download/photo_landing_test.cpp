#include "download/photo_landing.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/file_system.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/held_flushes.h"
#include "tests/support/temp_dir.h"

namespace qqalbum {
namespace {

using testing::HeldFlushes;
using testing::HoldGate;
using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

// The real file system, with flushes the test can watch: the first one waits until the
// test opens the gate, and every later one waits (at most a few seconds) until another
// flush has been seen under way beside it, counting how many were under way at once.
class WatchedFlushes final : public testing::ForwardingFileSystem {
 public:
  // Waits until the first flush is held at the gate.
  void wait_for_first() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return flushes_ > 0; });
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

  int flush(int fd) override {
    watch();
    return real().flush(fd);
  }
  int flush_with_attributes(int fd) override {
    watch();
    return real().flush_with_attributes(fd);
  }

  // A file system flush that could not report a lost write (as before Linux 5.8), so
  // each file is flushed on its own.
  int flush_file_system(const std::filesystem::path&) override {
    errno = ENOSYS;
    return -1;
  }

 private:
  void watch() {
    {
      std::unique_lock lock(mutex_);
      const bool first = flushes_++ == 0;
      if (first) {
        changed_.notify_all();
        changed_.wait(lock, [this] { return gate_open_; });
      } else {
        ++under_way_;
        most_at_once_ = std::max(most_at_once_, under_way_);
        changed_.notify_all();
        // Bounded, so that flushes one after another fail the test instead of hanging it.
        changed_.wait_for(lock, std::chrono::seconds(3), [this] { return most_at_once_ > 1; });
        --under_way_;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int flushes_ = 0;
  bool gate_open_ = false;
  int under_way_ = 0;
  int most_at_once_ = 0;
};

// The photos that finish together and are not flushed by one flush of their file system
// are flushed side by side, so that the file system commits them in one go instead of
// one commit each; every one still lands whole.
TEST(LandingWorker, FlushesTheFilesOfABatchSideBySide) {
  TempDir dir;
  WatchedFlushes fs;
  constexpr int kPhotos = 6;
  const auto landing = [&](int i) {
    Landing l;
    l.tag = static_cast<std::size_t>(i);
    l.part = dir.path() / (std::to_string(i) + ".jpg.part");
    l.folder = dir.path();
    l.file_name = std::to_string(i) + ".jpg";
    l.key = "key" + std::to_string(i);
    l.bytes = 5;
    EXPECT_TRUE(write_file_bytes(l.part, "PHOTO"));
    return l;
  };
  std::vector<LandingEnd> ends;
  {
    LandingWorker worker(fs, {});
    // The first photo holds the worker at its flush, so the others make one batch.
    worker.add(landing(0));
    fs.wait_for_first();
    for (int i = 1; i < kPhotos; ++i) worker.add(landing(i));
    fs.open_gate();
    worker.wait_idle();
    ends = worker.take();
  }
  EXPECT_GT(fs.most_at_once(), 1);
  ASSERT_EQ(ends.size(), static_cast<std::size_t>(kPhotos));
  for (const LandingEnd& end : ends) {
    EXPECT_EQ(end.placed, PlaceResult::placed) << end.landing.file_name << ": " << end.reason;
    EXPECT_EQ(read_file_bytes(dir.path() / end.landing.file_name), "PHOTO");
  }
}

// Photos that arrive while the disk is behind wait in the queue, not in one batch:
// they land in batches of at most kMaxLandingBatch files and kMaxLandingBatchBytes
// (a batch takes one file at least), and a stop lands only the batch in hand and hands
// the rest back as untouched .part files. A landed photo's validators go with its
// .part; those of a .part handed back stay, so that a later run continues it.
TEST(LandingWorker, PhotosWaitingForTheDiskLandInBoundedBatches) {
  const struct {
    const char* what;
    std::size_t photos;
    std::int64_t bytes;  // each photo's; past the first bytes the file is sparse
  } cases[] = {
      {"many small photos", 500, 5},
      {"large photos", 12, std::int64_t{6} << 20},
  };
  for (const auto& c : cases) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (stop ? ", stopped" : ", landed"));
      TempDir dir;
      HeldFlushes fs;
      const auto landing = [&](std::size_t i) {
        Landing l;
        l.tag = i;
        l.part = dir.path() / (std::to_string(i) + ".jpg.part");
        l.folder = dir.path();
        l.file_name = std::to_string(i) + ".jpg";
        l.key = "key" + std::to_string(i);
        l.bytes = c.bytes;
        EXPECT_TRUE(write_file_bytes(l.part, "PHOTO"));
        std::filesystem::resize_file(l.part, static_cast<std::uintmax_t>(c.bytes));
        EXPECT_TRUE(save_part_validators(l.part, {"\"v1\"", "", c.bytes}));
        return l;
      };
      std::string photo = "PHOTO";
      photo.resize(static_cast<std::size_t>(c.bytes), '\0');
      std::vector<std::vector<std::int64_t>> batches;  // the sizes of each batch's files
      std::vector<LandingEnd> ends;
      std::vector<Landing> left;
      {
        LandingWorker* self = nullptr;
        LandingWorker worker(fs, [&] {
          std::vector<LandingEnd> some = self->take();
          std::vector<std::int64_t> sizes;
          for (const LandingEnd& end : some) sizes.push_back(end.landing.bytes);
          batches.push_back(std::move(sizes));
          for (LandingEnd& end : some) ends.push_back(std::move(end));
        });
        self = &worker;
        // The first photo holds the worker at its flush while the others arrive.
        worker.add(landing(0));
        fs.wait_for_held();
        for (std::size_t i = 1; i < c.photos; ++i) worker.add(landing(i));
        if (stop) left = worker.take_back();
        fs.release();
        worker.wait_idle();
      }
      EXPECT_EQ(ends.size() + left.size(), c.photos);
      EXPECT_EQ(ends.size(), stop ? 1u : c.photos);
      for (const std::vector<std::int64_t>& batch : batches) {
        EXPECT_LE(batch.size(), kMaxLandingBatch);
        std::int64_t bytes = 0;
        for (const std::int64_t size : batch) bytes += size;
        if (batch.size() > 1) EXPECT_LE(bytes, kMaxLandingBatchBytes) << batch.size() << " files";
      }
      for (const LandingEnd& end : ends) {
        EXPECT_EQ(end.placed, PlaceResult::placed) << end.landing.file_name << ": " << end.reason;
        EXPECT_EQ(read_file_bytes(dir.path() / end.landing.file_name), photo);
        EXPECT_FALSE(std::filesystem::exists(part_validators_path(end.landing.part)))
            << end.landing.file_name;
      }
      for (const Landing& l : left) {
        EXPECT_EQ(read_file_bytes(l.part), photo);
        EXPECT_TRUE(load_part_validators(l.part).has_value()) << l.file_name;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / l.file_name)) << l.file_name;
      }
    }
  }
}

// The real file system, with the flushes of one file (by name) failing with EIO, and
// the first open of each file named in `short_of_descriptors` failing with EMFILE, as
// when other threads held every descriptor for a moment. The flush of a whole file
// system fails with `file_system_error` (0: it goes through).
class FaultyFlushes final : public testing::ForwardingFileSystem {
 public:
  FaultyFlushes(std::string failing, std::set<std::string> short_of_descriptors,
                int file_system_error)
      : failing_(std::move(failing)),
        short_(std::move(short_of_descriptors)),
        file_system_error_(file_system_error) {}

  int open(const std::filesystem::path& path, int flags, mode_t mode) override {
    {
      std::lock_guard lock(mutex_);
      if (short_.erase(path.filename().string()) != 0) {
        errno = EMFILE;
        return -1;
      }
    }
    const int fd = real().open(path, flags, mode);
    std::lock_guard lock(mutex_);
    if (fd >= 0) names_[fd] = path.filename().string();
    return fd;
  }
  int flush(int fd) override { return failing(fd) ? -1 : real().flush(fd); }
  int flush_with_attributes(int fd) override {
    return failing(fd) ? -1 : real().flush_with_attributes(fd);
  }
  int close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      names_.erase(fd);
    }
    return real().close(fd);
  }
  int flush_file_system(const std::filesystem::path& folder) override {
    if (file_system_error_ == 0) return real().flush_file_system(folder);
    errno = file_system_error_;
    return -1;
  }

 private:
  // true, with errno EIO, when `fd` is the file whose flush fails.
  bool failing(int fd) {
    std::lock_guard lock(mutex_);
    const auto name = names_.find(fd);
    if (name == names_.end() || name->second != failing_) return false;
    errno = EIO;
    return true;
  }

  std::mutex mutex_;
  const std::string failing_;
  std::set<std::string> short_;
  const int file_system_error_;
  std::map<int, std::string> names_;  // open descriptors
};

// Lands `count` photos of one folder in one batch (the first holds the worker at a
// held flush of another folder's photo until all are handed over) through `fs`.
std::vector<LandingEnd> land_together(FileSystem& fs, const std::filesystem::path& folder,
                                      int count) {
  TempDir other;
  HoldGate gate;
  struct Gated final : testing::ForwardingFileSystem {
    Gated(FileSystem& inner, HoldGate& gate, std::filesystem::path held)
        : inner(inner), gate(gate), held(std::move(held)) {}
    int open(const std::filesystem::path& path, int flags, mode_t mode) override {
      if (path == held) gate.hold();
      return inner.open(path, flags, mode);
    }
    int flush(int fd) override { return inner.flush(fd); }
    int flush_with_attributes(int fd) override { return inner.flush_with_attributes(fd); }
    int close(int fd) override { return inner.close(fd); }
    int flush_file_system(const std::filesystem::path& f) override {
      return inner.flush_file_system(f);
    }
    FileSystem& inner;
    HoldGate& gate;
    std::filesystem::path held;
  };
  const auto landing = [](const std::filesystem::path& in, int i) {
    Landing l;
    l.tag = static_cast<std::size_t>(i);
    l.part = in / (std::to_string(i) + ".jpg.part");
    l.folder = in;
    l.file_name = std::to_string(i) + ".jpg";
    l.key = "key" + std::to_string(i);
    l.bytes = 5;
    EXPECT_TRUE(write_file_bytes(l.part, "PHOTO"));
    return l;
  };
  Landing first = landing(other.path(), 0);
  Gated gated(fs, gate, first.part);
  std::vector<LandingEnd> ends;
  {
    LandingWorker worker(gated, {});
    worker.add(std::move(first));
    gate.wait_for_held();
    for (int i = 1; i <= count; ++i) worker.add(landing(folder, i));
    gate.release();
    worker.wait_idle();
    ends = worker.take();
  }
  // Only the photos of `folder`.
  ends.erase(ends.begin());
  return ends;
}

// A photo is named only once its bytes are known to be on the disk: one whose flush
// fails stays a .part file and says why, whether it was flushed on its own or after a
// failed flush of its whole file system; and one whose flush found no free descriptor
// for a moment is tried again, not failed. The folder's other photos land whole.
// The real file system, counting the flushes of files and of whole file systems.
class CountedFlushes final : public testing::ForwardingFileSystem {
 public:
  int flush(int fd) override {
    ++files;
    return real().flush(fd);
  }
  int flush_with_attributes(int fd) override {
    ++files;
    return real().flush_with_attributes(fd);
  }
  int flush_file_system(const std::filesystem::path& folder) override {
    ++file_systems;
    return real().flush_file_system(folder);
  }
  std::atomic<int> files{0};
  std::atomic<int> file_systems{0};
};

// A stop waits for these flushes, so a run over many albums pays one flush of the disk
// for its taken-back photos, not one a folder or one a file, and each keeps validators
// that call it whole.
TEST(LandingWorker, PhotosTakenBackAtAStopAreFlushedOncePerFileSystem) {
  struct Case {
    const char* what;
    int folders;
    int per_folder;
  };
  for (const Case& c :
       {Case{"many folders of a few photos", 10, 2}, Case{"a few folders of many photos", 3, 6}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CountedFlushes fs;
    std::vector<Landing> left;
    for (int f = 0; f < c.folders; ++f) {
      const std::filesystem::path folder = dir.path() / ("album" + std::to_string(f));
      std::filesystem::create_directory(folder);
      for (int i = 0; i < c.per_folder; ++i) {
        Landing l;
        l.folder = folder;
        l.file_name = "p" + std::to_string(i) + ".jpg";
        l.part = folder / (l.file_name + ".part");
        l.key = "key" + std::to_string(f) + "-" + std::to_string(i);
        l.bytes = 5;
        ASSERT_TRUE(write_file_bytes(l.part, "PHOTO"));
        l.validators = PartValidators{"\"v1\"", "", 5};
        left.push_back(l);
      }
    }
    keep_taken_back(fs, left);
    EXPECT_EQ(fs.file_systems.load(), 1);
    EXPECT_EQ(fs.files.load(), 0);
    for (const Landing& l : left) {
      const std::optional<PartValidators> kept = load_part_validators(l.part);
      ASSERT_TRUE(kept.has_value()) << l.part;
      EXPECT_EQ(kept->durable, 5) << l.part;
    }
  }
}

TEST(LandingWorker, APhotoIsNamedOnlyOnceItsFlushWentThrough) {
  const struct {
    const char* what;
    int photos;  // in one folder: kFileSystemFlushFrom (4) or more share one flush
    std::string failing;
    std::set<std::string> short_of_descriptors;
    int file_system_error;
  } cases[] = {
      {"a flush fails, flushed on its own", 2, "2.jpg.part", {}, 0},
      {"a flush fails after its file system's", 5, "2.jpg.part", {}, EIO},
      {"no descriptor at first, flushed on its own", 2, "", {"2.jpg.part"}, 0},
      {"no descriptor at first, with its file system's", 5, "", {"2.jpg.part"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FaultyFlushes fs(c.failing, c.short_of_descriptors, c.file_system_error);
    const std::vector<LandingEnd> ends = land_together(fs, dir.path(), c.photos);
    ASSERT_EQ(ends.size(), static_cast<std::size_t>(c.photos));
    for (const LandingEnd& end : ends) {
      const std::string part = end.landing.part.filename().string();
      const std::filesystem::path named = dir.path() / end.landing.file_name;
      if (part == c.failing) {
        EXPECT_NE(end.placed, PlaceResult::placed) << part;
        EXPECT_NE(end.reason.find("cannot flush"), std::string::npos) << end.reason;
        EXPECT_FALSE(std::filesystem::exists(named)) << part;
        EXPECT_EQ(read_file_bytes(end.landing.part), "PHOTO");
      } else {
        EXPECT_EQ(end.placed, PlaceResult::placed) << part << ": " << end.reason;
        EXPECT_EQ(read_file_bytes(named), "PHOTO") << part;
      }
    }
  }
}

// A folder given back keeps its lock until its archive is on the disk: another
// download that takes the lock meanwhile could otherwise append to an archive whose
// earlier lines a crash may still lose.
TEST(LandingWorker, AFolderGivenBackKeepsItsLockUntilItsArchiveIsFlushed) {
  TempDir dir;
  HeldFlushes fs;
  PhotoArchive archive = PhotoArchive::load(dir.path(), fs);
  ASSERT_EQ(archive.record("key1", "1.jpg", 5), "");
  const std::filesystem::path lock_file = dir.path() / kLockFileName;
  const auto locked_by_another = [&] {
    // A descriptor of its own, as another download's.
    UniqueFd other(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    return other.get() >= 0 && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
  };
  UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  LandingWorker worker(fs, {});
  GiveBack folder;
  folder.tag = 7;
  folder.archive = &archive;
  folder.lock = std::move(lock);
  worker.give_back(std::move(folder));
  fs.wait_for_held();  // the archive's flush
  EXPECT_FALSE(locked_by_another());
  fs.release();
  worker.wait_idle();
  const std::vector<GivenBack> given = worker.take_given_back();
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].tag, 7u);
  EXPECT_EQ(given[0].archive_note, "");
  EXPECT_TRUE(locked_by_another());
}

}  // namespace
}  // namespace qqalbum
