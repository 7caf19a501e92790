#pragma once
// Raises the durable length of unfinished .part files off the thread that writes them
// (the one driving libcurl): each request flushes the file's bytes to the disk, then
// rewrites its validators with the length flushed, so that a later run continues the
// file from there and never from bytes the disk may not hold (a crash can lose or zero
// what was written after the last flush, with the size kept). The writer withdraws a
// claim before it cuts the file back or drops its validators; a request under a
// withdrawn claim writes nothing, and one whose file was moved into place meanwhile
// removes what it wrote.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "download/file_system.h"
#include "download/photo_transfer.h"

namespace qqalbum {

// One .part's right to have its validators written by the flusher; shared by the writer
// and the requests it made.
class PartClaim {
 public:
  // From now on no request under this claim writes anything; waits for one writing now.
  void withdraw();
  // Runs `write` unless the claim was withdrawn; false when it was.
  template <typename Write>
  bool while_standing(Write write) {
    std::lock_guard lock(mutex_);
    if (withdrawn_) return false;
    write();
    return true;
  }

 private:
  std::mutex mutex_;
  bool withdrawn_ = false;
};

// One request: flush `part` and record `validators` with durable = `length`.
struct DurableRequest {
  std::shared_ptr<PartClaim> claim;
  std::filesystem::path part;
  PartValidators validators;
  std::int64_t length = 0;
};

// Flushes the first `request.length` bytes of its .part (fdatasync), then, while the
// claim stands, writes its validators with that durable length; nothing when the file
// is gone or shorter. The work of one request, on the caller's thread.
void make_durable(FileSystem& fs, const DurableRequest& request);

class PartFlusher {
 public:
  // `fs` must outlive the flusher.
  explicit PartFlusher(FileSystem& fs);
  // Does every request handed over, then stops.
  ~PartFlusher();
  PartFlusher(const PartFlusher&) = delete;
  PartFlusher& operator=(const PartFlusher&) = delete;

  // Hands over a request; a later one under the same claim replaces it while it waits.
  void add(DurableRequest request);
  // Waits until every request handed over is done.
  void wait_idle();

 private:
  void work();

  FileSystem& fs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<DurableRequest> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above is made
};

}  // namespace qqalbum
