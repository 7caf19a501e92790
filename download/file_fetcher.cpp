#include "download/file_fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/cookie_store.h"
#include "net/curl_support.h"
#include "net/url_helpers.h"

namespace qqalbum {

namespace {

// The fixed photo request block, line by line, in the order it goes on the wire.
// Its User-Agent line is the one the server sees (libcurl is given no agent).
constexpr const char* kRequestLines[] = {
    "Accept: */*",
    "Accept-Language: zh-cn",
    "Accept-Encoding: gzip, deflate",
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)",
};
// The encodings announced above; libcurl decodes such a body before it is written.
constexpr const char* kAcceptedEncodings = "gzip, deflate";
constexpr std::size_t kChunkBytes = 10240;
// The output file's own buffer: several chunks go to disk in one write.
constexpr std::size_t kFileBufferBytes = 64 * 1024;
constexpr long kMaxRedirects = 20;
// No overall limit, but a dead connection or a trickle is given up.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 60;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

using Clock = std::chrono::steady_clock;

// Polls of the keep-going routine are this far apart while a transfer runs.
constexpr auto kKeepGoingInterval = std::chrono::milliseconds(100);

// ".qqa-" + six random letters or digits + ".part", beside `path`: short, so that the
// temporary file fits wherever the final name fits.
std::filesystem::path temp_path_for(const std::filesystem::path& path, std::mt19937& random) {
  static constexpr char kLetters[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name = ".qqa-";
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof(kLetters) - 1)];
  return path.parent_path() / (name + ".part");
}

// Creates `path` for writing; null when it exists already or cannot be made.
std::FILE* create_new_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int saved = errno;
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    errno = saved;
  }
  return file;
}

// True for the statuses whose Location line is followed, as browsers do.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string to_lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The value of header line `line` when it is header `name` (lower case); nullopt else.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      to_lower_ascii(line.substr(0, name.size())) != name) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string_view();
  const std::size_t last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

// How a fetch ended, before the file is moved into place.
enum class Finish { kDone, kFailed, kNameTaken };

// Moves the finished `from` to `to` without ever replacing a file at `to`:
// renameat2 with RENAME_NOREPLACE, else (a file system without it) a hard link and
// an unlink, else a rename after checking that `to` is free.
Finish move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Finish::kDone;
  }
  if (errno == EEXIST) return Finish::kNameTaken;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Finish::kFailed;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return Finish::kDone;
  }
  if (errno == EEXIST) return Finish::kNameTaken;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return Finish::kFailed;
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return Finish::kNameTaken;
  if (errno != ENOENT) return Finish::kFailed;
  return ::rename(from.c_str(), to.c_str()) == 0 ? Finish::kDone : Finish::kFailed;
}

// One call's transfer state, touched only by libcurl's callbacks on this thread.
class Download {
 public:
  Download(std::filesystem::path path, std::optional<std::int64_t> resume_from,
           const FetchProgress& progress, CURL* handle)
      : path_(std::move(path)),
        resume_from_(resume_from),
        offset_(resume_from.value_or(0)),
        done_(offset_),
        progress_(progress),
        handle_(handle) {}

  ~Download() { discard(); }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Opens the output: the file itself for a resume (appending, created when
  // missing), otherwise a fresh temporary file beside it. False when it cannot.
  bool open() {
    if (file_) return true;
    if (!open_file()) return false;
    std::setvbuf(file_.get(), file_buffer_.data(), _IOFBF, file_buffer_.size());
    return true;
  }

  // Writes one piece of the body in chunks of at most kChunkBytes, reporting each;
  // the body of a redirect that is followed is dropped.
  bool write(const char* data, std::size_t bytes);

  // Reads one line of a response's header block.
  void header_line(std::string_view line);

  // True when the latest response came over the cap for a decoded body.
  bool over_cap() const { return over_cap_; }

  // Forgets what was written, for a second try that takes the body as it is sent:
  // the output is cut back to where this call started. False when it cannot be.
  bool restart_undecoded();

  // Closes the file and, for a fresh fetch, moves it into place without replacing a
  // file there; on any failure the temporary file is removed.
  Finish finish();

 private:
  bool open_file() {
    if (resume_from_) {
      file_.reset(std::fopen(path_.c_str(), "ab"));
      if (file_ == nullptr) return false;
      std::fseek(file_.get(), 0, SEEK_END);
      start_size_ = std::ftell(file_.get());
      return start_size_ >= 0;
    }
    if (path_.filename().empty()) return false;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
      temp_path_ = temp_path_for(path_, random);
      file_.reset(create_new_file(temp_path_));  // never an existing file
      if (!file_ && errno != EEXIST) break;
    }
    if (!file_) temp_path_.clear();
    return file_ != nullptr;
  }

  // Drops whatever a failed fetch left: the open file, and a temporary file.
  void discard() {
    file_.reset();
    if (!temp_path_.empty()) {
      std::error_code error;
      std::filesystem::remove(temp_path_, error);
    }
  }

  std::filesystem::path path_;
  std::filesystem::path temp_path_;
  std::optional<std::int64_t> resume_from_;
  std::int64_t offset_;
  std::int64_t done_;
  const FetchProgress& progress_;
  CURL* handle_;
  std::vector<char> file_buffer_ = std::vector<char>(kFileBufferBytes);  // outlives file_
  File file_;
  long start_size_ = 0;  // the file's size before this call wrote to it
  std::optional<Clock::time_point> start_;
  std::int64_t content_length_ = 0;
  bool length_known_ = false;
  // The latest response, as its header block tells.
  long status_ = 0;
  bool has_location_ = false;
  bool encoded_ = false;  // it names a Content-Encoding
  bool decoding_ = true;  // libcurl decodes such a body before it is written
  bool drop_body_ = false;
  bool over_cap_ = false;
};

void Download::header_line(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (a redirect's, 100 Continue...): its own status and lines.
    const std::size_t blank = line.find(' ');
    const std::string code(
        line.substr(blank == std::string_view::npos ? line.size() : blank + 1, 3));
    status_ = std::atol(code.c_str());
    has_location_ = false;
    encoded_ = false;
    return;
  }
  if (line == "\r\n" || line == "\n") {
    // The first read of a response starts when its header block has ended.
    start_ = Clock::now();
    drop_body_ = is_followed_redirect(status_) && has_location_;
    return;
  }
  if (header_value(line, "location")) has_location_ = true;
  if (const auto coding = header_value(line, "content-encoding")) {
    const std::string lowered = to_lower_ascii(*coding);
    if (!lowered.empty() && lowered != "identity") encoded_ = true;
  }
}

bool Download::write(const char* data, std::size_t bytes) {
  if (drop_body_) return true;
  if (!open()) return false;
  if (!start_) start_ = Clock::now();
  if (!length_known_) {
    curl_off_t length = -1;
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The length travels as the platform's unsigned 32-bit number; 0 when absent.
    content_length_ = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    length_known_ = true;
  }
  // A decoded body may be far larger than what came over the wire: capped. A body
  // sent as it is has no cap beyond the disk.
  if (decoding_ && encoded_ &&
      static_cast<std::uint64_t>(done_ - offset_) + bytes > kMaxDecodedBytes) {
    over_cap_ = true;
    return false;
  }
  while (bytes > 0) {
    const std::size_t piece = std::min(bytes, kChunkBytes);
    if (std::fwrite(data, 1, piece, file_.get()) != piece) return false;
    data += piece;
    bytes -= piece;
    done_ += static_cast<std::int64_t>(piece);
    if (progress_) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *start_).count();
      const auto reported = static_cast<std::int64_t>(
          std::clamp<long long>(elapsed, 0, std::numeric_limits<std::int32_t>::max()));
      progress_(FetchProgressInfo{content_length_, done_, reported == 0 ? 10 : reported,
                                  done_ - offset_});
    }
  }
  return true;
}

bool Download::restart_undecoded() {
  decoding_ = false;
  done_ = offset_;
  length_known_ = false;
  start_.reset();
  if (!file_) return true;
  return std::fflush(file_.get()) == 0 && ::ftruncate(::fileno(file_.get()), start_size_) == 0 &&
         std::fseek(file_.get(), 0, SEEK_END) == 0;
}

Finish Download::finish() {
  if (!open()) return Finish::kFailed;  // an empty body still makes an (empty) file
  const bool closed = std::fclose(file_.release()) == 0;
  if (!closed) return Finish::kFailed;
  if (resume_from_) return Finish::kDone;
  const Finish moved = move_into_place(temp_path_, path_);
  if (moved == Finish::kDone) temp_path_.clear();
  return moved;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  return static_cast<Download*>(user)->write(data, bytes) ? bytes : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  static_cast<Download*>(user)->header_line(std::string_view(data, bytes));
  return bytes;
}

// Runs `handle` through `multi` until the transfer ends, polling `keep_going` about
// every kKeepGoingInterval; the transfer's result, CURLE_ABORTED_BY_CALLBACK when
// `keep_going` said no.
CURLcode perform(CURLM* multi, CURL* handle, const FetchKeepGoing& keep_going) {
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
  // Taken out of the multi handle on every way out; a running transfer is dropped.
  struct RemoveOnExit {
    CURLM* multi;
    CURL* handle;
    ~RemoveOnExit() { curl_multi_remove_handle(multi, handle); }
  } remove_on_exit{multi, handle};
  auto next_poll = Clock::now() + kKeepGoingInterval;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (keep_going && Clock::now() >= next_poll) {
      if (!keep_going()) return CURLE_ABORTED_BY_CALLBACK;
      next_poll = Clock::now() + kKeepGoingInterval;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        keep_going ? next_poll - Clock::now() : kKeepGoingInterval * 10);
    const int timeout_ms = static_cast<int>(std::max<long long>(wait.count(), 0));
    if (curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr) != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
      return message->data.result;
    }
  }
  return CURLE_FAILED_INIT;
}

// The request lines for one hop to `url`: the fixed block, the Range line when
// resuming, and the cookies the store holds for the hop's own host. False when
// libcurl is out of memory.
bool hop_headers(CurlList& headers, const std::string& url,
                 std::optional<std::int64_t> resume_from) {
  headers.reset();
  for (const char* line : kRequestLines) {
    if (!append_header(headers, line)) return false;
  }
  if (resume_from && !append_header(headers, "Range:bytes=" + std::to_string(*resume_from) + "-")) {
    return false;
  }
  const std::string cookies = cookie_store_header("http://" + curl_url_host(url));
  return cookies.empty() || append_header(headers, "Cookie: " + cookies);
}

// Fetches `url` into `download`, following redirects hop by hop so that every hop
// carries the cookies of its own host. A body that libcurl cannot decode (an unknown
// Content-Encoding, a picture wrongly labelled gzip) is fetched once more and saved as
// the server sends it. The result of the last transfer.
CURLcode fetch_hops(CURLM* multi, CURL* handle, std::string url, Download& download,
                    std::optional<std::int64_t> resume_from, const FetchKeepGoing& keep_going) {
  CurlList headers;
  bool decoding = true;
  for (int hop = 0;;) {
    if (!hop_headers(headers, url, resume_from)) return CURLE_OUT_OF_MEMORY;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, decoding ? 1L : 0L);
    const CURLcode result = perform(multi, handle, keep_going);
    if (result == CURLE_BAD_CONTENT_ENCODING && decoding && !download.over_cap()) {
      decoding = false;
      if (!download.restart_undecoded()) return CURLE_WRITE_ERROR;
      continue;
    }
    if (result != CURLE_OK) return result;
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (!is_followed_redirect(status) || location == nullptr) return CURLE_OK;
    if (++hop > kMaxRedirects) return CURLE_TOO_MANY_REDIRECTS;
    url = location;
    decoding = true;
  }
}

}  // namespace

std::span<const char* const> photo_request_lines() {
  return kRequestLines;
}

struct FetchSession::Impl {
  // One easy handle and one multi handle for the whole series: the multi handle keeps
  // the connection cache, and curl_easy_reset between fetches keeps its connections.
  CurlMulti multi;
  CurlEasy curl;
};

FetchSession::FetchSession() : impl_(std::make_unique<Impl>()) {}
FetchSession::~FetchSession() = default;
FetchSession::FetchSession(FetchSession&&) noexcept = default;
FetchSession& FetchSession::operator=(FetchSession&&) noexcept = default;

int download_file(const std::string& url, const std::string& path, const FetchProgress& progress,
                  std::optional<std::int64_t> resume_from, const FetchKeepGoing& keep_going) {
  FetchSession session;
  return download_file(session, url, path, progress, resume_from, keep_going);
}

int download_file(FetchSession& session, const std::string& url, const std::string& path,
                  const FetchProgress& progress, std::optional<std::int64_t> resume_from,
                  const FetchKeepGoing& keep_going) {
  ensure_curl_initialized();
  if (!session.impl_) session.impl_ = std::make_unique<FetchSession::Impl>();
  CurlEasy& curl = session.impl_->curl;
  CurlMulti& multi = session.impl_->multi;
  if (!curl) curl.reset(curl_easy_init());
  if (!multi) multi.reset(curl_multi_init());
  if (!curl || !multi) return -1;
  // The URL's own bytes, blanks and bytes above 0x7F percent-encoded (a photo URL
  // from a gb2312 reply stays in GBK); one holding a control byte is never sent.
  if (has_control_byte(url)) return -1;
  const std::string first_url = curl_url_part(encode_url_bytes(url), 0, CURLUPART_URL);
  if (first_url.empty()) return -1;

  Download download(std::filesystem::path(path), resume_from, progress, curl.get());
  // The handle outlives this call's URL, header list and callbacks' data: forget
  // them on every way out, keeping only the open connections.
  struct ResetOnExit {
    CURL* handle;
    ~ResetOnExit() { curl_easy_reset(handle); }
  } reset_on_exit{curl.get()};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
  limit_to_http(handle);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &download);

  // A cut-short body, a refused redirect, a write error, a decoded body over the cap,
  // an abort: -1, and the destructor removes the temporary file, so nothing appears
  // under `path`.
  if (fetch_hops(multi.get(), handle, first_url, download, resume_from, keep_going) != CURLE_OK) {
    return -1;
  }
  switch (download.finish()) {
    case Finish::kDone:
      return 0;
    case Finish::kNameTaken:
      return kFetchNameTaken;
    case Finish::kFailed:
      break;
  }
  return -1;
}

}  // namespace qqalbum
