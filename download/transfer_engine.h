#pragma once
// Parallel photo transfers on one libcurl multi handle: up to `jobs` at once over
// kept-alive connections (many at once over one connection where an https server
// offers HTTP/2; TLS sessions and the CA store are shared by all of them), each streamed into its
// .part file by the transfer core (photo_transfer.h) with the account download's policy, resumed
// when the server proves the piece, retried with back-off. The engine only fills .part files; the
// caller moves a finished one into place.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "download/failure_kind.h"
#include "download/photo_transfer.h"
#include "download/transfer_limits.h"
#include "net/connection_cache.h"
#include "net/tls_trust.h"

namespace qqalbum {

// One photo to fetch. `tag` is the caller's, handed back in every report.
struct TransferRequest {
  std::size_t tag = 0;
  std::string url;  // in the photo list's own bytes; blanks and bytes over 0x7F get encoded
  std::filesystem::path part_path;
};

enum class TransferOutcome {
  complete,  // the whole body is in the .part file
  failed,    // given up; `reason` says why (a partial .part file stays for a later run)
  aborted,   // stopped by the abort flag; the .part file stays
};

struct TransferResult {
  TransferOutcome outcome = TransferOutcome::failed;
  std::string reason;                    // "" when complete
  FailureKind kind = FailureKind::none;  // what kind of failure; none when complete
  std::int64_t bytes = 0;                // size of the .part file at the end
  int attempts = 0;                      // requests made, restarts after a refused Range included
  long http_status = 0;                  // of the last reply; 0 when none came
  bool resumed = false;                  // some attempt continued bytes already in the file
  // The .part's bytes are proven and recorded (or being recorded) as on the disk, for a
  // later run to continue (PhotoTransfer::resumable).
  bool resumable = false;
  // A complete photo: what proves its bytes (PhotoTransfer::validators), for keeping
  // beside a .part left unmoved; nullopt when nothing does.
  std::optional<PartValidators> validators;
  // Not tried at all: an earlier photo on the same host failed its certificate, and
  // `reason` names that host and why.
  bool host_failed = false;
};

struct TransferSettings {
  // Transfers at once; kAutoJobs starts with kAutoJobsStart and lets the rate decide
  // (next_ramp), up to kAutoJobsMax, or up to kAutoStreamsMax while the photos come
  // over HTTP/2.
  int jobs = kDefaultJobs;
  int retries = kDefaultRetries;  // extra attempts after a retryable failure
  std::int64_t limit_rate = 0;    // bytes per second over all transfers; 0 = no limit
  // Slower than low_speed_bytes_per_second for this long (also: not connected after
  // this long) is a stall; at least 1.
  int stall_timeout_seconds = kDefaultStallTimeoutSeconds;
  long low_speed_bytes_per_second = kLowSpeedBytesPerSecond;
  // Back-off before retry n (1-based): base * 2^(n-1), at most `backoff_max`, times a
  // random factor in [0.5, 1]; a Retry-After reply header (at most `retry_after_max`)
  // is waited instead when it asks for longer.
  std::chrono::milliseconds backoff_base = kBackoffBase;
  std::chrono::milliseconds backoff_max = kBackoffMax;
  std::chrono::seconds retry_after_max = kRetryAfterMax;
  // A decoded (gzip or deflate) body beyond this is a failure, not a full disk.
  std::uint64_t max_decoded_bytes = kMaxDecodedBytes;
  // Whom https photo hosts are trusted by. A host whose certificate fails is failed
  // once: the photos on it that have not started yet are not tried.
  TlsTrust trust;
  // When given (it must outlive the run), a transfer that needs a new connection takes
  // one opened ahead there, and the engine closes those left over.
  ConnectionCache* connections = nullptr;
  // The file system the .part files are reached through (it must outlive the run);
  // null: the real one.
  FileSystem* file_system = nullptr;
};

// The transfer core's policy for these settings: the account download's policy with
// the stall, retry, decode and rate limits above (the rate split over the jobs).
TransferPolicy transfer_policy(const TransferSettings& settings);

// The wait before retry `retry` (1-based) as `settings` says (see backoff_base), for a
// photo and for a list of the account download alike: `jitter` is the random factor
// (0.5 to 1), `retry_after` the Retry-After value of the reply that asked for it ("" when
// none; one that cannot be read is left out).
std::chrono::milliseconds retry_delay(const TransferSettings& settings, int retry,
                                      const std::string& retry_after, double jitter);

// Where the adaptive connection count stands.
struct RampState {
  int connections = kAutoJobsStart;  // transfers allowed at once now
  int best_connections = 0;          // the count of the best window so far
  double best_rate = 0;              // bytes per second of that window
  bool settled = false;              // no more growth
};

// One measured window of a run.
struct RampSample {
  double rate = 0;         // bytes per second received over the window
  bool saturated = false;  // as many transfers ran as were allowed, the whole window
  bool refused = false;    // a connection was refused or reset in it
  int queued = 0;          // transfers taken back because the server left them unserved
  // The replies come as streams of a shared connection: the last one that ended, in
  // this window or before, came over HTTP/2.
  bool multiplexed = false;
};

// The next connection count as a pure function of the last window: a refused or reset
// connection, or a queued transfer, cuts the count (by a quarter, or to what was
// served) and settles it; an unsaturated window, or one that received no byte yet,
// changes nothing; while not settled, a rate at least 5 % above the best so far
// doubles the count (so a run reaches the most in a few windows, before a small album
// is over), and one that is not settles it back at the best window's count. A
// multiplexed window lifts the count to the most at once and settles it there (streams
// cost the server no connection; a refusal still cuts it). Always within [min, max]:
// the caller passes the most for the protocol of the window (kAutoStreamsMax for
// streams).
RampState next_ramp(RampState state, const RampSample& sample, int min_connections,
                    int max_connections);

// The run's one rate budget, a token bucket: bytes are taken as they arrive, and a
// transfer that finds it empty pauses until it refills. At most 1/20 s of bytes build
// up while nobody takes them. Used on the engine's thread only.
class RateBudget {
 public:
  // A budget of `bytes_per_second`; 0 or less gives every byte at once.
  explicit RateBudget(std::int64_t bytes_per_second);
  // true (and the bytes counted) while the budget is not overdrawn; false: pause.
  bool take(std::int64_t bytes, std::chrono::steady_clock::time_point now);
  // How long until the budget has bytes again; 0 when it has them now.
  std::chrono::milliseconds wait(std::chrono::steady_clock::time_point now);

 private:
  void refill(std::chrono::steady_clock::time_point now);

  std::int64_t rate_;
  double capacity_;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// Where the engine takes its work from and reports to; all calls come on the thread
// that runs TransferEngine::run.
class TransferSource {
 public:
  virtual ~TransferSource() = default;
  // The next photo to start; nullopt when none is ready now (more may come later).
  virtual std::optional<TransferRequest> next() = 0;
  // true once next() will never give another photo.
  virtual bool exhausted() const = 0;
  // The end of one photo, each exactly once (also on abort, for every started one).
  virtual void finished(const TransferRequest& request, const TransferResult& result) = 0;
  // `bytes` more of photo `tag` were written.
  virtual void received(std::size_t tag, std::int64_t bytes) {}
  // About ten times a second while the engine runs.
  virtual void tick() {}
};

class TransferEngine {
 public:
  explicit TransferEngine(TransferSettings settings);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Runs until the source is exhausted and every photo finished, or until `keep_going`
  // (when given; asked at least ten times a second) says no: then no new photo starts,
  // running ones end as aborted. Once a photo failed for a full disk (FailureKind
  // disk_full) the source is asked for no more photos, retries waiting fail for the
  // same cause, running photos end, and the run returns. false when the engine could not be set up
  // (no photo was started then).
  bool run(TransferSource& source, const std::function<bool()>& keep_going = {});

  // Makes a waiting run() look at its source again now; callable from any thread.
  void wake();

  // Transfers allowed at once now: the fixed jobs, or where the adaptive count stands
  // (after run(): where it settled).
  int connections() const;
  // The most photos whose requests were out at the same time so far (a photo waiting
  // for a free connection or HTTP/2 stream is not counted); 0 before any went out.
  int most_at_once() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qqalbum
