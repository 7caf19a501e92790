#pragma once
// The window's account download: run_account_download on a worker thread of its own,
// every observer call handed to the window thread as a queued call, and the tally the
// window shows from it. The worker touches no widget and no global; the window thread
// owns the tally and is the only one that reads it.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/account_download.h"

namespace qqalbum {

// One failure listed to the user at the end of an account download.
struct AccountFailure {
  std::string album;   // the album's name
  std::string photo;   // the photo's name, else its ID; "" when the whole album failed
  std::string reason;  // as the account download gives it (the detail, in English)
  FailureKind kind = FailureKind::other;
  long http_status = 0;      // the status when kind is http_status; else 0
  bool whole_album = false;  // the album failed, not one photo of it
};

// The failures of one kind (and HTTP status): how many, and the first of them.
struct FailureCause {
  FailureKind kind = FailureKind::other;
  long http_status = 0;  // with http_status: the status, 0 for statuses past the kept ones
  int photos = 0;        // failed photos of this kind
  int albums = 0;        // whole albums that failed for it
  std::vector<AccountFailure> first;  // the first AccountTally::kFailuresKeptPerCause, in order
};

// What the window knows of one account download, built from the observer's calls in
// their order. Window thread only.
class AccountTally {
 public:
  // Failures kept for the list, per cause; later ones are only counted.
  static constexpr int kFailuresKeptPerCause = 10;
  // HTTP statuses that are causes of their own; later ones share one.
  static constexpr int kHttpCausesMax = 8;

  // The album list came: each public album's ID with the photo count its row claims
  // (negative counts as 0), in list order; a repeated ID counts once per album.
  void albums_listed(const std::vector<std::pair<std::string, int>>& public_albums);
  // A protected album was left out.
  void album_skipped();
  // A public album could not be downloaded at all; its claimed photos are no longer known.
  void album_failed(const std::string& album_id, const std::string& name, const std::string& reason,
                    FailureKind kind = FailureKind::other, long http_status = 0);
  // Album `album` (the observer's handle) starts with `total` photos, which replace the
  // count its row claimed.
  void album_started(int album, const std::string& album_id, const std::string& name, int total);
  // One photo of a started album ended; an unknown handle counts with an empty album name.
  void photo(int album, const PhotoEnd& end);

  // Albums begun (started or failed): the "a" of "a/b".
  int album() const { return albums_begun_; }
  // Public albums of the list; 0 until it came.
  int albums() const { return albums_; }
  // Photos ended, however they ended.
  int photos_done() const { return counts_.saved + counts_.present + counts_.failed; }
  // Photos of the started albums, plus the counts claimed for the albums not yet begun;
  // never below photos_done().
  int photos_known() const;
  // Photos by how they ended.
  const PhotoCounts& counts() const { return counts_; }
  // Protected albums left out.
  int skipped_albums() const { return skipped_; }
  // The failures (failed photos and failed albums) by kind, and by status for
  // http_status, in the order each cause first came; a failure of kind none counts as
  // other.
  const std::vector<FailureCause>& failure_causes() const { return causes_; }
  // Every failure, the listed ones included.
  int failures_total() const { return failures_total_; }

 private:
  void add_failure(AccountFailure failure);
  // Forgets one claim of `album_id`; its claimed count, 0 when none was left.
  int take_claim(const std::string& album_id);

  int albums_ = 0;
  int albums_begun_ = 0;
  int skipped_ = 0;
  long long known_ = 0;                     // started albums' totals plus the claims still held
  std::multimap<std::string, int> claims_;  // album ID -> photos its row claims
  std::map<int, std::string> names_;        // observer handle -> album name
  PhotoCounts counts_;
  std::vector<FailureCause> causes_;  // one per FailureKind, kHttpCausesMax + 1 for http_status
  int failures_total_ = 0;
};

// One account download on a worker thread. Made, driven and destroyed on the window
// thread; its callbacks run there too, through queued calls, and never after it is
// destroyed. Destroying it stops the run and waits for the worker, which ends within
// about a tenth of a second once stopped (transfers are aborted, .part files stay).
class AccountRunner final : public QObject {
  Q_OBJECT

 public:
  // Called at most ten times a second while the tally changes.
  using ProgressCallback = std::function<void()>;
  // Called once with the run's outcome; no progress call follows.
  using FinishedCallback = std::function<void(const AccountOutcome&)>;

  // Starts the run at once. `catalogue` is called on the worker and list threads; its
  // requests give up once the run is stopped (when the Qt event pump is installed).
  AccountRunner(AccountSettings settings, AccountCatalogue catalogue, ProgressCallback progress,
                FinishedCallback finished, QObject* parent = nullptr);
  ~AccountRunner() override;
  AccountRunner(const AccountRunner&) = delete;
  AccountRunner& operator=(const AccountRunner&) = delete;

  // Asks the run to end: no further photo or list starts, running transfers are aborted.
  // Callable again; the finished callback still comes (unless the runner goes first).
  void stop();
  // true from the start until the finished callback has been called.
  bool running() const { return running_; }
  // What the window has heard so far.
  const AccountTally& tally() const { return tally_; }

 private:
  class Forwarder;

  // Runs `step` on the window thread; callable from any thread.
  void post(std::function<void()> step);
  // A change of the tally: the next refresh tick reports it.
  void changed() { dirty_ = true; }
  void finish(const AccountOutcome& outcome);

  ProgressCallback progress_;
  FinishedCallback finished_;
  AccountTally tally_;
  QTimer refresh_;  // ticks ten times a second while the run lasts
  bool dirty_ = false;
  bool running_ = true;
  std::atomic<bool> stop_{false};  // read by the keep-going test on the run's threads
  std::thread worker_;             // last: started once everything above is ready
};

}  // namespace qqalbum
