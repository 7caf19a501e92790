#include "download/photo_landing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

namespace qqalbum {

LandingWorker::LandingWorker(FileSystem& fs, std::function<void()> landed,
                             std::function<bool()> keep_going)
    : fs_(fs),
      landed_(std::move(landed)),
      keep_going_(std::move(keep_going)),
      thread_([this] { work(); }) {}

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

void LandingWorker::give_back(GiveBack folder) {
  {
    std::lock_guard lock(mutex_);
    give_backs_.push_back(std::move(folder));
  }
  wake_.notify_all();
}

std::vector<LandingEnd> LandingWorker::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(ends_, {});
}

std::vector<GivenBack> LandingWorker::take_given_back() {
  std::lock_guard lock(mutex_);
  return std::exchange(given_back_, {});
}

void LandingWorker::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return (queue_.empty() || halted_) && give_backs_.empty() && !busy_; });
}

std::vector<Landing> LandingWorker::take_back() {
  std::lock_guard lock(mutex_);
  std::vector<Landing> left(std::make_move_iterator(queue_.begin()),
                            std::make_move_iterator(queue_.end()));
  queue_.clear();
  return left;
}

void LandingWorker::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] {
      return stopping_ || (!queue_.empty() && !halted_) || !give_backs_.empty();
    });
    if ((queue_.empty() || halted_) && give_backs_.empty()) return;  // stopping, nothing left
    // A run asked to stop waits for the batch in hand at most: none starts after it.
    if (!queue_.empty() && !halted_ && keep_going_) {
      lock.unlock();
      const bool going = keep_going_();
      lock.lock();
      if (!going) {
        halted_ = true;
        idle_.notify_all();
        if (give_backs_.empty()) continue;
      }
    }
    // The oldest landings, up to the bounds; the rest wait for the next batch.
    std::vector<Landing> batch;
    std::int64_t bytes = 0;
    while (!halted_ && !queue_.empty() && batch.size() < kMaxLandingBatch &&
           (batch.empty() || bytes + queue_.front().bytes <= kMaxLandingBatchBytes)) {
      bytes += queue_.front().bytes;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Every folder to give back: each was handed over once all its landings had ended.
    std::vector<GiveBack> folders(std::make_move_iterator(give_backs_.begin()),
                                  std::make_move_iterator(give_backs_.end()));
    give_backs_.clear();
    busy_ = true;
    lock.unlock();
    std::vector<LandingEnd> ends;
    if (!batch.empty()) land(batch, ends);
    // After the batch's landings (though a folder's own had all ended before it was
    // handed over, so its archive lines are written by now). The lock is held until the
    // archive is on the disk.
    std::vector<GivenBack> given;
    for (GiveBack& folder : folders) {
      GivenBack end;
      end.tag = folder.tag;
      for (int waits = 0, error = 0; folder.archive != nullptr;) {
        end.archive_note = folder.archive->flush(&error);
        if (!wait_for_descriptor(error, waits)) break;
      }
      folder.lock = UniqueFd();
      given.push_back(std::move(end));
    }
    lock.lock();
    for (LandingEnd& end : ends) ends_.push_back(std::move(end));
    for (GivenBack& end : given) given_back_.push_back(std::move(end));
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

// A folder with this many files in one batch has them flushed by one flush of its file
// system (syncfs) rather than one fdatasync each: on many small photos the fdatasyncs,
// even side by side, cost more than the photos' transfers. Fewer files are flushed each
// on its own, since a syncfs also writes out whatever else is waiting on that disk.
constexpr std::size_t kFileSystemFlushFrom = 4;

// A file whose flush finds no free descriptor is tried again this often, up to this
// many times (a minute), while the run goes on.
constexpr auto kDescriptorWait = std::chrono::milliseconds(100);
constexpr int kMaxDescriptorWaits = 600;

// Gives the whole .part file of `landing` its identity and, when `flush`, flushes it;
// its end says why not.
LandingEnd flush_one(FileSystem& fs, Landing& landing, bool flush) {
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
    fs.set_key(fd, photo_key_attribute(landing.key, landing.bytes));
    // fsync: an fdatasync need not carry the attribute to the disk.
    if (flush && fs.flush_with_attributes(fd) != 0) {
      end.error = errno;
      end.reason = "cannot flush " + name + ": " + std::strerror(errno);
    }
  }
  if (fd >= 0) fs.close(fd);
  end.landing = std::move(landing);
  return end;
}

// Flushes the files of `ends` named by `which` each on its own, side by side.
void flush_side_by_side(FileSystem& fs, std::vector<LandingEnd>& ends,
                        const std::vector<std::size_t>& which) {
  std::atomic<std::size_t> next{0};
  const auto flush_some = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < which.size();) {
      LandingEnd& end = ends[which[i]];
      end = flush_one(fs, end.landing, true);
    }
  };
  std::vector<std::thread> flushing;
  const std::size_t helpers = std::min(which.size(), kMaxFlushesAtOnce);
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
  for (const std::size_t i : which) {
    LandingEnd& end = ends[i];
    if (end.error == EMFILE || end.error == ENFILE) end = flush_one(fs, end.landing, true);
  }
}

// Flushes the files of each group of `groups` (indices into `ends`) that holds
// kFileSystemFlushFrom or more with one flush of its file system, their identities set
// first, then flushes the rest side by side: the files of smaller groups, those that
// found no descriptor, and every file still whole when its group's flush failed (each
// on its own may report what the one flush could not).
template <typename Key>
void flush_grouped(FileSystem& fs, std::vector<LandingEnd>& ends,
                   const std::map<Key, std::vector<std::size_t>>& groups) {
  std::vector<std::size_t> one_by_one;
  for (const auto& [key, which] : groups) {
    if (which.size() < kFileSystemFlushFrom) {
      one_by_one.insert(one_by_one.end(), which.begin(), which.end());
      continue;
    }
    for (const std::size_t i : which) ends[i] = flush_one(fs, ends[i].landing, false);
    const bool flushed = fs.flush_file_system(ends[which.front()].landing.folder) == 0;
    for (const std::size_t i : which) {
      const bool no_descriptor = ends[i].error == EMFILE || ends[i].error == ENFILE;
      if (no_descriptor || (!flushed && ends[i].reason.empty())) one_by_one.push_back(i);
    }
  }
  flush_side_by_side(fs, ends, one_by_one);
}

}  // namespace

bool LandingWorker::wait_for_descriptor(int error, int& waits) {
  if ((error != EMFILE && error != ENFILE) || waits >= kMaxDescriptorWaits) return false;
  if (keep_going_ && !keep_going_()) return false;
  ++waits;
  std::this_thread::sleep_for(kDescriptorWait);
  return true;
}

void keep_taken_back(FileSystem& fs, const std::vector<Landing>& left) {
  // A stop waits for this: one flush per file system the taken-back files are on (not
  // per folder: a stop of a run over many albums waited for a flush of each), the files
  // of a file system with too few of them for that flushed side by side.
  std::vector<LandingEnd> ends;
  for (const Landing& l : left) {
    if (!l.validators) continue;
    LandingEnd end;
    end.landing = l;
    ends.push_back(std::move(end));
  }
  std::map<std::pair<dev_t, std::filesystem::path>, std::vector<std::size_t>> by_file_system;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    struct stat folder_stat {};
    const std::filesystem::path& folder = ends[i].landing.folder;
    // A folder that cannot be asked stands for a file system of its own.
    const bool known = ::stat(folder.c_str(), &folder_stat) == 0;
    by_file_system[{known ? folder_stat.st_dev : 0, known ? std::filesystem::path() : folder}]
        .push_back(i);
  }
  flush_grouped(fs, ends, by_file_system);
  for (const LandingEnd& end : ends) {
    if (!end.reason.empty()) continue;
    PartValidators v = *end.landing.validators;
    v.durable = end.landing.bytes;
    save_part_validators(end.landing.part, v, fs);
  }
}

void LandingWorker::land(std::vector<Landing>& batch, std::vector<LandingEnd>& ends) {
  // 1. Each file's identity and bytes reach the disk before any name points at it, and
  // every flush of the batch is done before its first move. A folder with many files
  // in the batch: their identities set, then one flush of its file system; where that
  // fails (or cannot report a failed write), each file is flushed on its own, which
  // names the file that failed. The other files are flushed side by side.
  ends.resize(batch.size());
  std::map<std::filesystem::path, std::vector<std::size_t>> by_folder;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ends[i].landing = std::move(batch[i]);
    by_folder[ends[i].landing.folder].push_back(i);
  }
  flush_grouped(fs_, ends, by_folder);
  // A file that found no descriptor even alone waits for one, as a transfer's open
  // does: running transfers give theirs back as they end.
  for (LandingEnd& end : ends) {
    for (int waits = 0; wait_for_descriptor(end.error, waits);) {
      end = flush_one(fs_, end.landing, true);
    }
  }
  // 2. The moves.
  std::map<std::filesystem::path, int> folders;  // folder -> 0, or the errno of its flush
  for (LandingEnd& end : ends) {
    if (!end.reason.empty()) continue;
    const Landing& l = end.landing;
    const std::filesystem::path to = l.folder / l.file_name;
    // What proved the .part goes before its move (it stayed while the file waited here,
    // so that one taken back is continued by a later run): no crash leaves it beside a
    // photo in place. The folder flush covers both.
    drop_part_validators(l.part, fs_);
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
    for (int waits = 0; fs_.flush_folder(folder) != 0;) {
      error = errno;
      if (!wait_for_descriptor(error, waits)) break;
      error = 0;
    }
  }
  // 4. The archive names a file only once its move is on the disk.
  for (LandingEnd& end : ends) {
    if (end.placed != PlaceResult::placed) continue;
    const Landing& l = end.landing;
    const int error = folders[l.folder];
    if (error != 0) {
      end.archive_note = std::string("the folder cannot be flushed: ") + std::strerror(error);
    } else if (l.archive != nullptr) {
      for (int waits = 0, error = 0;;) {
        end.archive_note = l.archive->append(l.key, l.file_name, l.bytes, &error);
        if (!wait_for_descriptor(error, waits)) break;
      }
    }
  }
}

}  // namespace qqalbum
