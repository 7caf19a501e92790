#include "download/photo_landing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
    return real().flush(fd);
  }

  // A file system flush that could not report a lost write (as before Linux 5.8), so
  // each file is flushed on its own.
  int flush_file_system(const std::filesystem::path&) override {
    errno = ENOSYS;
    return -1;
  }

 private:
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
// they land in batches of at most kMaxLandingBatch, and a stop lands only the batch in
// hand and hands the rest back as untouched .part files. A landed photo's validators go
// with its .part; those of a .part handed back stay, so that a later run continues it.
TEST(LandingWorker, PhotosWaitingForTheDiskLandInBoundedBatches) {
  constexpr std::size_t kPhotos = 500;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "landed");
    TempDir dir;
    HeldFlushes fs;
    const auto landing = [&](std::size_t i) {
      Landing l;
      l.tag = i;
      l.part = dir.path() / (std::to_string(i) + ".jpg.part");
      l.folder = dir.path();
      l.file_name = std::to_string(i) + ".jpg";
      l.key = "key" + std::to_string(i);
      l.bytes = 5;
      EXPECT_TRUE(write_file_bytes(l.part, "PHOTO"));
      EXPECT_TRUE(save_part_validators(l.part, {"\"v1\"", "", 5}));
      return l;
    };
    std::vector<std::size_t> batches;  // the size of each batch
    std::vector<LandingEnd> ends;
    std::vector<Landing> left;
    {
      LandingWorker* self = nullptr;
      LandingWorker worker(fs, [&] {
        std::vector<LandingEnd> some = self->take();
        batches.push_back(some.size());
        for (LandingEnd& end : some) ends.push_back(std::move(end));
      });
      self = &worker;
      // The first photo holds the worker at its flush while the others arrive.
      worker.add(landing(0));
      fs.wait_for_held();
      for (std::size_t i = 1; i < kPhotos; ++i) worker.add(landing(i));
      if (stop) left = worker.take_back();
      fs.release();
      worker.wait_idle();
    }
    EXPECT_EQ(ends.size() + left.size(), kPhotos);
    EXPECT_EQ(ends.size(), stop ? 1u : kPhotos);
    for (const std::size_t size : batches) EXPECT_LE(size, kMaxLandingBatch);
    for (const LandingEnd& end : ends) {
      EXPECT_EQ(end.placed, PlaceResult::placed) << end.landing.file_name << ": " << end.reason;
      EXPECT_EQ(read_file_bytes(dir.path() / end.landing.file_name), "PHOTO");
      EXPECT_FALSE(std::filesystem::exists(part_validators_path(end.landing.part)))
          << end.landing.file_name;
    }
    for (const Landing& l : left) {
      EXPECT_EQ(read_file_bytes(l.part), "PHOTO");
      EXPECT_TRUE(load_part_validators(l.part).has_value()) << l.file_name;
      EXPECT_FALSE(std::filesystem::exists(dir.path() / l.file_name)) << l.file_name;
    }
  }
}

}  // namespace
}  // namespace qqalbum
