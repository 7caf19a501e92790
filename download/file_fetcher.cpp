#include "download/file_fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/cookie_store.h"
#include "net/curl_support.h"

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

  // Writes one piece of the body in chunks of at most kChunkBytes, reporting each.
  bool write(const char* data, std::size_t bytes);

  // The first read of a response starts when its header block has ended; a redirect's
  // block is followed by the next response's.
  void headers_ended() { start_ = Clock::now(); }

  // Closes the file and, for a fresh fetch, renames it into place; false on any
  // write or rename error (the temporary file is then removed).
  bool finish();

 private:
  bool open_file() {
    if (resume_from_) {
      file_.reset(std::fopen(path_.c_str(), "ab"));
      return file_ != nullptr;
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
  std::optional<Clock::time_point> start_;
  std::int64_t content_length_ = 0;
  bool length_known_ = false;
};

bool Download::write(const char* data, std::size_t bytes) {
  if (!open()) return false;
  if (!start_) start_ = Clock::now();
  if (!length_known_) {
    curl_off_t length = -1;
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The length travels as the platform's unsigned 32-bit number; 0 when absent.
    content_length_ = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    length_known_ = true;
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

bool Download::finish() {
  if (!open()) return false;  // an empty body still makes an (empty) file
  const bool closed = std::fclose(file_.release()) == 0;
  if (!closed) return false;
  if (resume_from_) return true;
  std::error_code error;
  std::filesystem::rename(temp_path_, path_, error);
  if (error) return false;
  temp_path_.clear();
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  return static_cast<Download*>(user)->write(data, bytes) ? bytes : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line == "\r\n" || line == "\n") static_cast<Download*>(user)->headers_ended();
  return bytes;
}

// Runs `handle` through `multi` until the transfer ends, polling `keep_going` about
// every kKeepGoingInterval; false when it failed or was given up.
bool perform(CURLM* multi, CURL* handle, const FetchKeepGoing& keep_going) {
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) return false;
  // Taken out of the multi handle on every way out; a running transfer is dropped.
  struct RemoveOnExit {
    CURLM* multi;
    CURL* handle;
    ~RemoveOnExit() { curl_multi_remove_handle(multi, handle); }
  } remove_on_exit{multi, handle};
  auto next_poll = Clock::now() + kKeepGoingInterval;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
    if (running == 0) break;
    if (keep_going && Clock::now() >= next_poll) {
      if (!keep_going()) return false;
      next_poll = Clock::now() + kKeepGoingInterval;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        keep_going ? next_poll - Clock::now() : kKeepGoingInterval * 10);
    const int timeout_ms = static_cast<int>(std::max<long long>(wait.count(), 0));
    if (curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr) != CURLM_OK) return false;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
      return message->data.result == CURLE_OK;
    }
  }
  return false;
}

}  // namespace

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
  CurlList headers;
  for (const char* line : kRequestLines) {
    if (!append_header(headers, line)) return -1;
  }
  if (resume_from && !append_header(headers, "Range:bytes=" + std::to_string(*resume_from) + "-")) {
    return -1;
  }
  // A header line (not CURLOPT_COOKIE) so that libcurl drops it on a redirect to
  // another host.
  const std::string cookies = cookie_store_header("http://" + curl_url_host(url));
  if (!cookies.empty() && !append_header(headers, "Cookie: " + cookies)) return -1;

  // The URL as given; like the platform's own URL opening, blanks and bytes above
  // 0x7F are percent-encoded so that such a photo URL is still fetched.
  CurlUrl target(curl_url());
  if (!target ||
      curl_url_set(target.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return -1;
  }

  Download download(std::filesystem::path(path), resume_from, progress, curl.get());
  // The handle outlives this call's URL, header list and callbacks' data: forget
  // them on every way out, keeping only the open connections.
  struct ResetOnExit {
    CURL* handle;
    ~ResetOnExit() { curl_easy_reset(handle); }
  } reset_on_exit{curl.get()};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_CURLU, target.get());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  limit_to_http(handle);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &download);

  // A cut-short body, a refused redirect, a write error: -1, and the destructor
  // removes the temporary file, so nothing appears under `path`.
  if (!perform(multi.get(), handle, keep_going)) return -1;
  return download.finish() ? 0 : -1;
}

}  // namespace qqalbum
