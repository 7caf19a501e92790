#include "download/file_fetcher.h"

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
// No overall limit, but a dead connection is given up like the platform does.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kLowSpeedSeconds = 60;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

using Clock = std::chrono::steady_clock;

// "." + name + ".part-" + eight hex digits, beside `path`.
std::filesystem::path temp_path_for(const std::filesystem::path& path, std::mt19937& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix = ".part-";
  for (int i = 0; i < 8; ++i) suffix += kHex[random() % 16];
  return path.parent_path() / ("." + path.filename().string() + suffix);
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
      file_.reset(std::fopen(temp_path_.c_str(), "wbx"));  // never an existing file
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
  std::int32_t content_length_ = 0;
  bool length_known_ = false;
};

bool Download::write(const char* data, std::size_t bytes) {
  if (!open()) return false;
  if (!start_) start_ = Clock::now();
  if (!length_known_) {
    curl_off_t length = -1;
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The length travels as the platform's 32-bit number; 0 when absent.
    content_length_ =
        length < 0 ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(length));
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
      const auto reported = static_cast<std::int32_t>(
          std::clamp<long long>(elapsed, 0, std::numeric_limits<std::int32_t>::max()));
      progress_(content_length_, done_, reported == 0 ? 10 : reported, done_ - offset_);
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

}  // namespace

struct FetchSession::Impl {
  // One easy handle for the whole series: libcurl keeps its connection cache with
  // the handle, and curl_easy_reset between fetches keeps the open connections.
  CurlEasy curl;
};

FetchSession::FetchSession() : impl_(std::make_unique<Impl>()) {}
FetchSession::~FetchSession() = default;
FetchSession::FetchSession(FetchSession&&) noexcept = default;
FetchSession& FetchSession::operator=(FetchSession&&) noexcept = default;

int download_file(const std::string& url, const std::string& path, const FetchProgress& progress,
                  std::optional<std::int64_t> resume_from) {
  FetchSession session;
  return download_file(session, url, path, progress, resume_from);
}

int download_file(FetchSession& session, const std::string& url, const std::string& path,
                  const FetchProgress& progress, std::optional<std::int64_t> resume_from) {
  ensure_curl_initialized();
  if (!session.impl_) session.impl_ = std::make_unique<FetchSession::Impl>();
  CurlEasy& curl = session.impl_->curl;
  if (!curl) curl.reset(curl_easy_init());
  if (!curl) return -1;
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
  if (curl_easy_perform(handle) != CURLE_OK) return -1;
  return download.finish() ? 0 : -1;
}

}  // namespace qqalbum
