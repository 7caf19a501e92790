#include "download/photo_landing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

namespace qqalbum {

LandingWorker::LandingWorker(FileSystem& fs, std::function<void()> landed)
    : fs_(fs), landed_(std::move(landed)), thread_([this] { work(); }) {}

LandingWorker::~LandingWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LandingWorker::add(Landing landing) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(landing));
  }
  wake_.notify_all();
}

std::vector<LandingEnd> LandingWorker::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(ends_, {});
}

void LandingWorker::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void LandingWorker::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::vector<Landing> batch(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.end()));
    queue_.clear();
    busy_ = true;
    lock.unlock();
    std::vector<LandingEnd> ends;
    land(batch, ends);
    lock.lock();
    for (LandingEnd& end : ends) ends_.push_back(std::move(end));
    busy_ = false;
    idle_.notify_all();
    if (landed_) {
      lock.unlock();
      landed_();
      lock.lock();
    }
  }
}

namespace {

// The most files of one batch flushed at once, each holding a descriptor meanwhile
// (well within those the engine keeps free). Flushes that wait together are joined by
// the file system into fewer journal commits, so many small photos cost about as much
// as a few.
constexpr std::size_t kMaxFlushesAtOnce = 8;

// Gives the whole .part file of `landing` its identity and flushes it; its end says why
// not.
LandingEnd flush_one(FileSystem& fs, Landing& landing) {
  LandingEnd end;
  const std::string name = landing.part.filename().string();
  const int fd = fs.open(landing.part, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  struct stat info {};
  if (fd < 0) {
    end.error = errno;
    end.reason = "cannot open " + name + ": " + std::strerror(errno);
  } else if (fs.stat(fd, info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
             info.st_size != landing.bytes) {
    end.reason = "the finished file " + name + " changed before it was moved into place";
  } else {
    // A file system without user attributes keeps no identity; the archive then is
    // the only word on the file.
    fs.set_key(fd, photo_identity(landing.key));
    if (fs.flush(fd) != 0) {
      end.error = errno;
      end.reason = "cannot flush " + name + ": " + std::strerror(errno);
    }
  }
  if (fd >= 0) fs.close(fd);
  end.landing = std::move(landing);
  return end;
}

}  // namespace

void LandingWorker::land(std::vector<Landing>& batch, std::vector<LandingEnd>& ends) {
  // 1. Each file's identity and bytes reach the disk before any name points at it: the
  // batch's files flushed side by side, every flush done before the first move.
  ends.resize(batch.size());
  std::atomic<std::size_t> next{0};
  const auto flush_some = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < batch.size();) {
      ends[i] = flush_one(fs_, batch[i]);
    }
  };
  std::vector<std::thread> flushing;
  const std::size_t helpers = std::min(batch.size(), kMaxFlushesAtOnce);
  for (std::size_t i = 1; i < helpers; ++i) {
    try {
      flushing.emplace_back(flush_some);
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one flushes the rest
    }
  }
  flush_some();
  for (std::thread& t : flushing) t.join();
  // A file the side-by-side flushes found no descriptor for is tried again alone, as
  // it would have been without them.
  for (LandingEnd& end : ends) {
    if (end.error == EMFILE || end.error == ENFILE) end = flush_one(fs_, end.landing);
  }
  // 2. The moves.
  std::map<std::filesystem::path, int> folders;  // folder -> 0, or the errno of its flush
  for (LandingEnd& end : ends) {
    if (!end.reason.empty()) continue;
    const Landing& l = end.landing;
    const std::filesystem::path to = l.folder / l.file_name;
    if (l.replace) {
      end.placed = fs_.rename(l.part, to) == 0 ? PlaceResult::placed : PlaceResult::failed;
    } else {
      end.placed = move_into_place(l.part, to, fs_);
    }
    if (end.placed == PlaceResult::placed) folders.emplace(l.folder, 0);
    if (end.placed == PlaceResult::failed) {
      end.error = errno;
      end.reason = "cannot move the finished file into place";
    }
  }
  // 3. One flush per folder covers every move of the batch into it.
  for (auto& [folder, error] : folders) {
    if (fs_.flush_folder(folder) != 0) error = errno;
  }
  // 4. The archive names a file only once its move is on the disk.
  for (LandingEnd& end : ends) {
    if (end.placed != PlaceResult::placed) continue;
    const Landing& l = end.landing;
    const int error = folders[l.folder];
    if (error != 0) {
      end.archive_note = std::string("the folder cannot be flushed: ") + std::strerror(error);
    } else if (l.archive != nullptr) {
      end.archive_note = l.archive->append(l.key, l.file_name, l.bytes);
    }
  }
}

}  // namespace qqalbum
