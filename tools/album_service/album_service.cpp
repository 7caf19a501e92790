#include "tools/album_service/album_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "tools/album_service/jpeg_picture.h"
#include "tools/album_service/sample_data.h"

namespace qqalbum::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Header names the service uses between its own layers; never sent as they stand.
constexpr const char* kRecordHeader = "X-Qqsim-Record";  // request -> index in the log
constexpr const char* kRawHeader = "X-Qqsim-Raw";        // response -> line sent as it stands

constexpr milliseconds kReadLimit{5000};    // a client that sends nothing is dropped
constexpr milliseconds kWriteLimit{10000};  // a client that reads nothing is dropped
constexpr milliseconds kPollSlice{50};      // how long a wait goes without looking at stop
constexpr milliseconds kDrainLimit{500};    // reading what the client still sends on close
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxRecordedHead = 64 * 1024;
constexpr std::int64_t kMaxExpectedBlob = std::int64_t{64} << 20;
constexpr int kWorkerThreads = 32;
constexpr int kListenBacklog = 128;
// Requests one connection serves when connections are kept open.
constexpr int kKeepAliveMax = 1000;
constexpr time_t kKeepAliveSeconds = 5;  // kReadLimit: an idle kept connection is dropped

// ---------------------------------------------------------------------------------
// Targets and fault switches

struct Target {
  std::string path;                      // before "?"
  std::vector<std::string> query_items;  // "&"-separated items that are not switches
  Fault fault;                           // switches of this request
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::int64_t to_int(std::string_view text, std::int64_t fallback) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : fallback;
}

// Applies one "qqsim_<name>=<value>" switch; false when `item` is not a switch.
bool apply_switch(std::string_view item, Fault& fault) {
  if (item.substr(0, 6) != "qqsim_") return false;
  const auto eq = item.find('=');
  const std::string_view name = item.substr(6, eq == std::string_view::npos ? item.npos : eq - 6);
  const std::string value =
      eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
  const bool on = !value.empty() && value != "0";
  if (name == "stall") {
    const auto comma = value.find(',');
    fault.stall_ms =
        static_cast<int>(std::clamp<std::int64_t>(to_int(value.substr(0, comma), 0), 0, 3600000));
    fault.stall_times = comma == std::string::npos
                            ? 0
                            : static_cast<int>(std::clamp<std::int64_t>(
                                  to_int(value.substr(comma + 1), 0), 0, 1000000));
  } else if (name == "status") {
    fault.status = static_cast<int>(std::clamp<std::int64_t>(to_int(value, 0), 0, 999));
  } else if (name == "cut") {
    fault.cut_after = to_int(value, -1);
  } else if (name == "nolength") {
    fault.no_content_length = on;
  } else if (name == "gzip") {
    fault.gzip = on;
    fault.gzip_twice = value == "2";
  } else if (name == "lie_length") {
    fault.lie_length = to_int(value, -1);
  } else if (name == "redirect") {
    fault.redirect_to = value;
  } else if (name == "cookie") {
    fault.set_cookie = value;
  } else if (name == "rawheader") {
    fault.raw_header = value;
  } else if (name == "fail") {
    const auto comma = value.find(',');
    if (comma != std::string::npos) {
      fault.fail_times =
          static_cast<int>(std::clamp<std::int64_t>(to_int(value.substr(0, comma), 0), 0, 1000000));
      fault.fail_status =
          static_cast<int>(std::clamp<std::int64_t>(to_int(value.substr(comma + 1), 0), 0, 999));
    }
  } else if (name == "trickle") {
    fault.trickle_ms = static_cast<int>(std::clamp<std::int64_t>(to_int(value, 0), 0, 3600000));
  }
  return true;
}

Target parse_target(std::string_view target) {
  Target t;
  const auto question = target.find('?');
  t.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return t;
  std::string_view query = target.substr(question + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (!apply_switch(item, t.fault)) t.query_items.emplace_back(item);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return t;
}

// Every switch that is on in `from` replaces the one in `into`.
void merge_fault(Fault& into, const Fault& from) {
  if (from.stall_ms > 0) {
    into.stall_ms = from.stall_ms;
    into.stall_times = from.stall_times;
  }
  if (from.status > 0) into.status = from.status;
  if (from.cut_after >= 0) into.cut_after = from.cut_after;
  if (from.no_content_length) into.no_content_length = true;
  if (from.gzip) into.gzip = true;
  if (from.gzip_twice) into.gzip_twice = true;
  if (from.trickle_ms > 0) into.trickle_ms = from.trickle_ms;
  if (from.lie_length >= 0) into.lie_length = from.lie_length;
  if (!from.redirect_to.empty()) into.redirect_to = from.redirect_to;
  if (!from.set_cookie.empty()) into.set_cookie = from.set_cookie;
  if (!from.raw_header.empty()) into.raw_header = from.raw_header;
  if (from.fail_times > 0 && from.fail_status > 0) {
    into.fail_times = from.fail_times;
    into.fail_status = from.fail_status;
  }
}

// "/a/b/c" -> {"a", "b", "c"}; "" for an empty segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "<n>.jpg" -> n; -1 otherwise.
std::int64_t jpg_number(std::string_view name) {
  constexpr std::string_view ext = ".jpg";
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return -1;
  const std::int64_t n = to_int(name.substr(0, name.size() - ext.size()), -1);
  return n;
}

// ---------------------------------------------------------------------------------
// Bodies

// Byte `i` of a generated blob of `size` bytes: a JPEG start-of-image marker at the
// front, an end-of-image marker at the back (when there is room), a pattern between.
char blob_byte(std::int64_t i, std::int64_t size) {
  if (i == 0) return static_cast<char>(0xFF);
  if (i == 1) return static_cast<char>(0xD8);
  if (size >= 4 && i == size - 2) return static_cast<char>(0xFF);
  if (size >= 4 && i == size - 1) return static_cast<char>(0xD9);
  if (i == 2) return static_cast<char>(0xFF);
  if (i == 3) return static_cast<char>(0xE0);
  return static_cast<char>((i * 131 + (i >> 10)) & 0x7F);
}

void fill_blob(std::int64_t offset, std::size_t n, std::int64_t size, char* out) {
  for (std::size_t k = 0; k < n; ++k)
    out[k] = blob_byte(offset + static_cast<std::int64_t>(k), size);
}

// What a path serves without faults.
struct Served {
  int status = 200;
  std::string content_type = "text/html";
  std::string body;
  std::int64_t blob_size = -1;  // >= 0: a generated blob of this size instead of `body`
};

// A strong ETag for the bytes of `served`: a hash of the body, or of a blob's size.
std::string picture_etag(const Served& served) {
  std::uint64_t hash = 14695981039346656037ull;
  const std::string key =
      served.blob_size >= 0 ? "blob:" + std::to_string(served.blob_size) : served.body;
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) tag += kHex[(hash >> shift) & 0xF];
  return tag + "\"";
}

// The body as sent: in memory, or generated blob bytes.
struct BodyBytes {
  std::shared_ptr<const std::string> bytes;
  std::int64_t blob_size = -1;

  std::int64_t size() const {
    return blob_size >= 0 ? blob_size : static_cast<std::int64_t>(bytes->size());
  }
  void copy(std::int64_t offset, std::size_t n, char* out) const {
    if (blob_size >= 0) {
      fill_blob(offset, n, blob_size, out);
    } else {
      std::copy_n(bytes->data() + offset, n, out);
    }
  }
};

std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// A gzip stream over a blob, made chunk by chunk so that any size fits in memory;
// with `inner`, over that stream's output instead (gzip of gzip).
class BlobGzip {
 public:
  explicit BlobGzip(std::int64_t size, std::unique_ptr<BlobGzip> inner = nullptr)
      : size_(size), inner_(std::move(inner)) {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~BlobGzip() {
    if (ok_) deflateEnd(&z_);
  }
  BlobGzip(const BlobGzip&) = delete;
  BlobGzip& operator=(const BlobGzip&) = delete;

  // The next piece of compressed output into `out`; false when the stream has ended.
  bool next(std::string& out) {
    if (!ok_ || ended_) return false;
    if (inner_) {
      if (z_.avail_in == 0 && !inner_ended_) {
        inner_ended_ = !inner_->next(inner_piece_);
        if (inner_ended_) inner_piece_.clear();
        z_.next_in = reinterpret_cast<Bytef*>(inner_piece_.data());
        z_.avail_in = static_cast<uInt>(inner_piece_.size());
      }
      return deflate_into(out, inner_ended_);
    }
    if (z_.avail_in == 0 && read_ < size_) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size_ - read_));
      fill_blob(read_, n, size_, in_);
      read_ += static_cast<std::int64_t>(n);
      z_.next_in = reinterpret_cast<Bytef*>(in_);
      z_.avail_in = static_cast<uInt>(n);
    }
    return deflate_into(out, read_ == size_);
  }

 private:
  bool deflate_into(std::string& out, bool input_ended) {
    out.resize(kChunk);
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z_, input_ended ? Z_FINISH : Z_NO_FLUSH);
    out.resize(out.size() - z_.avail_out);
    if (rc == Z_STREAM_END) ended_ = true;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) ok_ = false;
    return ok_;
  }

  z_stream z_{};
  std::int64_t size_;
  std::int64_t read_ = 0;
  bool ok_ = false;
  bool ended_ = false;
  std::unique_ptr<BlobGzip> inner_;
  std::string inner_piece_;
  bool inner_ended_ = false;
  char in_[kChunk];
};

// ---------------------------------------------------------------------------------
// The connection: one request and one reply per socket, read and written through
// poll() in short slices so that stop() is never kept waiting.

class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const std::atomic<bool>& stopping)
      : sock_(sock), stopping_(stopping) {}

  bool is_readable() const override { return in_pos_ < in_.size() || wait_for(POLLIN, kReadLimit); }
  bool is_writable() const override { return wait_for(POLLOUT, kWriteLimit); }

  // httplib reads the request head a byte at a time; whole pieces are taken from the
  // socket and handed out from here.
  ssize_t read(char* ptr, size_t size) override {
    while (in_pos_ == in_.size()) {
      if (!wait_for(POLLIN, kReadLimit)) return -1;
      in_.resize(kChunk);
      const ssize_t n = ::recv(sock_, in_.data(), in_.size(), MSG_DONTWAIT);
      if (n <= 0) {
        in_.clear();
        in_pos_ = 0;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        return n;
      }
      in_.resize(static_cast<std::size_t>(n));
      in_pos_ = 0;
      if (received_.size() < kMaxRecordedHead) received_.append(in_);
    }
    const std::size_t n = std::min(size, in_.size() - in_pos_);
    std::copy_n(in_.data() + in_pos_, n, ptr);
    in_pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // The reply head is held back until it is whole, so that the raw-header marker can
  // be turned into the line it carries.
  ssize_t write(const char* ptr, size_t size) override {
    if (head_done_) return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
    head_.append(ptr, size);
    const auto end = head_.find("\r\n\r\n");
    if (end == std::string::npos) return static_cast<ssize_t>(size);
    head_done_ = true;
    std::string out = head_;
    const std::string marker = std::string("\r\n") + kRawHeader + ": ";
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 2)) {
      out.erase(at + 2, marker.size() - 2);
    }
    head_.clear();
    return send_all(out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      describe(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // The request head as received, without the blank line; what arrived so far when
  // the head is not whole.
  std::string head() const {
    auto end = received_.find("\r\n\r\n");
    if (end == std::string::npos) end = received_.find("\n\n");
    return received_.substr(0, end);
  }
  // What arrived after the head (as far as it was recorded).
  std::string after_head() const {
    auto end = received_.find("\r\n\r\n");
    if (end != std::string::npos) return received_.substr(end + 4);
    end = received_.find("\n\n");
    return end == std::string::npos ? std::string() : received_.substr(end + 2);
  }
  bool recorded = false;

  // Starts the next request on a kept connection: what arrived beyond the last request
  // is where its head begins.
  void next_request() {
    received_ = in_.substr(in_pos_);
    head_.clear();
    head_done_ = false;
    recorded = false;
  }

  // Half-closes, reads what the client still sends for a moment (so that closing does
  // not reset the connection under the reply), then closes.
  void close() {
    ::shutdown(sock_, SHUT_WR);
    const auto deadline = Clock::now() + kDrainLimit;
    char scratch[4096];
    while (Clock::now() < deadline && !stopping_) {
      pollfd p{sock_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
      if (ready < 0) break;
      if (ready == 0) continue;
      if (::recv(sock_, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0) break;
    }
    ::close(sock_);
  }

 private:
  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
      port = ntohs(a.sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
      port = ntohs(a.sin6_port);
    }
    ip = text;
  }

  bool wait_for(short events, milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (!stopping_) {
      pollfd p{sock_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  }

  bool send_all(const char* data, std::size_t size) {
    while (size > 0) {
      if (!is_writable()) return false;
      const ssize_t n = ::send(sock_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int sock_;
  const std::atomic<bool>& stopping_;
  std::string in_;
  std::size_t in_pos_ = 0;
  std::string received_;
  std::string head_;
  bool head_done_ = false;
};

// Method, target and header lines of a request head, as they stand.
RecordedRequest parse_head(const std::string& head) {
  RecordedRequest r;
  r.head = head;
  std::string_view rest = head;
  bool first = true;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const auto sp1 = line.find(' ');
      r.method = std::string(line.substr(0, sp1));
      if (sp1 != std::string_view::npos) {
        const std::string_view after = line.substr(sp1 + 1);
        r.target = std::string(after.substr(0, after.rfind(' ')));
      }
      continue;
    }
    const auto colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(name), std::string(value));
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------

namespace {
class SimServer;
}

struct AlbumService::Impl {
  // Whether stop() has begun; read by every wait of every connection.
  std::atomic<bool> stopping{false};
  // Whether connections accepted from now on serve more than one request.
  std::atomic<bool> keep_alive{false};
  std::mutex stop_mutex;
  std::condition_variable stop_signal;

  std::unique_ptr<SimServer> server;
  std::thread listener;
  std::atomic<int> port{0};
  std::string host = "127.0.0.1";  // written by start() before the listener runs

  mutable std::mutex state_mutex;  // guards faults, log, advertised and picture_host
  std::vector<std::pair<std::string, Fault>> faults;
  std::vector<RecordedRequest> log;
  std::string advertised;    // "" = the service's own host_port()
  std::string picture_host;  // "" = "http://" + the advertised address

  std::map<std::string, int> failures_served;  // per target, for fail_times; under state_mutex
  std::map<std::string, int> stalls_served;    // per target, for stall_times; under state_mutex

  // true when this request of `target` is one of the first `times` and must fail.
  bool take_failure(const std::string& target, int times) {
    std::lock_guard lock(state_mutex);
    int& served = failures_served[target];
    if (served >= times) return false;
    ++served;
    return true;
  }

  // true when this request of `target` must stall: every one for times <= 0, else one of
  // the first `times`.
  bool take_stall(const std::string& target, int times) {
    if (times <= 0) return true;
    std::lock_guard lock(state_mutex);
    int& served = stalls_served[target];
    if (served >= times) return false;
    ++served;
    return true;
  }

  mutable std::mutex picture_mutex;  // guards pictures
  mutable std::map<std::string, std::string> pictures;

  std::string host_port() const { return host + ":" + std::to_string(port.load()); }

  // The address written into replies: a relay's when one is advertised.
  std::string public_host_port() const {
    {
      std::lock_guard lock(state_mutex);
      if (!advertised.empty()) return advertised;
    }
    return host_port();
  }

  // What photo and cover URLs in lists start with: the picture host when one is set.
  std::string picture_base() const {
    {
      std::lock_guard lock(state_mutex);
      if (!picture_host.empty()) return picture_host;
    }
    return "http://" + public_host_port();
  }

  std::size_t record(RecordedRequest request) {
    std::lock_guard lock(state_mutex);
    log.push_back(std::move(request));
    return log.size() - 1;
  }

  void record_body(const httplib::Request& req) {
    const std::int64_t index = to_int(req.get_header_value(kRecordHeader), -1);
    std::lock_guard lock(state_mutex);
    if (index >= 0 && static_cast<std::size_t>(index) < log.size()) log[index].body = req.body;
  }

  // Whether any fault switch is on for `target`, in its query or by prefix.
  bool faulted(const std::string& target) const {
    Fault f = fault_for(target);
    merge_fault(f, parse_target(target).fault);
    return f.stall_ms > 0 || f.status > 0 || f.cut_after >= 0 || f.no_content_length || f.gzip ||
           f.lie_length >= 0 || !f.redirect_to.empty() || !f.set_cookie.empty() ||
           !f.raw_header.empty() || (f.fail_times > 0 && f.fail_status > 0) || f.trickle_ms > 0;
  }

  Fault fault_for(const std::string& target) const {
    Fault f;
    std::lock_guard lock(state_mutex);
    for (const auto& [prefix, fault] : faults) {
      if (target.compare(0, prefix.size(), prefix) == 0) merge_fault(f, fault);
    }
    return f;
  }

  // Waits `ms`, or less when stop() begins; false when it did.
  bool stall(int ms) {
    std::unique_lock lock(stop_mutex);
    return !stop_signal.wait_for(lock, milliseconds(ms), [&] { return stopping.load(); });
  }

  // JPEG bytes of a photo or cover path, made once; "" when the path names none.
  // The path is read percent-decoded: a key sent as bytes above 0x7F arrives encoded.
  std::string picture(const std::string& sent_path) const {
    const std::string path = percent_decode(sent_path);
    const auto parts = segments(path);
    std::optional<PictureSpec> spec;
    if (parts.size() == 4 && parts[0] == "photo") {
      const std::int64_t n = jpg_number(parts[3]);
      if (n > 0 && n <= 1000000) {
        spec = photo_picture(std::string(parts[1]), std::string(parts[2]), static_cast<int>(n));
      }
    } else if (parts.size() == 3 && parts[0] == "cover") {
      const std::string_view name = parts[2];
      if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg") {
        spec = cover_picture(std::string(parts[1]), std::string(name.substr(0, name.size() - 4)));
      }
    }
    if (!spec) return {};
    std::lock_guard lock(picture_mutex);
    auto it = pictures.find(path);
    if (it == pictures.end()) {
      it = pictures.emplace(path, make_jpeg(spec->width, spec->height, spec->seed)).first;
    }
    return it->second;
  }

  Served serve(const Target& t) const {
    const std::string& path = t.path;
    const auto parts = segments(path);
    Served s;
    if (path == "/GetRoute") {
      std::string qq;
      for (const std::string& item : t.query_items) {
        if (item.rfind("UIN=", 0) == 0) {
          qq = item.substr(4);
          break;
        }
      }
      s.body = route_reply(qq, public_host_port());
      return s;
    }
    if (path == "/http_staload.cgi") {
      const std::string item = t.query_items.empty() ? std::string() : t.query_items.front();
      const auto slash = item.find('/');
      const Reply r = slash == std::string::npos
                          ? Reply{}
                          : photo_list_reply(item.substr(0, slash), item.substr(slash + 1),
                                             picture_base(), [this](const std::string& p) {
                                               return static_cast<std::int64_t>(picture(p).size());
                                             });
      if (!r.found) return Served{404, "text/html", "", -1};
      return Served{200, r.content_type, r.body, -1};
    }
    if (path == "/portal/albumMain.shtml") {
      s.content_type = "text/html; charset=utf-8";
      s.body = album_page();
      return s;
    }
    if (parts.size() == 2 && parts[0] == "blob") {
      const std::int64_t size = jpg_number(parts[1]);
      if (size >= 0) return Served{200, "image/jpeg", "", size};
    }
    if (parts.size() == 2 && parts[1] == "16") {
      const Reply r = album_list_reply(std::string(parts[0]), picture_base());
      if (!r.found) return Served{404, "text/html", "", -1};
      return Served{200, r.content_type, r.body, -1};
    }
    if (!parts.empty() && (parts[0] == "photo" || parts[0] == "cover")) {
      std::string jpeg = picture(path);
      if (!jpeg.empty()) return Served{200, "image/jpeg", std::move(jpeg), -1};
    }
    return Served{404, "text/html",
                  "<html><head><title>404 Not Found</title></head>"
                  "<body><h1>404 Not Found</h1></body></html>\n",
                  -1};
  }

  void handle(const httplib::Request& req, httplib::Response& res);
  void send_body(const Served& served, const Fault& f, httplib::Response& res);
  bool write_range(const BodyBytes& body, std::int64_t from, std::int64_t to,
                   httplib::DataSink& sink) const;
};

namespace {

// An httplib server whose connections go through ConnectionStream, each request
// logged from its raw head. A connection serves one request, or with keep-alive up to
// kKeepAliveMax; a faulted request always ends its connection, since a cut or
// close-delimited body can only end by closing.
class SimServer final : public httplib::Server {
 public:
  using Recorder = std::function<std::size_t(RecordedRequest)>;
  using FaultCheck = std::function<bool(const std::string&)>;
  SimServer(const std::atomic<bool>& stopping, const std::atomic<bool>& keep_alive, Recorder record,
            FaultCheck faulted)
      : stopping_(stopping),
        keep_alive_(keep_alive),
        record_(std::move(record)),
        faulted_(std::move(faulted)) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    const int connection = ++connections_;
    ConnectionStream stream(sock, stopping_);
    const int most = keep_alive_ ? kKeepAliveMax : 1;
    bool ok = true;
    for (int served = 0; served < most; ++served) {
      if (served > 0) {
        if (!stream.is_readable()) break;
        stream.next_request();
      }
      const bool last = served + 1 == most;
      bool ends = last;
      bool closed = false;
      ok = process_request(stream, last, closed, [&](httplib::Request& req) {
        RecordedRequest recorded = parse_head(stream.head());
        recorded.connection = connection;
        const std::size_t index = record_(std::move(recorded));
        stream.recorded = true;
        req.headers.erase(kRecordHeader);
        req.set_header(kRecordHeader, std::to_string(index));
        // Bodies are compressed only when a fault asks for it.
        req.headers.erase("Accept-Encoding");
        if (!ends && (faulted_(req.target) || req.get_header_value("Connection") == "close")) {
          ends = true;
          req.headers.erase("Connection");
          req.set_header("Connection", "close");  // answered with "Connection: close"
        }
      });
      // A request the server refused before routing (an unknown verb) is still logged.
      if (!stream.recorded && !stream.head().empty()) {
        RecordedRequest r = parse_head(stream.head());
        r.body = stream.after_head();
        r.connection = connection;
        record_(std::move(r));
        ends = true;
      }
      if (!ok || closed || ends) break;
    }
    stream.close();
    return ok;
  }

  const std::atomic<bool>& stopping_;
  const std::atomic<bool>& keep_alive_;
  Recorder record_;
  FaultCheck faulted_;
  std::atomic<int> connections_{0};  // accepted so far
};

}  // namespace

void AlbumService::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  record_body(req);
  const Target t = parse_target(req.target);
  Fault f = fault_for(req.target);
  merge_fault(f, t.fault);
  if (f.stall_ms > 0 && take_stall(req.target, f.stall_times) && !stall(f.stall_ms)) {
    res.status = 503;
    return;
  }
  if (f.fail_times > 0 && f.fail_status > 0 && take_failure(req.target, f.fail_times)) {
    if (!f.raw_header.empty()) res.set_header(kRawHeader, f.raw_header);
    res.status = f.fail_status;
    res.set_content("", "text/html");
    return;
  }
  const Served served = serve(t);
  if (!f.set_cookie.empty()) res.set_header("Set-Cookie", f.set_cookie);
  if (!f.raw_header.empty()) res.set_header(kRawHeader, f.raw_header);
  if (!f.redirect_to.empty()) {
    res.set_redirect(f.redirect_to, f.status >= 300 && f.status < 400 ? f.status : 302);
    return;
  }
  const int status = f.status > 0 ? f.status : served.status;
  // Left unset for 200, so that httplib answers a Range request with 206.
  if (status != 200) res.status = status;
  if (status == 200 && served.content_type == "image/jpeg" && !f.gzip) {
    // A strong validator of the picture's bytes, so that a client can continue a cut
    // transfer with If-Range; a validator that does not match gets the whole picture.
    const std::string etag = picture_etag(served);
    res.set_header("ETag", etag);
    if (req.has_header("If-Range") && req.get_header_value("If-Range") != etag) res.status = 200;
  }
  send_body(served, f, res);
}

bool AlbumService::Impl::write_range(const BodyBytes& body, std::int64_t from, std::int64_t to,
                                     httplib::DataSink& sink) const {
  std::string buffer(kChunk, '\0');
  while (from < to) {
    if (stopping) return false;
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, to - from));
    body.copy(from, n, buffer.data());
    if (!sink.write(buffer.data(), n)) return false;
    from += static_cast<std::int64_t>(n);
  }
  return true;
}

void AlbumService::Impl::send_body(const Served& served, const Fault& f, httplib::Response& res) {
  const std::string& type = served.content_type;
  if (f.gzip) res.set_header("Content-Encoding", f.gzip_twice ? "gzip, gzip" : "gzip");

  if (f.gzip && served.blob_size >= 0) {
    // Compressed on the fly: the length is not known in advance.
    const std::int64_t limit = f.cut_after >= 0 ? f.cut_after : INT64_MAX;
    auto stream = f.gzip_twice ? std::make_shared<BlobGzip>(
                                     served.blob_size, std::make_unique<BlobGzip>(served.blob_size))
                               : std::make_shared<BlobGzip>(served.blob_size);
    res.set_content_provider(type, [this, stream, limit](size_t, httplib::DataSink& sink) {
      std::int64_t sent = 0;
      std::string piece;
      while (stream->next(piece)) {
        if (stopping) return false;
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), limit - sent));
        if (n > 0 && !sink.write(piece.data(), n)) return false;
        sent += static_cast<std::int64_t>(n);
        if (sent >= limit) return false;
      }
      sink.done();
      return true;
    });
    return;
  }

  BodyBytes body;
  body.blob_size = served.blob_size;
  if (served.blob_size < 0) {
    std::string bytes = f.gzip ? gzip(served.body) : served.body;
    if (f.gzip_twice) bytes = gzip(bytes);
    body.bytes = std::make_shared<const std::string>(std::move(bytes));
  }
  const std::int64_t total = body.size();
  const std::int64_t limit = f.cut_after >= 0 ? std::min(f.cut_after, total) : total;
  const std::int64_t announced = f.lie_length >= 0 ? f.lie_length : total;
  const bool lie = f.lie_length >= 0;

  if (f.trickle_ms > 0) {
    // One byte per interval, the announced length first.
    const int ms = f.trickle_ms;
    res.set_content_provider(
        static_cast<size_t>(announced), type,
        [this, body, limit, ms](size_t offset, size_t, httplib::DataSink& sink) {
          const auto from = static_cast<std::int64_t>(offset);
          if (from >= limit || !stall(ms)) return false;
          char byte = 0;
          body.copy(from, 1, &byte);
          return sink.write(&byte, 1);
        });
    return;
  }

  if (f.no_content_length || (announced == 0 && total > 0)) {
    // Close-delimited; with a lie of 0 the header still claims an empty body.
    if (!f.no_content_length) res.set_header("Content-Length", "0");
    res.set_content_provider(type, [this, body, limit](size_t, httplib::DataSink& sink) {
      if (!write_range(body, 0, limit, sink)) return false;
      sink.done();
      return true;
    });
    return;
  }
  if (total == 0 || (body.bytes && f.cut_after < 0 && !lie)) {
    res.set_content(body.bytes ? *body.bytes : std::string(), type);
    return;
  }
  // httplib asks for [offset, offset + length); a cut ends the reply early, a lie sends
  // the real body whatever was announced. Nothing left to give closes the connection.
  res.set_content_provider(
      static_cast<size_t>(announced), type,
      [this, body, limit, lie](size_t offset, size_t length, httplib::DataSink& sink) {
        const auto from = static_cast<std::int64_t>(offset);
        const std::int64_t end =
            lie ? limit : std::min(from + static_cast<std::int64_t>(length), limit);
        if (end <= from) return false;
        return write_range(body, from, end, sink);
      });
}

// ---------------------------------------------------------------------------------

AlbumService::AlbumService() : impl_(std::make_unique<Impl>()) {}

AlbumService::~AlbumService() {
  stop();
}

bool AlbumService::start(const std::string& host, int port) {
  if (impl_->server) return false;
  impl_->stopping = false;
  Impl* impl = impl_.get();
  auto server = std::make_unique<SimServer>(
      impl->stopping, impl->keep_alive,
      [impl](RecordedRequest r) { return impl->record(std::move(r)); },
      [impl](const std::string& target) { return impl->faulted(target); });
  server->set_keep_alive_max_count(kKeepAliveMax);
  server->set_keep_alive_timeout(kKeepAliveSeconds);
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server->set_tcp_nodelay(true);
  // httplib's default also sets SO_REUSEPORT, which would let a second service share a
  // port that is taken instead of failing to start.
  // The socket that is bound last is the listening one (see the backlog below).
  auto listening_socket = std::make_shared<socket_t>(INVALID_SOCKET);
  server->set_socket_options([listening_socket](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listening_socket = sock;
  });
  const auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Delete(".*", handler);
  server->Patch(".*", handler);
  server->Options(".*", handler);

  int bound = 0;
  if (port == 0) {
    bound = server->bind_to_any_port(host);
  } else if (server->bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) return false;
  // httplib listens with a backlog of 5: a burst of connects (a client opening its
  // transfers at once through a relay) then overflows it, and a dropped SYN costs the
  // client a one-second retransmission. Listening again only raises the backlog.
  if (*listening_socket != INVALID_SOCKET) ::listen(*listening_socket, kListenBacklog);
  impl_->host = host == "0.0.0.0" || host.empty() ? "127.0.0.1" : host;
  impl_->port = bound;

  auto listening_ended = std::make_shared<std::atomic<bool>>(false);
  SimServer* raw = server.get();
  impl_->server = std::move(server);
  impl_->listener = std::thread([raw, listening_ended] {
    raw->listen_after_bind();
    *listening_ended = true;
  });
  // stop() can only interrupt a server that has begun listening.
  while (!raw->is_running() && !*listening_ended) std::this_thread::sleep_for(milliseconds(1));
  if (*listening_ended) {
    impl_->listener.join();
    impl_->server.reset();
    return false;
  }
  return true;
}

void AlbumService::stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  if (impl_->server) impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_->server.reset();
}

int AlbumService::port() const {
  return impl_->port;
}

std::string AlbumService::host_port() const {
  return impl_->host_port();
}

ServiceHosts AlbumService::hosts() const {
  const std::string where = impl_->public_host_port();
  return ServiceHosts{where, where};
}

void AlbumService::set_keep_alive(bool on) {
  impl_->keep_alive = on;
}

void AlbumService::set_advertised_host(const std::string& host_port) {
  std::lock_guard lock(impl_->state_mutex);
  impl_->advertised = host_port;
}

void AlbumService::set_picture_host(const std::string& base) {
  std::lock_guard lock(impl_->state_mutex);
  impl_->picture_host = base;
}

std::string AlbumService::advertised_host_port() const {
  return impl_->public_host_port();
}

void AlbumService::set_fault(const std::string& path_prefix, const Fault& fault) {
  std::lock_guard lock(impl_->state_mutex);
  for (auto& [prefix, f] : impl_->faults) {
    if (prefix == path_prefix) {
      f = fault;
      return;
    }
  }
  impl_->faults.emplace_back(path_prefix, fault);
}

void AlbumService::clear_faults() {
  std::lock_guard lock(impl_->state_mutex);
  impl_->faults.clear();
  impl_->failures_served.clear();
  impl_->stalls_served.clear();
}

std::string AlbumService::expected_body(const std::string& path) const {
  std::string_view target = path;
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const Served served = impl_->serve(parse_target(target));
  if (served.status != 200) return {};
  if (served.blob_size < 0) return served.body;
  if (served.blob_size > kMaxExpectedBlob) return {};
  std::string blob(static_cast<std::size_t>(served.blob_size), '\0');
  fill_blob(0, blob.size(), served.blob_size, blob.data());
  return blob;
}

std::vector<RecordedRequest> AlbumService::requests() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->log;
}

void AlbumService::clear_requests() {
  std::lock_guard lock(impl_->state_mutex);
  impl_->log.clear();
}

}  // namespace qqalbum::sim
