#pragma once
// Landing finished photos, off the thread that drives the transfers: each whole .part
// file gets its photo's identity and length (photo_key_attribute) in kPhotoKeyAttribute and
// is flushed to the disk, then moved to its final name, then its folder is flushed, and
// only then is its archive line written. So after a crash a final name holds the whole photo or is
// not there, and the archive never names a file whose move did not reach the disk. Photos that
// finish together land together: their files are flushed side by side (the file system
// joins flushes that wait together into fewer journal commits), or, when many share a
// folder, by one flush of its file system, and one folder flush covers every move of
// the batch.
// A batch holds at most kMaxLandingBatch files (and kMaxLandingBatchBytes), so that a
// run asked to stop waits for one short batch, never for a backlog of photos that
// arrived faster than the disk took them: once the run's keep-going test says no, the
// worker starts no new batch, and take_back() hands the rest back as .part files,
// their validators still beside them (a landed photo's go once it is moved into place).
// A flush that finds no free descriptor waits for one (up to a minute, while the run goes
// on), as a transfer's open does, rather than fail its photo.
// The worker never touches what the download's thread reads: it hands each photo's
// end back (take()), and the download updates its own state from it.
// It also gives album folders back (give_back()): after the folder's last landings
// ended, the folder's archive is flushed, then its lock closed, so the transfers never wait
// for that flush; the download learns of it from take_given_back() and only then may
// lock the folder again.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/file_system.h"
#include "download/photo_archive.h"
#include "download/photo_transfer.h"
#include "download/unique_fd.h"

namespace qqalbum {

// The most files one batch lands. A batch is worked off whole before the run can end
// (flushes, moves, one folder flush, archive lines); on a disk that falls behind a fast
// account a landed photo costs a few milliseconds, so 32 keep a batch near a tenth of a
// second, while a folder's syncfs and fsync still cover many photos each.
inline constexpr std::size_t kMaxLandingBatch = 32;
// The most bytes one batch takes (a batch takes at least one file): large photos whose
// writeback the disk has not finished are flushed in about a tenth of a second each batch.
inline constexpr std::int64_t kMaxLandingBatchBytes = std::int64_t{16} << 20;

// One whole .part file to land.
struct Landing {
  std::size_t tag = 0;  // the caller's, handed back
  std::filesystem::path part;
  std::filesystem::path folder;
  std::string file_name;  // the final name in `folder`
  std::string key;        // the photo's archive key
  std::int64_t bytes = 0;
  // true: the final name holds the run's own damaged copy of this photo, replaced;
  // false: nothing at the final name is ever replaced.
  bool replace = false;
  // The folder's archive, which must outlive the worker; null for none. Only its
  // append() and flush() are called, on the worker's thread.
  const PhotoArchive* archive = nullptr;
  // What proves the file's bytes, kept beside it should it be taken back; nullopt when
  // nothing does.
  std::optional<PartValidators> validators;
};

// How one landing ended.
struct LandingEnd {
  Landing landing;
  PlaceResult placed = PlaceResult::failed;
  std::string reason;        // why it failed ("" when placed)
  int error = 0;             // the errno behind `reason`; 0 when none says it
  std::string archive_note;  // why the archive line was not written ("" when it was)
};

// An album folder to give back, handed over once every landing into it has ended.
struct GiveBack {
  std::size_t tag = 0;  // the caller's, handed back
  // The folder's archive, flushed first; null for none. It must outlive the worker;
  // only its flush() is called, on the worker's thread.
  const PhotoArchive* archive = nullptr;
  UniqueFd lock;  // the folder's lock, closed once the flush is done
};

// How one give-back ended: the lock is closed either way.
struct GivenBack {
  std::size_t tag = 0;
  std::string archive_note;  // why the archive could not be flushed ("" when it was)
};

// Keeps whole .part files that a stopping run took back for a later run: each gets its
// identity, its bytes reach the disk (one flush of each file system that holds several
// of them, whatever their folders; the others side by side), and then its validators record it
// whole, so that the next run asks for its last byte alone. A file that cannot be flushed keeps
// what it had. On the caller's thread.
void keep_taken_back(FileSystem& fs, const std::vector<Landing>& left);

class LandingWorker {
 public:
  // `landed` is called on the worker's thread after each batch (to wake the caller);
  // `fs` must outlive the worker. `keep_going` (when given) is asked on the worker's
  // thread before each batch: once it says no, no batch starts again (the batch in hand
  // ends, and what waits stays for take_back()).
  LandingWorker(FileSystem& fs, std::function<void()> landed,
                std::function<bool()> keep_going = {});
  // Lands what was handed over (nothing more once the keep-going test said no), then
  // stops.
  ~LandingWorker();
  LandingWorker(const LandingWorker&) = delete;
  LandingWorker& operator=(const LandingWorker&) = delete;

  // Hands over one whole .part file; it lands in the next batch.
  void add(Landing landing);
  // Hands over a folder to give back, once every landing into it has ended (take()n): it
  // is given back with the next batch, never taken back.
  void give_back(GiveBack folder);
  // The ends of the landings done since the last call, in the order they were done.
  std::vector<LandingEnd> take();
  // The folders given back since the last call.
  std::vector<GivenBack> take_given_back();
  // Waits until every landing and give-back handed over is done (their ends wait for
  // take() and take_given_back()), or, once the keep-going test said no, until the
  // batch in hand and the give-backs are; the archives are then the caller's again, to
  // flush.
  void wait_idle();
  // For a run that stops: takes back every landing not yet in a batch, their .part
  // files untouched; the batch in hand goes on (wait_idle() waits for it). Nothing when
  // none wait. Later add()s land as before, unless the keep-going test said no.
  std::vector<Landing> take_back();

 private:
  void work();
  void land(std::vector<Landing>& batch, std::vector<LandingEnd>& ends);
  // After a call failed with `error`: true, after a short wait, when it found no free
  // descriptor and may be tried again (`waits` counts the tries, up to a minute's, and
  // a stop ends them).
  bool wait_for_descriptor(int error, int& waits);

  FileSystem& fs_;
  std::function<void()> landed_;
  std::function<bool()> keep_going_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Landing> queue_;
  std::deque<GiveBack> give_backs_;
  std::vector<LandingEnd> ends_;
  std::vector<GivenBack> given_back_;
  bool busy_ = false;
  bool halted_ = false;  // the keep-going test said no: no batch starts again
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above is made
};

}  // namespace qqalbum
