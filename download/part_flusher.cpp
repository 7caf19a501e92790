#include "download/part_flusher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <utility>
#include <vector>

namespace qqalbum {

namespace {

// A folder with this many requests at once has them flushed by one flush of its file
// system (as the landing thread does): a stop that leaves many .part files waits for
// one flush, not one each.
constexpr std::size_t kFileSystemFlushFrom = 4;

// The open .part of `request` when it holds at least its length; -1 when not.
int open_part(FileSystem& fs, const DurableRequest& request) {
  const int fd = fs.open(request.part, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat info {};
  if (fs.stat(fd, info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_size < request.length) {
    fs.close(fd);
    return -1;
  }
  return fd;
}

// Records the request's length as durable, while its claim stands. A file finished
// and moved into place meanwhile had its validators dropped with the move: what was just
// written goes too.
void record(FileSystem& fs, const DurableRequest& request) {
  PartValidators v = request.validators;
  v.durable = request.length;
  request.claim->while_standing([&] {
    if (save_part_validators(request.part, v, fs) && !path_taken(request.part)) {
      drop_part_validators(request.part, fs);
    }
  });
}

}  // namespace

void PartClaim::withdraw() {
  std::lock_guard lock(mutex_);
  withdrawn_ = true;
}

void make_durable(FileSystem& fs, const DurableRequest& request) {
  const int fd = open_part(fs, request);
  if (fd < 0) return;
  const bool flushed = fs.flush(fd) == 0;
  fs.close(fd);
  if (flushed) record(fs, request);
}

PartFlusher::PartFlusher(FileSystem& fs) : fs_(fs), thread_([this] { work(); }) {}

PartFlusher::~PartFlusher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PartFlusher::add(DurableRequest request) {
  {
    std::lock_guard lock(mutex_);
    bool replaced = false;
    for (DurableRequest& waiting : queue_) {
      if (waiting.claim == request.claim) {
        waiting = std::move(request);
        replaced = true;
        break;
      }
    }
    if (!replaced) queue_.push_back(std::move(request));
  }
  wake_.notify_all();
}

void PartFlusher::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void PartFlusher::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::vector<DurableRequest> batch(std::make_move_iterator(queue_.begin()),
                                      std::make_move_iterator(queue_.end()));
    queue_.clear();
    busy_ = true;
    lock.unlock();
    std::map<std::filesystem::path, std::vector<const DurableRequest*>> by_folder;
    for (const DurableRequest& request : batch) {
      by_folder[request.part.parent_path()].push_back(&request);
    }
    for (const auto& [folder, requests] : by_folder) {
      if (requests.size() >= kFileSystemFlushFrom) {
        // Each file checked before the flush, so that the flush covers what it holds.
        std::vector<const DurableRequest*> present;
        for (const DurableRequest* request : requests) {
          const int fd = open_part(fs_, *request);
          if (fd < 0) continue;
          fs_.close(fd);
          present.push_back(request);
        }
        if (fs_.flush_file_system(folder) == 0) {
          for (const DurableRequest* request : present) record(fs_, *request);
          continue;
        }
      }
      for (const DurableRequest* request : requests) make_durable(fs_, *request);
    }
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace qqalbum
