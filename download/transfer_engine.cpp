#include "download/transfer_engine.h"

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "download/part_flusher.h"
#include "net/curl_support.h"

namespace qqalbum {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTickInterval = std::chrono::milliseconds(100);
// The most of one gap between two turns of the engine's loop that counts as a wait on
// the server: a longer gap is the engine's own (a slow callback, a busy machine), and
// the replies that came meanwhile are simply not read yet.
constexpr auto kMostCountedGap = 2 * kTickInterval;

// A photo whose file cannot be opened for want of a descriptor waits this long before
// it tries again, up to this many times (a minute).
constexpr auto kDescriptorWait = std::chrono::milliseconds(100);
constexpr int kMaxDescriptorWaits = 600;
// Descriptors one transfer holds at most: its socket, its .part file, its validators
// file while written; and those kept free for everything else of the process.
constexpr int kDescriptorsPerTransfer = 3;
constexpr int kDescriptorsKeptFree = 16;

// The most transfers the process's descriptor limit leaves room for, given those open
// now; `wanted` when the limit cannot be read.
int jobs_for_descriptors(int wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  std::error_code error;
  int open_now = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++open_now;
  }
  const auto room = static_cast<std::int64_t>(limit.rlim_cur) - open_now - kDescriptorsKeptFree;
  return static_cast<int>(std::min<std::int64_t>(wanted, room / kDescriptorsPerTransfer));
}

// "host:port" of `url` (its wire form), the port filled in from the scheme; "" when it
// has no host.
std::string server_of(const std::string& url) {
  const auto wire = photo_wire_url(url);
  if (!wire) return {};
  const std::string host = curl_url_host(*wire);
  if (host.empty()) return {};
  return host + ":" + curl_url_part(*wire, CURLU_DEFAULT_PORT, CURLUPART_PORT);
}

// The reason of a photo not tried because its host failed its certificate.
std::string host_failure(const std::pair<const std::string, std::string>& host) {
  return "not tried: " + host.first + " failed: " + host.second;
}

}  // namespace

std::chrono::milliseconds retry_delay(const TransferSettings& settings, int retry,
                                      const std::string& retry_after, double jitter) {
  const int exponent = std::clamp(retry - 1, 0, 20);
  const auto full = std::min<std::int64_t>(settings.backoff_base.count() << exponent,
                                           settings.backoff_max.count());
  std::chrono::milliseconds delay(static_cast<std::int64_t>(static_cast<double>(full) * jitter));
  if (const auto asked = retry_after_seconds(retry_after, std::time(nullptr))) {
    const std::int64_t capped = std::min<std::int64_t>(*asked, settings.retry_after_max.count());
    delay = std::max(delay, std::chrono::milliseconds(capped * 1000));
  }
  return delay;
}

TransferPolicy transfer_policy(const TransferSettings& settings) {
  TransferPolicy policy = account_transfer_policy(settings.stall_timeout_seconds, settings.retries);
  policy.low_speed_bytes_per_second = settings.low_speed_bytes_per_second;
  policy.max_decoded_bytes = settings.max_decoded_bytes;
  policy.trust = settings.trust;
  if (settings.limit_rate > 0) {
    // The run's budget paces the transfers (RateBudget); smaller pieces keep each
    // paused piece small against it, and a transfer slowed by our own budget is no
    // stall of the server's.
    policy.receive_buffer_bytes =
        static_cast<long>(std::clamp<std::int64_t>(settings.limit_rate / 10, 4096, 64 * 1024));
    const int jobs = settings.jobs == kAutoJobs ? kAutoJobsMax : std::max(1, settings.jobs);
    const std::int64_t share = settings.limit_rate / jobs;
    policy.low_speed_bytes_per_second = std::min<long>(
        policy.low_speed_bytes_per_second, static_cast<long>(std::max<std::int64_t>(1, share / 4)));
  }
  return policy;
}

RampState next_ramp(RampState state, const RampSample& sample, int min_connections,
                    int max_connections) {
  const auto bounded = [&](int count) {
    return std::clamp(count, min_connections, max_connections);
  };
  // A window over HTTP/1.1 after streams brings a count past its most back within it.
  state.connections = bounded(state.connections);
  if (sample.refused || sample.queued > 0) {
    const int cut = sample.refused ? state.connections - std::max(1, state.connections / 4)
                                   : state.connections - sample.queued;
    state.connections = bounded(cut);
    state.settled = true;
    return state;
  }
  if (state.settled) return state;
  if (sample.multiplexed) {
    state.connections = max_connections;
    state.settled = true;
    return state;
  }
  // No byte yet (the connections are still being made) says nothing of the count;
  // taken as a rate it settled a slow start at a single connection.
  if (!sample.saturated || sample.rate <= 0) return state;
  if (sample.rate > state.best_rate * 1.05) {
    state.best_rate = sample.rate;
    state.best_connections = state.connections;
    state.connections = bounded(state.connections * 2);
    if (state.connections == state.best_connections) state.settled = true;
  } else {
    state.connections = bounded(std::max(state.best_connections, min_connections));
    state.settled = true;
  }
  return state;
}

RateBudget::RateBudget(std::int64_t bytes_per_second)
    : rate_(bytes_per_second),
      capacity_(static_cast<double>(bytes_per_second) / 20.0),
      last_(std::chrono::steady_clock::now()) {}

void RateBudget::refill(std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (seconds > 0) tokens_ = std::min(capacity_, tokens_ + seconds * static_cast<double>(rate_));
}

bool RateBudget::take(std::int64_t bytes, std::chrono::steady_clock::time_point now) {
  if (rate_ <= 0) return true;
  refill(now);
  if (tokens_ <= 0) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

std::chrono::milliseconds RateBudget::wait(std::chrono::steady_clock::time_point now) {
  if (rate_ <= 0) return std::chrono::milliseconds(0);
  refill(now);
  if (tokens_ > 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(-tokens_ * 1000.0 / static_cast<double>(rate_)) + 1);
}

namespace {

// One photo's life across its attempts; its core keeps the counters, its file is
// closed while it waits for a retry.
struct Transfer {
  TransferRequest request;
  std::optional<PhotoTransfer> core;
  Clock::time_point due;
  int descriptor_waits = 0;  // starts put off for want of a file descriptor
  bool taken_back = false;   // once taken back from an unserved connection
  // Requests libcurl sent again on its own within one of our attempts (a refused
  // HTTP/2 stream, a GOAWAY, a reused connection found dead): each takes one of the
  // photo's retries, so that no more than --retries + 1 requests reach the server.
  int own_retries = 0;
  bool over_budget = false;  // libcurl was stopped before a request past the budget
  int own_retries_seen = 0;  // own_retries at the end of the last request
  // The last request timed out on a connection that never brought any reply.
  bool timed_out_unanswered = false;
};

// A connection-sized worker: its easy handle is reused photo after photo.
struct Slot {
  CurlEasy easy;
  std::optional<Transfer> transfer;
  bool paused = false;  // held by the rate budget
  Clock::time_point started;
  std::int64_t completed_before = 0;  // photos completed in the run when this one started
  // How long its sent request has waited for a reply while the engine's loop ran.
  Clock::duration unserved{};
  // Requests about to go out in the current attempt (libcurl's own again included),
  // and the photo's retries in all.
  int requests_this_attempt = 0;
  int retries_allowed = 0;
};

// The connections of a run that ever brought a reply, by socket. A request that timed
// out on a connection that never did (an HTTP/2 server that accepted TLS and never sent
// its SETTINGS, a server that takes connections and never answers) has its connection
// shut down, so that libcurl finds it dead and neither this photo's retry nor another
// photo waits on it again. Used on the engine's thread only.
class AnsweringSockets {
 public:
  // A reply came over `fd`.
  void answered(curl_socket_t fd) {
    if (fd != CURL_SOCKET_BAD) answered_.insert(fd);
  }
  // true when `fd` is known and never answered.
  bool silent(curl_socket_t fd) const { return fd != CURL_SOCKET_BAD && answered_.count(fd) == 0; }
  // Shuts `fd` down when it never answered; its owner (libcurl) then finds it closed.
  void drop_if_silent(curl_socket_t fd) {
    if (silent(fd)) ::shutdown(fd, SHUT_RDWR);
  }

  // CURLOPT_CLOSESOCKETFUNCTION: closes the socket as libcurl would, and forgets it,
  // so that a new connection given the same number starts silent.
  static int close_socket(void* self, curl_socket_t fd) {
    static_cast<AnsweringSockets*>(self)->answered_.erase(fd);
    return ::close(fd);
  }

 private:
  std::set<curl_socket_t> answered_;
};

// libcurl is about to send a request of `slot`'s photo (CURLOPT_PREREQFUNCTION): the
// first of an attempt is ours; one more in the same attempt is libcurl's own again and
// goes only while the photo has retries left, else the transfer is stopped.
int on_request_out(void* slot_pointer, char*, char*, int, int) {
  Slot& slot = *static_cast<Slot*>(slot_pointer);
  if (!slot.transfer || !slot.transfer->core) return CURL_PREREQFUNC_OK;
  Transfer& t = *slot.transfer;
  if (slot.requests_this_attempt++ == 0) return CURL_PREREQFUNC_OK;
  if (t.core->retries_used() + t.own_retries >= slot.retries_allowed) {
    t.over_budget = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++t.own_retries;
  return CURL_PREREQFUNC_OK;
}

// The workers of the run, made as the connection count grows, never fewer.
class Slots {
 public:
  // Makes easy handles up to `limit`; false when libcurl cannot make the first.
  bool grow_to(int limit) {
    while (static_cast<int>(slots_.size()) < limit) {
      auto slot = std::make_unique<Slot>();
      slot->easy.reset(curl_easy_init());
      if (!slot->easy) return !slots_.empty();
      slots_.push_back(std::move(slot));
    }
    return true;
  }

  // Workers with a photo.
  int running() const {
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(),
                                          [](const auto& s) { return s->transfer.has_value(); }));
  }

  // A worker for one more transfer while fewer than `limit` run; null otherwise.
  Slot* free_slot(int limit) {
    if (running() >= limit) return nullptr;
    for (auto& slot : slots_) {
      if (!slot->transfer) return slot.get();
    }
    return nullptr;
  }

  // Workers whose photo has a request out that has not ended: what truly runs, unlike
  // a photo libcurl holds back for a free connection or stream.
  int requests_out() const {
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) {
      return s->transfer.has_value() && s->requests_this_attempt > 0;
    }));
  }

  bool any_paused() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->paused; });
  }

  // Lets paused transfers go on while `budget` has bytes to give.
  void unpause(RateBudget& budget) {
    for (auto& slot : slots_) {
      if (!slot->paused || !slot->transfer) continue;
      if (budget.wait(Clock::now()).count() > 0) return;
      slot->paused = false;
      // May hand the kept bytes to the gate at once, which may pause it again.
      curl_easy_pause(slot->easy.get(), CURLPAUSE_CONT);
    }
  }

  auto begin() { return slots_.begin(); }
  auto end() { return slots_.end(); }
  void clear() { slots_.clear(); }

 private:
  std::vector<std::unique_ptr<Slot>> slots_;
};

// Transfers that wait to start again (retries, photos taken back, photos short of a
// descriptor), earliest due first, and the back-off before a retry.
class WaitingQueue {
 public:
  explicit WaitingQueue(const TransferSettings& settings)
      : settings_(settings), random_(std::random_device{}()) {}

  bool empty() const { return queue_.empty(); }
  // When the first one is due; only while not empty.
  Clock::time_point first_due() const { return queue_.front().due; }
  // The first one, taken out; only while not empty.
  Transfer take_first() {
    Transfer t = std::move(queue_.front());
    queue_.pop_front();
    return t;
  }
  // Puts `t` to wait `delay`, keeping the queue in due order.
  void put(Transfer t, std::chrono::milliseconds delay) {
    t.due = Clock::now() + delay;
    const auto at = std::upper_bound(
        queue_.begin(), queue_.end(), t.due,
        [](Clock::time_point due, const Transfer& other) { return due < other.due; });
    queue_.insert(at, std::move(t));
  }
  // Puts `t` first, due `now`.
  void put_first(Transfer t, Clock::time_point now) {
    t.due = now;
    queue_.push_front(std::move(t));
  }
  void clear() { queue_.clear(); }

  // The wait before the retry `retries_used` (1-based) asked `retry_after`.
  std::chrono::milliseconds backoff(int retries_used, const std::string& retry_after) {
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    return retry_delay(settings_, retries_used, retry_after, jitter(random_));
  }

 private:
  const TransferSettings& settings_;
  std::deque<Transfer> queue_;
  std::mt19937 random_;
};

// How many transfers may run at once: the fixed jobs, or the adaptive count that
// next_ramp sets after each measured window.
class ConnectionRamp {
 public:
  // The count to start with, for the `jobs` setting and the `most` transfers the
  // descriptor limit leaves room for.
  void start(int jobs, int most) {
    adaptive_ = jobs == kAutoJobs;
    most_ = most;
    limit_ = adaptive_ ? std::min(kAutoJobsStart, most) : most;
    ramp_.connections = limit_;
  }
  int limit() const { return limit_; }

  // A measuring window begins at `now`.
  void begin(Clock::time_point now) { window_start_ = now; }
  void received(std::int64_t bytes) { window_bytes_ += bytes; }
  // The server turned a connection away in this window.
  void refused() { window_refused_ = true; }
  // The last reply that ended came over HTTP/2 (`streams`) or not.
  void reply_over(bool streams) { multiplexed_ = streams; }

  // Ends the measuring window when due, with `running` transfers now; the first reply
  // that shows streams ends it at once, so the jump to many streams waits for no
  // window. true when the ramp has set the limit anew.
  bool measure(Clock::time_point now, int running) {
    if (running < limit_) window_saturated_ = false;
    const bool streams_unused = adaptive_ && multiplexed_ && !ramp_.settled &&
                                ramp_.connections < std::min(most_, kAutoStreamsMax);
    if (now - window_start_ < kRampWindow && !streams_unused) return false;
    const double seconds = std::chrono::duration<double>(now - window_start_).count();
    RampSample sample;
    sample.rate = static_cast<double>(window_bytes_) / seconds;
    sample.saturated = window_saturated_;
    sample.refused = window_refused_;
    sample.multiplexed = multiplexed_;
    if (adaptive_) {
      ramp_ = next_ramp(ramp_, sample, 1,
                        std::min(most_, multiplexed_ ? kAutoStreamsMax : kAutoJobsMax));
      limit_ = ramp_.connections;
    }
    window_start_ = now;
    window_bytes_ = 0;
    window_saturated_ = true;
    window_refused_ = false;
    return adaptive_;
  }

 private:
  bool adaptive_ = false;
  int limit_ = 1;
  int most_ = 1;  // what the descriptor limit leaves room for
  RampState ramp_;
  Clock::time_point window_start_;
  std::int64_t window_bytes_ = 0;
  bool window_saturated_ = true;
  bool window_refused_ = false;
  // The last reply that ended came over HTTP/2: the count is one of streams.
  bool multiplexed_ = false;
};

// Finds the sent requests that the server has left unanswered for kQueuedAfter while
// it served others (a server with a worker per connection and more connections than
// workers), so that a served connection takes their photos. Only the server's wait
// counts: the time before the request is sent (connect, TLS) and the engine's own
// stalls do not, so a busy client never asks a photo twice.
class UnservedWatch {
 public:
  void begin(Clock::time_point now) { last_check_ = now; }
  void completed_one() { ++completed_; }
  // Photos completed in the run.
  std::int64_t completed() const { return completed_; }

  // The wait that counts since the last look: at most kMostCountedGap.
  Clock::duration step(Clock::time_point now) {
    const auto step = std::min<Clock::duration>(now - last_check_, kMostCountedGap);
    last_check_ = now;
    return step;
  }

  // Counts `step` for `slot`'s sent request while no reply has begun; true when it has
  // waited long enough, with `limit` transfers allowed, to be taken back.
  bool overdue(Slot& slot, Clock::duration step, int limit) const {
    if (!slot.transfer || slot.paused || slot.transfer->taken_back) return false;
    if (slot.transfer->core->http_status() != 0) return false;
    long request_bytes = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_REQUEST_SIZE, &request_bytes);
    if (request_bytes <= 0) return false;
    slot.unserved += step;
    if (slot.unserved < kQueuedAfter) return false;
    return completed_ - slot.completed_before >= std::max(2, limit / 2);
  }

 private:
  Clock::time_point last_check_;  // the loop's last look at unserved requests
  std::int64_t completed_ = 0;
};

// Hosts ("host:port") whose certificate failed, with the failure's reason: the photos
// there that have not started are not tried.
class UntrustedHosts {
 public:
  // Why the photo at `url` is not tried; nullopt when its host is not known to fail.
  std::optional<std::string> refusal(const std::string& url) const {
    if (hosts_.empty()) return std::nullopt;
    const auto host = hosts_.find(server_of(url));
    if (host == hosts_.end()) return std::nullopt;
    return host_failure(*host);
  }
  // Records that `server` failed its certificate for `reason`. nullopt when it is the
  // first such failure there; else the reason for a photo that waited on the same
  // handshake.
  std::optional<std::string> record(const std::string& server, const std::string& reason) {
    const auto [host, first] = hosts_.emplace(server, reason);
    if (first) return std::nullopt;
    return host_failure(*host);
  }

 private:
  std::map<std::string, std::string> hosts_;
};

// Hosts ("host:port") that said "less" (a refused connection or stream, a GOAWAY, a
// 429 or 503), each with the end of its back-off: every photo of the host waits it out
// before it starts, not only the one that was refused.
class HostBackoffs {
 public:
  // `server` is backing off until `until` (a later end than one already held wins).
  void hold(const std::string& server, Clock::time_point until) {
    if (server.empty()) return;
    auto& end = until_[server];
    end = std::max(end, until);
  }
  // The end of `server`'s back-off when it lasts past `now`; nullopt otherwise.
  std::optional<Clock::time_point> held(const std::string& server, Clock::time_point now) {
    const auto it = until_.find(server);
    if (it == until_.end()) return std::nullopt;
    if (it->second <= now) {
      until_.erase(it);
      return std::nullopt;
    }
    return it->second;
  }

 private:
  std::map<std::string, Clock::time_point> until_;
};

}  // namespace

struct TransferEngine::Impl {
  explicit Impl(TransferSettings s)
      : settings(s),
        policy(transfer_policy(s)),
        budget(s.limit_rate),
        waiting(settings),
        flusher(file_system_or_posix(s.file_system)) {}

  TransferSettings settings;
  TransferPolicy policy;
  RateBudget budget;  // one budget for every transfer of the run
  bool ready = false;
  // Declared before the handles: libcurl reports sockets it closes while they go.
  AnsweringSockets sockets;
  // TLS sessions of the run, so a new connection to a host resumes one instead of a
  // full handshake; only this thread uses it, so it needs no lock. Outlives the handles.
  CurlShare share;
  CurlMulti multi;
  Slots slots;
  WaitingQueue waiting;
  ConnectionRamp ramp;
  UnservedWatch unserved;
  UntrustedHosts untrusted;
  HostBackoffs backoffs;
  // A new photo was held for its host's back-off: the source is not asked for more
  // before then (the engine learns a photo's host only by taking it).
  Clock::time_point source_held_until{};
  TransferSource* source = nullptr;
  // A photo failed for a full disk: nothing more starts; running photos end.
  bool disk_full = false;
  // The most requests that were out at the same time in the run.
  int most_at_once = 0;
  // Flushes the .part files as their bodies arrive and records how much of each is on
  // the disk, off this thread; a run waits for it before it ends.
  PartFlusher flusher;

  bool setup() {
    ensure_curl_initialized();
    multi.reset(curl_multi_init());
    if (!multi) return false;
    // Photos to one HTTP/2 server share its connection as streams (see prepare's wait
    // for a connection to multiplex on); an HTTP/1.1 server gets a connection each.
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Never more connections to one host than HTTP/1.1 would get: over HTTP/2 a photo
    // that finds every stream of the open connections taken waits for one to end (a
    // server that allows one stream at a time gets a connection per photo otherwise).
    const long most_per_host =
        settings.jobs == kAutoJobs ? kAutoJobsMax : std::max(1, settings.jobs);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, most_per_host);
    share.reset(curl_share_init());
    if (share) curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    const int wanted = (settings.jobs == kAutoJobs) ? std::max(kAutoJobsMax, kAutoStreamsMax)
                                                    : std::max(1, settings.jobs);
    ramp.start(settings.jobs, std::clamp(jobs_for_descriptors(wanted), 1, wanted));
    return slots.grow_to(ramp.limit());
  }

  // Ends the measuring window when due and lets the ramp set the limit.
  void measure(Clock::time_point now) {
    if (ramp.measure(now, slots.running())) slots.grow_to(ramp.limit());
  }

  // Takes back the transfers the watch finds overdue: the request is cancelled (its
  // connection closed) before the photo is asked again, first; the connection count
  // stays, as nothing was refused.
  void take_back_queued(Clock::time_point now) {
    const auto step = unserved.step(now);
    for (auto& slot : slots) {
      if (!unserved.overdue(*slot, step, ramp.limit())) continue;
      curl_multi_remove_handle(multi.get(), slot->easy.get());
      Transfer t = std::move(*slot->transfer);
      slot->transfer.reset();
      t.core->file().close();
      t.taken_back = true;
      waiting.put_first(std::move(t), now);
    }
  }

  // The photo's end, reported once; the slot is free afterwards.
  // `kind` of a failure; a failure without one is reported as other.
  void report(Slot& slot, TransferOutcome outcome, std::string reason,
              FailureKind kind = FailureKind::other) {
    Transfer t = std::move(*slot.transfer);
    slot.transfer.reset();
    report(std::move(t), outcome, std::move(reason), kind);
  }

  void report(Transfer t, TransferOutcome outcome, std::string reason,
              FailureKind kind = FailureKind::other, bool host_failed = false) {
    TransferResult result;
    result.outcome = outcome;
    result.reason = std::move(reason);
    if (outcome == TransferOutcome::failed) {
      result.kind = kind == FailureKind::none ? FailureKind::other : kind;
      if (result.kind == FailureKind::disk_full) disk_full = true;
    }
    result.host_failed = host_failed;
    if (t.core) {
      t.core->file().close();
      result.attempts = t.core->requests();
      result.http_status = t.core->http_status();
      result.bytes = t.core->file().size();
      result.resumed = t.core->resumed();
      result.resumable = t.core->resumable();
      if (outcome == TransferOutcome::complete) {
        result.validators = t.core->validators();
        // The flusher must not write validators after the landing removed them.
        t.core->settle_for_landing();
      }
    }
    source->finished(t.request, result);
  }

  // Opens the photo's .part file (never through a link) and readies its core; the
  // reason when it cannot.
  std::optional<std::string> open(Transfer& t) {
    if (t.core) {
      if (t.core->file().reopen(true)) return std::nullopt;
    } else if (auto file = PhotoFile::open_for_append(t.request.part_path, true,
                                                      file_system_or_posix(settings.file_system))) {
      const std::size_t tag = t.request.tag;
      t.core.emplace(policy, t.request.url, std::move(*file), std::nullopt,
                     [this, tag](std::int64_t bytes) {
                       ramp.received(bytes);
                       source->received(tag, bytes);
                     });
      t.core->set_flusher(&flusher);
      return std::nullopt;
    }
    return "cannot open " + t.request.part_path.filename().string() + ": " + std::strerror(errno);
  }

  // Starts the next request of the slot's photo; false (with the photo reported) when
  // it cannot start.
  bool launch(Slot& slot) {
    PhotoTransfer& core = *slot.transfer->core;
    slot.paused = false;
    slot.unserved = {};
    if (settings.limit_rate > 0) {
      core.set_gate([this, &slot](std::int64_t bytes) {
        if (budget.take(bytes, Clock::now())) return true;
        slot.paused = true;
        return false;
      });
    }
    if (!core.prepare(slot.easy.get())) {
      report(slot, TransferOutcome::failed, core.reason(), core.kind());
      return false;
    }
    if (settings.connections != nullptr) settings.connections->offer_to(slot.easy.get());
    if (share) curl_easy_setopt(slot.easy.get(), CURLOPT_SHARE, share.get());
    curl_easy_setopt(slot.easy.get(), CURLOPT_PRIVATE, &slot);
    slot.requests_this_attempt = 0;
    slot.retries_allowed = std::max(0, settings.retries);
    curl_easy_setopt(slot.easy.get(), CURLOPT_CLOSESOCKETFUNCTION, &AnsweringSockets::close_socket);
    curl_easy_setopt(slot.easy.get(), CURLOPT_CLOSESOCKETDATA, &sockets);
    curl_easy_setopt(slot.easy.get(), CURLOPT_PREREQFUNCTION, &on_request_out);
    curl_easy_setopt(slot.easy.get(), CURLOPT_PREREQDATA, &slot);
    if (curl_multi_add_handle(multi.get(), slot.easy.get()) != CURLM_OK) {
      report(slot, TransferOutcome::failed, "cannot start the transfer");
      return false;
    }
    return true;
  }

  bool start(Slot& slot, Transfer transfer) {
    if (auto refusal = untrusted.refusal(transfer.request.url)) {
      report(std::move(transfer), TransferOutcome::failed, std::move(*refusal),
             FailureKind::tls_untrusted, true);
      return false;
    }
    if (auto why = open(transfer)) {
      if ((errno == EMFILE || errno == ENFILE) && transfer.descriptor_waits < kMaxDescriptorWaits) {
        // Out of descriptors is a wait, not the photo's fault: try again shortly.
        ++transfer.descriptor_waits;
        waiting.put(std::move(transfer), kDescriptorWait);
        return false;
      }
      const FailureKind kind = failure_kind_from_errno(errno);
      report(std::move(transfer), TransferOutcome::failed, std::move(*why), kind);
      return false;
    }
    slot.transfer = std::move(transfer);
    slot.started = Clock::now();
    slot.completed_before = unserved.completed();
    return launch(slot);
  }

  // The end of one request on `slot`: the core says what comes next.
  void request_done(Slot& slot, CURLcode code) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_ACTIVESOCKET, &fd);
    long status = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) sockets.answered(fd);
    // Without a socket left (libcurl closed the connection at the time-out) a new
    // connection made for this request, connected and without a reply, is the silent one.
    long new_connections = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_NUM_CONNECTS, &new_connections);
    curl_off_t connected_after = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_CONNECT_TIME_T, &connected_after);
    slot.transfer->timed_out_unanswered =
        code == CURLE_OPERATION_TIMEDOUT && status == 0 &&
        (fd != CURL_SOCKET_BAD ? sockets.silent(fd) : new_connections > 0 && connected_after > 0);
    if (code == CURLE_OPERATION_TIMEDOUT) sockets.drop_if_silent(fd);
    curl_multi_remove_handle(multi.get(), slot.easy.get());
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
        code == CURLE_GOT_NOTHING) {
      ramp.refused();  // the server turns connections away: fewer of them
    }
    if (code == CURLE_OK) {
      long version = 0;
      curl_easy_getinfo(slot.easy.get(), CURLINFO_HTTP_VERSION, &version);
      ramp.reply_over(version == CURL_HTTP_VERSION_2_0);
    }
    PhotoTransfer& core = *slot.transfer->core;
    const int own_retries_before = slot.transfer->own_retries_seen;
    slot.transfer->own_retries_seen = slot.transfer->own_retries;
    // The server said "less": a refused connection, refused streams or a GOAWAY that
    // libcurl sent again on its own, a 429 or a 503.
    const bool refusal = code == CURLE_COULDNT_CONNECT || slot.transfer->over_budget ||
                         slot.transfer->own_retries > own_retries_before || status == 429 ||
                         status == 503;
    if (slot.transfer->over_budget) {
      // libcurl would have sent the photo's request once more than its budget.
      ramp.refused();
      backoffs.hold(server_of(slot.transfer->request.url),
                    Clock::now() + waiting.backoff(1, core.retry_after()));
      const int requests = core.requests() + slot.transfer->own_retries;
      report(slot, TransferOutcome::failed,
             "the server refused the request (an HTTP/2 stream refused, or the connection "
             "closed before the reply), " +
                 std::to_string(requests) + " times",
             FailureKind::connection_refused);
      return;
    }
    switch (core.end_request(code)) {
      case NextStep::follow_redirect:
      case NextStep::refetch_undecoded:
      case NextStep::restart_whole:
        launch(slot);
        return;
      case NextStep::retry: {
        if (core.retries_used() + slot.transfer->own_retries > slot.retries_allowed) {
          // libcurl's own requests again took the retries this one would need.
          return failed(slot, core);
        }
        core.file().close();
        const auto delay = waiting.backoff(core.retries_used(), core.retry_after());
        if (refusal) backoffs.hold(server_of(slot.transfer->request.url), Clock::now() + delay);
        Transfer t = std::move(*slot.transfer);
        slot.transfer.reset();
        waiting.put(std::move(t), delay);
        return;
      }
      case NextStep::done:
        // The disk starts writing the photo now, so that the flush before its move into
        // place (on the caller's landing thread) finds little left to wait for.
        if (!core.file().start_writeback() || !core.file().close()) {
          const FailureKind kind = failure_kind_from_errno(errno);
          report(slot, TransferOutcome::failed,
                 std::string("cannot write the .part file: ") + std::strerror(errno), kind);
        } else {
          unserved.completed_one();
          report(slot, TransferOutcome::complete, "");
        }
        return;
      case NextStep::fail:
        // Out of retries, the photo still holds its host's other photos back.
        if (refusal) {
          backoffs.hold(
              server_of(slot.transfer->request.url),
              Clock::now() + waiting.backoff(core.retries_used() + 1, core.retry_after()));
        }
        return failed(slot, core);
    }
  }

  // A photo given up. An untrusted certificate fails every photo on its host: the rest
  // are not tried, and those that were waiting on the same handshake end the same way.
  void failed(Slot& slot, PhotoTransfer& core) {
    if (core.kind() == FailureKind::tls_untrusted) {
      char* url = nullptr;
      curl_easy_getinfo(slot.easy.get(), CURLINFO_EFFECTIVE_URL, &url);
      const std::string server = url != nullptr ? server_of(url) : std::string();
      if (auto same_handshake = untrusted.record(server, core.reason())) {
        Transfer t = std::move(*slot.transfer);
        slot.transfer.reset();
        report(std::move(t), TransferOutcome::failed, std::move(*same_handshake),
               FailureKind::tls_untrusted, true);
        return;
      }
    }
    if (slot.transfer->timed_out_unanswered && core.kind() == FailureKind::timed_out) {
      // The core's words are of a slow reply; there was none at all.
      report(slot, TransferOutcome::failed,
             "timed out: the server never answered on this connection (nothing in " +
                 std::to_string(policy.low_speed_seconds) + " s)",
             FailureKind::timed_out);
      return;
    }
    report(slot, TransferOutcome::failed, core.reason(), core.kind());
  }

  void abort_all() {
    for (auto& slot : slots) {
      if (!slot->transfer) continue;
      curl_multi_remove_handle(multi.get(), slot->easy.get());
      slot->transfer->core->keep_for_resume();
      report(*slot, TransferOutcome::aborted, "interrupted");
    }
    while (!waiting.empty()) report(waiting.take_first(), TransferOutcome::aborted, "interrupted");
  }

  // After a full disk nothing starts: the transfers waiting fail for it at once.
  void stop_for_full_disk() {
    while (!waiting.empty()) {
      report(waiting.take_first(), TransferOutcome::failed, "not started again: the disk is full",
             FailureKind::disk_full);
    }
  }

  // Starts what may start now: due retries first, then new photos in their order.
  void fill() {
    if (disk_full) return stop_for_full_disk();
    while (Slot* slot = slots.free_slot(ramp.limit())) {
      const auto now = Clock::now();
      if (!waiting.empty() && waiting.first_due() <= now) {
        Transfer t = waiting.take_first();
        if (auto until = backoffs.held(server_of(t.request.url), now)) {
          waiting.put(std::move(t), std::chrono::ceil<std::chrono::milliseconds>(*until - now));
          continue;
        }
        start(*slot, std::move(t));
        continue;
      }
      if (now < source_held_until) return;
      auto request = source->next();
      if (!request) return;
      Transfer t;
      t.request = std::move(*request);
      if (auto until = backoffs.held(server_of(t.request.url), now)) {
        source_held_until = *until;
        waiting.put(std::move(t), std::chrono::ceil<std::chrono::milliseconds>(*until - now));
        continue;
      }
      start(*slot, std::move(t));
    }
  }

  // Nothing runs, waits, or will come (the source is exhausted or the disk full).
  bool all_done() const {
    return slots.running() == 0 && waiting.empty() && (source->exhausted() || disk_full);
  }
};

TransferEngine::TransferEngine(TransferSettings settings)
    : impl_(std::make_unique<Impl>(settings)) {
  // Made here, before any other thread can call wake().
  impl_->ready = impl_->setup();
}

TransferEngine::~TransferEngine() {
  if (impl_->multi) {
    for (auto& slot : impl_->slots) {
      if (slot->transfer) curl_multi_remove_handle(impl_->multi.get(), slot->easy.get());
    }
  }
  // Every easy handle leaves before the multi handle that ran it.
  impl_->slots.clear();
  impl_->waiting.clear();
}

int TransferEngine::connections() const {
  return impl_->ramp.limit();
}

int TransferEngine::most_at_once() const {
  return impl_->most_at_once;
}

void TransferEngine::wake() {
  if (impl_->multi) curl_multi_wakeup(impl_->multi.get());
}

bool TransferEngine::run(TransferSource& source, const std::function<bool()>& keep_going) {
  Impl& e = *impl_;
  if (!e.ready) return false;
  e.source = &source;
  const auto begun = Clock::now();
  e.ramp.begin(begun);
  e.unserved.begin(begun);
  auto next_tick = Clock::now() + kTickInterval;
  while (true) {
    if (keep_going && !keep_going()) {
      e.abort_all();
      break;
    }
    e.fill();
    if (e.all_done()) break;

    e.slots.unpause(e.budget);
    int still = 0;
    curl_multi_perform(e.multi.get(), &still);
    // Before the ends are read: requests that ended in this turn were out together.
    e.most_at_once = std::max(e.most_at_once, e.slots.requests_out());
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(e.multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      const CURLcode code = message->data.result;
      if (slot != nullptr && slot->transfer) e.request_done(*slot, code);
    }
    e.fill();

    const auto now = Clock::now();
    e.take_back_queued(now);
    e.measure(now);
    if (now >= next_tick) {
      source.tick();
      if (e.settings.connections != nullptr) e.settings.connections->close_stale();
      next_tick = now + kTickInterval;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    if (!e.waiting.empty()) {
      const auto due =
          std::chrono::duration_cast<std::chrono::milliseconds>(e.waiting.first_due() - now);
      wait = std::min(wait, std::max(due, std::chrono::milliseconds(0)));
    }
    if (e.slots.any_paused())
      wait = std::min(wait, std::max(e.budget.wait(now), std::chrono::milliseconds(1)));
    if (e.all_done()) continue;
    curl_multi_poll(e.multi.get(), nullptr, 0,
                    static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
  }
  // What the stop or the failures left unfinished is on the disk, and recorded so,
  // before the run ends.
  e.flusher.wait_idle();
  source.tick();
  e.source = nullptr;
  return true;
}

}  // namespace qqalbum
