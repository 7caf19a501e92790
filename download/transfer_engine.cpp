#include "download/transfer_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <random>
#include <string_view>
#include <vector>

#include "download/file_fetcher.h"
#include "net/cookie_store.h"
#include "net/curl_support.h"

namespace qqalbum {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAcceptedEncodings = "gzip, deflate";
constexpr long kMaxRedirects = 20;
constexpr std::size_t kWriteBufferBytes = 64 * 1024;
constexpr long kReceiveBufferBytes = 64 * 1024;
constexpr auto kTickInterval = std::chrono::milliseconds(100);
// A server that keeps answering a Range request with the wrong piece is asked for
// the whole photo this many times before the photo fails.
constexpr int kMaxRestarts = 3;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The first byte position of "bytes FIRST-LAST/TOTAL"; nullopt when it is not one.
std::optional<std::int64_t> content_range_start(const std::string& value) {
  const std::string text = lower(value);
  if (text.rfind("bytes ", 0) != 0) return std::nullopt;
  std::size_t i = 6;
  while (i < text.size() && text[i] == ' ') ++i;
  std::int64_t start = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && start < (std::int64_t{1} << 50)) {
    start = start * 10 + (text[i] - '0');
    digits = true;
    ++i;
  }
  if (!digits || i >= text.size() || text[i] != '-') return std::nullopt;
  return start;
}

bool retryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// What the status line and headers of a reply mean for the photo.
enum class Verdict {
  undecided,
  write,        // a body to keep: append to what the file holds (after any truncation)
  retry,        // 5xx or 429: try again later
  restart,      // the Range was not honoured as asked: ask for the whole photo
  fail,         // any other status: the photo failed
  too_large,    // a decoded body over the settings' cap
  write_error,  // the .part file could not take the bytes
};

}  // namespace

struct TransferEngine::Impl {
  // One photo's life across its attempts.
  struct Transfer {
    TransferRequest request;
    int retries_used = 0;
    int restarts = 0;
    int attempts = 0;
    bool resumed = false;
    long last_status = 0;
    std::string last_reason;
    std::string retry_after;  // of the last reply
    Clock::time_point due;
  };

  // A connection-sized worker: its easy handle is reused photo after photo.
  struct Slot {
    Impl* engine = nullptr;
    CurlEasy easy;
    CurlList headers;
    CurlUrl url;
    std::optional<Transfer> transfer;
    int fd = -1;
    std::vector<char> buffer;
    std::int64_t offset = 0;   // bytes in the file when this attempt began
    std::int64_t written = 0;  // bytes this attempt added
    Verdict verdict = Verdict::undecided;
    std::string reason;
    long status = 0;
    std::string content_range;
    std::string content_encoding;
    std::string retry_after;
  };

  explicit Impl(TransferSettings s) : settings(s), random(std::random_device{}()) {}

  TransferSettings settings;
  bool ready = false;
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Slot>> slots;
  std::deque<Transfer> waiting;  // retries and restarts, earliest due first
  TransferSource* source = nullptr;
  std::mt19937 random;

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  bool flush(Slot& slot) {
    std::size_t done = 0;
    while (done < slot.buffer.size()) {
      const ssize_t n = ::write(slot.fd, slot.buffer.data() + done, slot.buffer.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    slot.buffer.clear();
    return true;
  }

  // Looks at the reply's status and headers once, before its first body byte (or at
  // its end for an empty body).
  void decide(Slot& slot) {
    if (slot.verdict != Verdict::undecided) return;
    long status = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    slot.status = status;
    const std::string encoding = lower(slot.content_encoding);
    const bool encoded = !encoding.empty() && encoding != "identity";
    if (status >= 200 && status < 300) {
      if (status == 206) {
        const auto start = content_range_start(slot.content_range);
        if (slot.offset == 0) {
          slot.verdict = Verdict::fail;
          slot.reason = "HTTP 206 without a Range request";
        } else if (encoded || !start || *start != slot.offset) {
          slot.verdict = Verdict::restart;
        } else {
          slot.verdict = Verdict::write;
          slot.transfer->resumed = true;
        }
        return;
      }
      // A whole body: whatever the file held goes.
      if (slot.offset > 0) {
        slot.buffer.clear();
        if (::ftruncate(slot.fd, 0) != 0) {
          slot.verdict = Verdict::write_error;
          slot.reason = "cannot empty the .part file";
          return;
        }
        slot.offset = 0;
      }
      slot.verdict = Verdict::write;
      return;
    }
    if (status == 416 && slot.offset > 0) {
      slot.verdict = Verdict::restart;
    } else if (status >= 500 || status == 429) {
      slot.verdict = Verdict::retry;
      slot.reason = "HTTP " + std::to_string(status);
    } else {
      slot.verdict = Verdict::fail;
      slot.reason = "HTTP " + std::to_string(status);
    }
  }

  bool setup() {
    ensure_curl_initialized();
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    const int jobs = std::max(1, settings.jobs);
    for (int i = 0; i < jobs; ++i) {
      auto slot = std::make_unique<Slot>();
      slot->engine = this;
      slot->easy.reset(curl_easy_init());
      if (!slot->easy) return false;
      slot->buffer.reserve(kWriteBufferBytes);
      slots.push_back(std::move(slot));
    }
    return true;
  }

  // Opens the .part file and starts one attempt of `transfer` on `slot`; false (with
  // the photo reported) when it cannot start.
  bool start(Slot& slot, Transfer transfer) {
    ++transfer.attempts;
    slot.transfer = std::move(transfer);
    Transfer& t = *slot.transfer;
    slot.verdict = Verdict::undecided;
    slot.reason.clear();
    slot.status = 0;
    slot.content_range.clear();
    slot.content_encoding.clear();
    slot.retry_after.clear();
    slot.written = 0;
    slot.buffer.clear();

    const auto fail_now = [&](const std::string& reason) {
      TransferResult result;
      result.outcome = TransferOutcome::failed;
      result.reason = reason;
      result.attempts = t.attempts;
      Transfer done = std::move(t);
      close_file(slot);
      slot.transfer.reset();
      source->finished(done.request, result);
      return false;
    };

    const auto target = wire_url(t.request.url);
    if (!target) return fail_now("not an http or https URL without control bytes");

    // Never through a link: the folder is ours, whatever a name in it points to.
    slot.fd = ::open(t.request.part_path.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (slot.fd < 0) return fail_now("cannot open " + t.request.part_path.filename().string());
    struct stat info {};
    if (::fstat(slot.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      return fail_now("not a regular file: " + t.request.part_path.filename().string());
    }
    slot.offset = info.st_size;

    CURL* h = slot.easy.get();
    curl_easy_reset(h);
    slot.headers.reset();
    for (const char* line : photo_request_lines()) {
      if (!append_header(slot.headers, line)) return fail_now("out of memory");
    }
    if (slot.offset > 0 &&
        !append_header(slot.headers, "Range:bytes=" + std::to_string(slot.offset) + "-")) {
      return fail_now("out of memory");
    }
    // A header line (not CURLOPT_COOKIE), so that libcurl drops it on a redirect to
    // another host, as the window's fetcher does.
    const std::string cookies = cookie_store_header("http://" + curl_url_host(*target));
    if (!cookies.empty() && !append_header(slot.headers, "Cookie: " + cookies)) {
      return fail_now("out of memory");
    }
    slot.url.reset(curl_url());
    if (!slot.url || curl_url_set(slot.url.get(), CURLUPART_URL, target->c_str(), 0) != CURLUE_OK) {
      return fail_now("not a usable URL");
    }

    curl_easy_setopt(h, CURLOPT_CURLU, slot.url.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, slot.headers.get());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    limit_to_http(h);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    const long stall = std::max(1, settings.stall_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
    if (settings.limit_rate > 0) {
      const curl_off_t share =
          std::max<curl_off_t>(1, settings.limit_rate / std::max(1, settings.jobs));
      curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, share);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &slot);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &slot);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &slot);
    if (curl_multi_add_handle(multi, h) != CURLM_OK) return fail_now("cannot start the transfer");
    return true;
  }

  void close_file(Slot& slot) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = -1;
  }

  // Puts `t` back to wait `delay`, keeping the queue in due order.
  void requeue(Transfer t, std::chrono::milliseconds delay) {
    t.due = Clock::now() + delay;
    const auto at = std::upper_bound(
        waiting.begin(), waiting.end(), t.due,
        [](Clock::time_point due, const Transfer& other) { return due < other.due; });
    waiting.insert(at, std::move(t));
  }

  std::chrono::milliseconds backoff(const Transfer& t) {
    const int exponent = std::min(t.retries_used - 1, 20);
    const auto full = std::min<std::int64_t>(settings.backoff_base.count() << exponent,
                                             settings.backoff_max.count());
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    std::chrono::milliseconds delay(
        static_cast<std::int64_t>(static_cast<double>(full) * jitter(random)));
    if (const auto asked = retry_after_seconds(t.retry_after, std::time(nullptr))) {
      const std::int64_t capped = std::min<std::int64_t>(*asked, settings.retry_after_max.count());
      delay = std::max(delay, std::chrono::milliseconds(capped * 1000));
    }
    return delay;
  }

  // The end of one attempt on `slot`.
  void attempt_done(Slot& slot, CURLcode code) {
    curl_multi_remove_handle(multi, slot.easy.get());
    if (code == CURLE_OK) decide(slot);
    bool flushed = slot.fd >= 0 && flush(slot);
    if (slot.fd >= 0 && ::close(slot.fd) != 0) flushed = false;
    slot.fd = -1;
    if (!flushed && slot.verdict == Verdict::write) {
      slot.verdict = Verdict::write_error;
      slot.reason = "cannot write the .part file";
    }

    Transfer t = std::move(*slot.transfer);
    slot.transfer.reset();
    t.last_status = slot.status;
    t.retry_after = slot.retry_after;
    TransferResult result;
    result.attempts = t.attempts;
    result.http_status = slot.status;
    result.bytes = slot.offset + slot.written;

    std::string reason;
    bool again = false;
    switch (slot.verdict) {
      case Verdict::write:
        if (code == CURLE_OK) {
          result.outcome = TransferOutcome::complete;
          result.resumed = t.resumed;
          source->finished(t.request, result);
          return;
        }
        again = retryable(code);
        reason = transport_reason(code);
        break;
      case Verdict::retry:
        again = true;
        reason = slot.reason;
        break;
      case Verdict::restart:
        if (t.restarts < kMaxRestarts) {
          ++t.restarts;
          truncate_part(t.request.part_path);
          requeue(std::move(t), std::chrono::milliseconds(0));
          return;
        }
        reason = "the server does not answer the Range request as asked";
        break;
      case Verdict::too_large:
        reason =
            "decoded body larger than " + std::to_string(settings.max_decoded_bytes >> 20) + " MiB";
        break;
      case Verdict::fail:
      case Verdict::write_error:
        reason = slot.reason;
        break;
      case Verdict::undecided:
        again = retryable(code);
        reason = transport_reason(code);
        break;
    }
    if (slot.verdict == Verdict::too_large) truncate_part(t.request.part_path);
    if (again && t.retries_used < settings.retries) {
      ++t.retries_used;
      t.last_reason = reason;
      const auto delay = backoff(t);
      requeue(std::move(t), delay);
      return;
    }
    result.outcome = TransferOutcome::failed;
    result.reason = reason;
    result.resumed = t.resumed;
    source->finished(t.request, result);
  }

  // Why a transfer that libcurl ended with `code` failed, for the list at the end.
  std::string transport_reason(CURLcode code) const {
    if (code != CURLE_OPERATION_TIMEDOUT) return curl_easy_strerror(code);
    return "timed out: no byte for " + std::to_string(settings.stall_timeout_seconds) + " s";
  }

  static void truncate_part(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    static_cast<void>(::ftruncate(fd, 0));
    ::close(fd);
  }

  void abort_all() {
    for (auto& slot : slots) {
      if (!slot->transfer) continue;
      curl_multi_remove_handle(multi, slot->easy.get());
      if (slot->fd >= 0) static_cast<void>(flush(*slot));
      close_file(*slot);
      TransferResult result;
      result.outcome = TransferOutcome::aborted;
      result.reason = "interrupted";
      result.attempts = slot->transfer->attempts;
      result.bytes = slot->offset + slot->written;
      const Transfer t = std::move(*slot->transfer);
      slot->transfer.reset();
      source->finished(t.request, result);
    }
    while (!waiting.empty()) {
      const Transfer t = std::move(waiting.front());
      waiting.pop_front();
      TransferResult result;
      result.outcome = TransferOutcome::aborted;
      result.reason = "interrupted";
      result.attempts = t.attempts;
      source->finished(t.request, result);
    }
  }

  int running() const {
    return static_cast<int>(std::count_if(slots.begin(), slots.end(),
                                          [](const auto& s) { return s->transfer.has_value(); }));
  }

  Slot* free_slot() {
    for (auto& slot : slots) {
      if (!slot->transfer) return slot.get();
    }
    return nullptr;
  }

  // Starts what may start now: due retries first, then new photos in their order.
  void fill() {
    while (Slot* slot = free_slot()) {
      if (!waiting.empty() && waiting.front().due <= Clock::now()) {
        Transfer t = std::move(waiting.front());
        waiting.pop_front();
        start(*slot, std::move(t));
        continue;
      }
      auto request = source->next();
      if (!request) return;
      Transfer t;
      t.request = std::move(*request);
      start(*slot, std::move(t));
    }
  }
};

size_t TransferEngine::Impl::on_header(char* data, size_t size, size_t count, void* user) {
  auto& slot = *static_cast<Slot*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply (after a redirect or a 100): its own headers count.
    slot.content_range.clear();
    slot.content_encoding.clear();
    slot.retry_after.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  const std::string name = lower(line.substr(0, colon));
  const std::string value = trimmed(line.substr(colon + 1));
  if (name == "content-range") slot.content_range = value;
  if (name == "content-encoding") slot.content_encoding = value;
  if (name == "retry-after") slot.retry_after = value;
  return bytes;
}

size_t TransferEngine::Impl::on_body(char* data, size_t size, size_t count, void* user) {
  auto& slot = *static_cast<Slot*>(user);
  Impl& engine = *slot.engine;
  const size_t bytes = size * count;
  engine.decide(slot);
  if (slot.verdict != Verdict::write) return 0;  // nothing but a wanted body reaches the file
  const std::string encoding = lower(slot.content_encoding);
  if (!encoding.empty() && encoding != "identity" &&
      slot.offset + slot.written + static_cast<std::int64_t>(bytes) >
          engine.settings.max_decoded_bytes) {
    slot.verdict = Verdict::too_large;
    return 0;
  }
  if (slot.buffer.size() + bytes > kWriteBufferBytes && !engine.flush(slot)) {
    slot.verdict = Verdict::write_error;
    slot.reason = "cannot write the .part file";
    return 0;
  }
  if (bytes >= kWriteBufferBytes) {
    slot.buffer.assign(data, data + bytes);
    if (!engine.flush(slot)) {
      slot.verdict = Verdict::write_error;
      slot.reason = "cannot write the .part file";
      return 0;
    }
  } else {
    slot.buffer.insert(slot.buffer.end(), data, data + bytes);
  }
  slot.written += static_cast<std::int64_t>(bytes);
  engine.source->received(slot.transfer->request.tag, static_cast<std::int64_t>(bytes));
  return bytes;
}

TransferEngine::TransferEngine(TransferSettings settings)
    : impl_(std::make_unique<Impl>(settings)) {
  // Made here, before any other thread can call wake().
  impl_->ready = impl_->setup();
}

TransferEngine::~TransferEngine() {
  if (impl_->multi != nullptr) {
    for (auto& slot : impl_->slots) {
      if (slot->transfer) curl_multi_remove_handle(impl_->multi, slot->easy.get());
      impl_->close_file(*slot);
    }
    impl_->slots.clear();
    curl_multi_cleanup(impl_->multi);
  }
}

void TransferEngine::wake() {
  if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}

bool TransferEngine::run(TransferSource& source, const std::function<bool()>& keep_going) {
  Impl& e = *impl_;
  if (!e.ready) return false;
  e.source = &source;
  auto next_tick = Clock::now() + kTickInterval;
  while (true) {
    if (keep_going && !keep_going()) {
      e.abort_all();
      break;
    }
    e.fill();
    if (e.running() == 0 && e.waiting.empty() && source.exhausted()) break;

    int still = 0;
    curl_multi_perform(e.multi, &still);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(e.multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Impl::Slot* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      const CURLcode code = message->data.result;
      if (slot != nullptr && slot->transfer) e.attempt_done(*slot, code);
    }
    e.fill();

    const auto now = Clock::now();
    if (now >= next_tick) {
      source.tick();
      next_tick = now + kTickInterval;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    if (!e.waiting.empty()) {
      const auto due =
          std::chrono::duration_cast<std::chrono::milliseconds>(e.waiting.front().due - now);
      wait = std::min(wait, std::max(due, std::chrono::milliseconds(0)));
    }
    if (e.running() == 0 && e.waiting.empty() && source.exhausted()) continue;
    curl_multi_poll(e.multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)),
                    nullptr);
  }
  source.tick();
  e.source = nullptr;
  return true;
}

std::optional<std::string> wire_url(const std::string& url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  CurlUrl parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return std::nullopt;
  }
  const std::string s = lower(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return std::nullopt;
  }
  const bool has_host = *host != '\0';
  curl_free(host);
  if (!has_host) return std::nullopt;
  char* full = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) {
    return std::nullopt;
  }
  std::string out(full);
  curl_free(full);
  return out;
}

std::optional<std::int64_t> retry_after_seconds(const std::string& value, std::time_t now) {
  const std::string text = trimmed(value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 12) return std::int64_t{1} << 40;
    return std::stoll(text);
  }
  const std::time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return when > now ? static_cast<std::int64_t>(when - now) : 0;
}

}  // namespace qqalbum
