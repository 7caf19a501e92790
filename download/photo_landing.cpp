#include "download/photo_landing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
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

void LandingWorker::land(std::vector<Landing>& batch, std::vector<LandingEnd>& ends) {
  // 1. Each file's identity and bytes reach the disk before any name points at it.
  for (Landing& landing : batch) {
    LandingEnd end;
    const std::string name = landing.part.filename().string();
    const int fd = fs_.open(landing.part, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    struct stat info {};
    if (fd < 0) {
      end.error = errno;
      end.reason = "cannot open " + name + ": " + std::strerror(errno);
    } else if (fs_.stat(fd, info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
               info.st_size != landing.bytes) {
      end.reason = "the finished file " + name + " changed before it was moved into place";
    } else {
      // A file system without user attributes keeps no identity; the archive then is
      // the only word on the file.
      fs_.set_key(fd, photo_identity(landing.key));
      if (fs_.flush(fd) != 0) {
        end.error = errno;
        end.reason = "cannot flush " + name + ": " + std::strerror(errno);
      }
    }
    if (fd >= 0) fs_.close(fd);
    end.landing = std::move(landing);
    ends.push_back(std::move(end));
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
