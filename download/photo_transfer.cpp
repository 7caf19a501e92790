#include "download/photo_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "download/naming_rules.h"
#include "download/part_flusher.h"
#include "net/cookie_store.h"
#include "net/curl_support.h"
#include "net/tls_trust.h"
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
// Progress is reported per piece of at most this many bytes, as the fetcher was
// described to read them.
constexpr std::size_t kPieceBytes = 10240;
// The file's own write buffer: several pieces go to disk in one write.
constexpr std::size_t kFileBufferBytes = 64 * 1024;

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

// True for the statuses whose Location line is followed, as browsers do.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads a decimal number at `i` (no sign), at most 2^50; nullopt when there is none.
std::optional<std::int64_t> read_number(std::string_view text, std::size_t& i) {
  std::int64_t value = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value >= (std::int64_t{1} << 50)) return std::nullopt;
    value = value * 10 + (text[i] - '0');
    digits = true;
    ++i;
  }
  return digits ? std::optional<std::int64_t>(value) : std::nullopt;
}

// A validator value that may go back on the wire: no control byte, bounded.
bool usable_validator(std::string_view value) {
  return !value.empty() && value.size() <= 512 && !has_control_byte(value);
}

}  // namespace

std::optional<ContentRange> parse_content_range(const std::string& value) {
  const std::string text = lower(value);
  if (text.rfind("bytes ", 0) != 0) return std::nullopt;
  std::size_t i = 6;
  while (i < text.size() && text[i] == ' ') ++i;
  ContentRange range;
  const auto first = read_number(text, i);
  if (!first || i >= text.size() || text[i++] != '-') return std::nullopt;
  const auto last = read_number(text, i);
  if (!last || *last < *first || i >= text.size() || text[i++] != '/') return std::nullopt;
  range.first = *first;
  range.last = *last;
  if (i < text.size() && text[i] == '*' && i + 1 == text.size()) return range;
  const auto total = read_number(text, i);
  if (!total || i != text.size() || *total <= *last) return std::nullopt;
  range.total = *total;
  return range;
}

bool starts_like_a_photo(std::string_view head) {
  const auto at = [&](std::size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
  };
  if (at(0, "\xFF\xD8\xFF") || at(0, "\x89PNG\r\n\x1A\n") || at(0, "GIF87a") || at(0, "GIF89a") ||
      at(0, "BM")) {
    return true;
  }
  if (at(0, "RIFF") && at(8, "WEBP")) return true;
  // HEIF: an "ftyp" box first, whose brand names an HEIC or HEIF image.
  if (!at(4, "ftyp")) return false;
  for (const std::string_view brand :
       {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
    if (at(8, brand)) return true;
  }
  return false;
}

std::optional<PartValidators> load_part_validators(const std::filesystem::path& part,
                                                   FileSystem& fs) {
  const int fd = fs.open(part_validators_path(part), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  char buffer[2048];
  // A second name for the file (a hard link) makes it anybody's: not trusted.
  const bool own = fs.stat(fd, info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
  const ssize_t n = own ? fs.read(fd, buffer, sizeof buffer) : -1;
  fs.close(fd);
  if (n <= 0) return std::nullopt;
  PartValidators v;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a torn write
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, tab);
    const std::string_view value = line.substr(tab + 1);
    if (key == "etag" && usable_validator(value)) v.etag = std::string(value);
    if (key == "last-modified" && usable_validator(value)) v.last_modified = std::string(value);
    if (key == "length" || key == "durable") {
      std::size_t i = 0;
      const auto number = read_number(value, i);
      if (number && i == value.size()) (key == "length" ? v.length : v.durable) = *number;
    }
  }
  if (v.if_range().empty() || v.length < 0 || v.durable > v.length) return std::nullopt;
  return v;
}

bool save_part_validators(const std::filesystem::path& part, const PartValidators& v,
                          FileSystem& fs) {
  const std::filesystem::path path = part_validators_path(part);
  const std::filesystem::path temp = path.string() + ".new";
  const int fd = fs.open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string text = "etag\t" + v.etag + "\nlast-modified\t" + v.last_modified +
                           "\nlength\t" + std::to_string(v.length) + "\ndurable\t" +
                           std::to_string(v.durable) + "\n";
  const bool written = write_all(fs, fd, text.data(), text.size());
  const bool closed = fs.close(fd) == 0;
  if (!written || !closed || fs.rename(temp, path) != 0) {
    fs.unlink(temp);
    return false;
  }
  return true;
}

void drop_part_validators(const std::filesystem::path& part, FileSystem& fs) {
  fs.unlink(part_validators_path(part));
}

std::filesystem::path part_validators_path(const std::filesystem::path& part) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : part.filename().string()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".qqa-";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 0xF];
  return part.parent_path() / (name + ".valid");
}

namespace {

TransportEnd transport_end(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return TransportEnd::ok;
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportEnd::bad_encoding;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportEnd::aborted;
    case CURLE_WRITE_ERROR:
      return TransportEnd::refused;
    default:
      return is_passing_failure(code) ? TransportEnd::retryable : TransportEnd::other;
  }
}

}  // namespace

TransferPolicy window_transfer_policy() {
  return TransferPolicy{};
}

TransferPolicy account_transfer_policy(int stall_seconds, int retries) {
  TransferPolicy policy;
  policy.keep_error_body = false;
  policy.prove_resume = true;
  policy.refuse_non_photos = true;
  policy.retries = std::max(0, retries);
  policy.max_restarts = kMaxRestarts;
  policy.low_speed_seconds = std::max(1, stall_seconds);
  policy.connect_timeout_seconds = std::max(1, stall_seconds);
  policy.http_version = HttpVersion::http2_over_tls;
  return policy;
}

std::span<const char* const> photo_request_lines() {
  return kRequestLines;
}

std::optional<std::string> photo_wire_url(const std::string& url) {
  if (has_control_byte(url)) return std::nullopt;
  CurlUrl parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, encode_url_bytes(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    std::string out(text);
    curl_free(text);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) return std::nullopt;
  const auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return part(CURLUPART_URL);
}

// ---------------------------------------------------------------------------------
// PhotoFile

PhotoFile::PhotoFile(FileSystem& fs, int fd, std::filesystem::path path, std::int64_t size)
    : fs_(&fs), fd_(fd), path_(std::move(path)), size_(size) {
  buffer_.reserve(kFileBufferBytes);
}

PhotoFile::PhotoFile(PhotoFile&& other) noexcept
    : fs_(other.fs_),
      fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      failed_(other.failed_) {}

PhotoFile& PhotoFile::operator=(PhotoFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) fs_->close(fd_);
    fs_ = other.fs_;
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
    buffer_ = std::move(other.buffer_);
    failed_ = other.failed_;
  }
  return *this;
}

PhotoFile::~PhotoFile() {
  if (fd_ >= 0) fs_->close(fd_);
}

std::optional<PhotoFile> PhotoFile::create_beside(const std::filesystem::path& path,
                                                  FileSystem& fs) {
  if (path.filename().empty()) return std::nullopt;
  static constexpr char kLetters[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device seed;
  std::mt19937 random(seed());
  // ".qqa-" + six letters or digits + ".part": short, so that the temporary file fits
  // wherever the final name fits.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = ".qqa-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof(kLetters) - 1)];
    std::filesystem::path temp = path.parent_path() / (name + ".part");
    const int fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return PhotoFile(fs, fd, std::move(temp), 0);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PhotoFile> PhotoFile::open_for_append(const std::filesystem::path& path,
                                                    bool no_links, FileSystem& fs) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (no_links ? O_NOFOLLOW : 0);
  const int fd = fs.open(path, flags, 0644);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // O_NOFOLLOW refuses a symbolic link only: a hard link is refused by its count, so
  // that bytes are never written through a second name into someone else's file.
  if (fs.stat(fd, info) != 0 || (no_links && (!S_ISREG(info.st_mode) || info.st_nlink > 1))) {
    fs.close(fd);
    errno = EINVAL;
    return std::nullopt;
  }
  return PhotoFile(fs, fd, path, static_cast<std::int64_t>(info.st_size));
}

bool PhotoFile::reopen(bool no_links) {
  if (fd_ >= 0) return true;
  auto again = open_for_append(path_, no_links, *fs_);
  if (!again) return false;
  *this = std::move(*again);
  return true;
}

bool PhotoFile::flush() {
  std::size_t done = 0;
  while (done < buffer_.size() && !failed_) {
    const ssize_t n = fs_->write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return !failed_;
}

bool PhotoFile::write_reaches_disk(std::size_t bytes) const {
  return buffer_.size() + bytes > kFileBufferBytes || bytes >= kFileBufferBytes;
}

bool PhotoFile::write(const char* data, std::size_t bytes) {
  if (fd_ < 0 || failed_) return false;
  if (buffer_.size() + bytes > kFileBufferBytes && !flush()) return false;
  if (bytes >= kFileBufferBytes) {
    buffer_.assign(data, bytes);
    if (!flush()) return false;
  } else {
    buffer_.append(data, bytes);
  }
  size_ += static_cast<std::int64_t>(bytes);
  return true;
}

bool PhotoFile::truncate(std::int64_t size) {
  if (fd_ < 0) return false;
  if (!flush()) return false;
  if (fs_->truncate(fd_, size) != 0) return false;
  size_ = size;
  return true;
}

std::int64_t PhotoFile::size_in_file() const {
  struct stat info {};
  if (fd_ < 0 || fs_->stat(fd_, info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool PhotoFile::start_writeback() {
  if (fd_ < 0) return !failed_;
  if (!flush()) return false;
  fs_->start_writeback(fd_);
  return true;
}

bool PhotoFile::flush_to_disk() {
  if (fd_ < 0) return false;
  return flush() && fs_->flush(fd_) == 0;
}

bool PhotoFile::close() {
  if (fd_ < 0) return !failed_;
  bool ok = flush();
  if (fs_->close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok;
}

void PhotoFile::remove() {
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = -1;
  buffer_.clear();
  if (!path_.empty()) fs_->unlink(path_);
}

// ---------------------------------------------------------------------------------
// The decision of one ended request

NextStep next_step(const AttemptFacts& facts, const TransferPolicy& policy) {
  const bool retries_left = facts.retries_used < policy.retries;
  switch (facts.transport) {
    case TransportEnd::bad_encoding:
      // A body libcurl cannot decode (an unknown coding, a picture labelled gzip) is
      // asked for once more and kept as it is sent; never after the cap was passed.
      return facts.decoding && !facts.over_cap ? NextStep::refetch_undecoded : NextStep::fail;
    case TransportEnd::aborted:
    case TransportEnd::other:
      return NextStep::fail;
    case TransportEnd::retryable:
      if (facts.verdict == BodyVerdict::drop || facts.verdict == BodyVerdict::undecided ||
          facts.verdict == BodyVerdict::write || facts.verdict == BodyVerdict::retry) {
        return retries_left ? NextStep::retry : NextStep::fail;
      }
      break;
    case TransportEnd::refused:
      if (facts.over_cap || facts.write_failed) return NextStep::fail;
      break;
    case TransportEnd::ok:
      break;
  }
  if (facts.length_mismatch) {
    return facts.restarts_used < policy.max_restarts ? NextStep::restart_whole : NextStep::fail;
  }
  switch (facts.verdict) {
    case BodyVerdict::drop:
      if (!facts.has_location) return NextStep::fail;
      return facts.hops < policy.max_redirects ? NextStep::follow_redirect : NextStep::fail;
    case BodyVerdict::write:
    case BodyVerdict::undecided:
      return facts.transport == TransportEnd::ok ? NextStep::done : NextStep::fail;
    case BodyVerdict::retry:
      return retries_left ? NextStep::retry : NextStep::fail;
    case BodyVerdict::restart:
      return facts.restarts_used < policy.max_restarts ? NextStep::restart_whole : NextStep::fail;
    case BodyVerdict::fail:
      break;
  }
  return NextStep::fail;
}

// ---------------------------------------------------------------------------------
// PhotoTransfer: its State puts together parts with one job each; the parts know
// nothing of one another.

namespace {

// Why the photo failed, as reason() and kind() give it.
struct Failure {
  std::string reason;                    // "" while nothing failed
  FailureKind kind = FailureKind::none;  // of `reason`

  void set(std::string why, FailureKind what) {
    reason = std::move(why);
    kind = what;
  }
  // `prefix` and the system's words for errno, with errno's kind.
  void set_errno(const char* prefix) {
    const int error = errno;
    set(std::string(prefix) + std::strerror(error), failure_kind_from_errno(error));
  }
  void clear() {
    reason.clear();
    kind = FailureKind::none;
  }
};

// The photo across its requests: which URL the next one asks for, how, and what was
// spent on it so far.
struct Attempts {
  std::string first_url;  // the photo's URL in the reply's bytes
  std::string url;        // this request's URL: the photo's, or a Location
  // The window's offset for the first request, whatever the file holds; none after a
  // restart.
  std::optional<std::int64_t> range_from;
  bool decoding = true;  // libcurl is asked to decode the body
  int hops = 0;          // redirects followed since the photo's own URL was asked
  int retries_used = 0;
  int restarts_used = 0;
  int requests = 0;
  bool resumed = false;  // some request continued bytes that were in the file before it
};

// The libcurl side of the current request: its handle, its request lines and its end.
struct CurlRequest {
  CURL* handle = nullptr;
  CurlList headers;
  CURLcode code = CURLE_OK;
  // The errno of the request's last failed socket call (CURLINFO_OS_ERRNO); 0 when none.
  long os_errno = 0;
  // libcurl's detailed message of this request's failure; "" when it has none.
  char error_text[CURL_ERROR_SIZE] = {};

  // The request lines of this hop: the fixed block, a Range line from `range` when
  // continuing, an If-Range line when `proof` backs the continuation, and the cookies
  // the store holds for this request's own host (never another's); false when out of
  // memory.
  bool build_lines(const std::string& wire, std::optional<std::int64_t> range,
                   const PartValidators* proof) {
    headers.reset();
    for (const char* line : kRequestLines) {
      if (!append_header(headers, line)) return false;
    }
    if (range && !append_header(headers, "Range:bytes=" + std::to_string(*range) + "-")) {
      return false;
    }
    if (proof != nullptr && !append_header(headers, "If-Range: " + proof->if_range())) {
      return false;
    }
    const std::string cookies = cookie_store_header("http://" + curl_url_host(wire));
    return cookies.empty() || append_header(headers, "Cookie: " + cookies);
  }

  // libcurl's detailed message of the last request's failure, else its generic text.
  std::string reason() const {
    return error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
  }
};

// What the latest response's status line and header lines said.
struct ReplyHeaders {
  long status = 0;
  bool has_location = false;
  bool encoded = false;  // some Content-Encoding line names a coding
  std::string content_range;
  std::string content_type;  // the media type alone, lower case
  std::string retry_after;
  std::string etag;
  std::string last_modified;
  std::int64_t announced_length = -1;  // the Content-Length line; -1 when none

  // Reads one line of a header block; a status line begins a new response (100
  // Continue, then the real one) with its own status and lines.
  void read(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      const std::size_t blank = line.find(' ');
      const std::string code(
          line.substr(blank == std::string_view::npos ? line.size() : blank + 1, 3));
      *this = ReplyHeaders{};
      status = std::atol(code.c_str());
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name = lower(line.substr(0, colon));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "location") has_location = !value.empty();
    // Every Content-Encoding line counts: one naming a coding is enough for the cap,
    // whatever a later line says.
    if (name == "content-encoding") {
      const std::string coding = lower(value);
      if (!coding.empty() && coding != "identity") encoded = true;
    }
    if (name == "content-range") content_range = value;
    if (name == "content-type") content_type = lower(trimmed(value.substr(0, value.find(';'))));
    if (name == "retry-after") retry_after = value;
    if (name == "etag") etag = value;
    if (name == "last-modified") last_modified = value;
    if (name == "content-length") {
      std::size_t i = 0;
      const auto length = read_number(value, i);
      announced_length = length && i == value.size() ? *length : -1;
    }
  }

  // What this reply, a whole body, says of the photo: a strong ETag, the date, and the
  // length unless the body is encoded.
  PartValidators validators() const {
    PartValidators v;
    if (etag.rfind("W/", 0) != 0 && usable_validator(etag)) v.etag = etag;
    if (usable_validator(last_modified)) v.last_modified = last_modified;
    v.length = encoded ? -1 : announced_length;
    return v;
  }
};

// What proves the file's bytes to be this photo's, for a policy that proves resumes:
// the validators a continued file is checked against (read from beside it), what the
// bytes now in the file are proven by, and how far they are known to be on the disk.
// The validators beside the file are written only after a flush of its bytes, with the
// length flushed as durable (by the flusher, off this thread, under a claim that is
// withdrawn before the file is cut back). Nothing for another policy.
class ResumeProof {
 public:
  explicit ResumeProof(bool enabled) : enabled_(enabled) {}

  void set_flusher(PartFlusher* flusher) { flusher_ = flusher; }

  // The validators kept beside `file`, which holds bytes to continue; false when none
  // prove them. A torn file of them goes too once the file is replaced.
  bool load(const PhotoFile& file) {
    proof_ = load_part_validators(file.path(), file.file_system());
    on_disk_ = true;
    raised_ = proof_ ? proof_->durable : 0;
    return proof_.has_value();
  }
  void forget() { proof_.reset(); }
  // What the continued bytes are checked against; null for a fresh file.
  const PartValidators* proof() const { return proof_ ? &*proof_ : nullptr; }
  // true when a Range reply's TOTAL contradicts the length the proof gave.
  bool contradicts(std::int64_t total) const {
    return proof_ && proof_->length >= 0 && total != proof_->length;
  }
  // A Range reply continues the file: its bytes are the proof's photo.
  void continued() { kept_ = proof_; }
  // A later request of this transfer: the file's bytes (all of them, as no crash came
  // between) are proven by what this transfer kept; false when it kept nothing.
  bool continue_kept() {
    proof_ = kept();
    return proof_.has_value();
  }
  // The file's bytes are proven by nothing any more.
  void disown() {
    withdraw();
    kept_.reset();
  }

  // A whole reply: what it says proves the bytes from now on; validators of an earlier
  // reply go now, before the file is emptied.
  void whole_reply(PartValidators v, const PhotoFile& file) {
    drop(file);
    v.durable = 0;
    kept_ = std::move(v);
    proof_.reset();
  }
  // What proves the file's bytes; nullopt when nothing does.
  std::optional<PartValidators> kept() const {
    if (!enabled_ || !kept_ || kept_->if_range().empty() || kept_->length < 0) {
      return std::nullopt;
    }
    return kept_;
  }
  // true once a durable length was recorded or asked for.
  bool recorded() const { return raised_ > 0; }
  // Called as a body arrives: the durable length is raised every kDurableStepBytes,
  // not once the file is whole (its landing flushes it).
  void arrived(PhotoFile& file) {
    if (kept_ && file.size() < kept_->length && file.size() - raised_ >= kDurableStepBytes) {
      raise(file);
    }
  }
  // Raises the durable length to the file's size when it holds part of the photo, not
  // none and not all of it.
  void keep_if_unfinished(PhotoFile& file) {
    if (!kept_ || file.size() == 0 || file.size() >= kept_->length) return;
    if (file.size() > raised_) raise(file);
  }
  // The file is about to be cut back to `size`: a durable length past it stops being
  // raised, and the validators go, so that no crash leaves them claiming bytes the cut
  // removed.
  void cutting_to(std::int64_t size, const PhotoFile& file) {
    if (size < raised_) drop(file);
  }
  // No durable length is recorded from now on; waits for one being written.
  void settle() { withdraw(); }
  // Removes the validators beside `file`, if any may stand there, after withdrawing the
  // claim of what is still being flushed.
  void drop(const PhotoFile& file) {
    withdraw();
    if (on_disk_) drop_part_validators(file.path(), file.file_system());
    on_disk_ = false;
    raised_ = 0;
  }

 private:
  // Flushes the file's bytes and records them as durable (by the flusher when there is
  // one), once every byte written reached the file.
  void raise(PhotoFile& file) {
    const auto v = kept();
    if (!v) return;
    // After a failed write (a full disk) the bytes that did get into the file are the
    // photo's all the same.
    const std::int64_t length = file.start_writeback() ? file.size() : file.size_in_file();
    if (length <= raised_ || length > v->length) return;
    if (!claim_) claim_ = std::make_shared<PartClaim>();
    DurableRequest request{claim_, file.path(), *v, length};
    on_disk_ = true;
    raised_ = length;
    if (flusher_ != nullptr) {
      flusher_->add(std::move(request));
    } else {
      make_durable(file.file_system(), request);
    }
  }
  void withdraw() {
    if (claim_) claim_->withdraw();
    claim_.reset();
  }

  bool enabled_;
  PartFlusher* flusher_ = nullptr;
  std::optional<PartValidators> proof_;
  std::optional<PartValidators> kept_;
  std::shared_ptr<PartClaim> claim_;
  std::int64_t raised_ = 0;  // the durable length last recorded or asked for
  bool on_disk_ = false;     // a validators file of this photo may stand beside it
};

// One request's body on its way into the file: how it is handled, where it starts,
// what it must come to, what was written, and what stopped it.
struct RequestBody {
  BodyVerdict verdict = BodyVerdict::undecided;
  std::int64_t start = 0;    // the file's size when the request began
  std::int64_t offset = 0;   // the Range asked for; 0 for none
  std::int64_t written = 0;  // body bytes this request wrote
  bool over_cap = false;
  bool write_failed = false;
  int write_errno = 0;  // of the failed write
  // A whole body whose type says text: its first bytes are held back until they show
  // whether it is a picture after all.
  bool sniffing = false;
  std::string sniffed;
  // What a proven body must come to: this request's bytes and the whole file's; -1
  // when nothing was announced.
  std::int64_t expected_body = -1;
  std::int64_t expected_total = -1;
  bool length_mismatch = false;
  // libcurl's length of the body, read at its first piece; kept until the next one's.
  std::int64_t content_length = 0;
  bool length_known = false;
  // Set when the gate said no to the latest piece: libcurl keeps it for later.
  bool paused_by_gate = false;

  // A new request that continues a file of `file_size` bytes from `range_offset`.
  void begin(std::int64_t file_size, std::int64_t range_offset) {
    verdict = BodyVerdict::undecided;
    start = file_size;
    offset = range_offset;
    written = 0;
    over_cap = false;
    write_failed = false;
    write_errno = 0;
    sniffing = false;
    sniffed.clear();
    expected_body = -1;
    expected_total = -1;
    length_mismatch = false;
    length_known = false;
  }
};

}  // namespace

struct PhotoTransfer::State {
  State(TransferPolicy p, std::string u, PhotoFile f, std::optional<std::int64_t> r, OnBytes b)
      : policy(std::move(p)),
        file(std::move(f)),
        on_bytes(std::move(b)),
        resume(policy.prove_resume) {
    attempts.first_url = u;
    attempts.url = std::move(u);
    attempts.range_from = r;
  }

  TransferPolicy policy;
  PhotoFile file;
  OnBytes on_bytes;
  Gate gate;
  Attempts attempts;
  CurlRequest request;
  ReplyHeaders reply;
  RequestBody body;
  ResumeProof resume;
  Failure failure;

  // prepare(): the proof and the counters of a new request, its lines, its handle.
  bool begin_request();
  bool build_request_lines(const std::string& wire);
  void set_up_handle(const std::string& wire);

  // The verdict on the reply, decided once before its first body byte.
  void decide();
  void decide_range_piece();
  void decide_whole_body();
  void refuse_status();
  void not_a_photo(std::string why);

  // The body into the file.
  bool take_body(const char* data, std::size_t bytes);
  bool within_decode_cap(std::size_t bytes);
  bool judge_sniffed();
  bool write_body(const char* data, std::size_t bytes);

  // end_request(): what happened, then the transfer readied for the step.
  AttemptFacts facts_at_end(CURLcode code);
  bool ready_for(NextStep step, const AttemptFacts& facts);
  void explain_failure(const AttemptFacts& facts);
  void keep_for_resume() { resume.keep_if_unfinished(file); }
  // Cuts the file back to `size`, validators that claim more first.
  bool cut(std::int64_t size) {
    resume.cutting_to(size, file);
    return file.truncate(size);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    const size_t bytes = size * count;
    static_cast<State*>(user)->reply.read(std::string_view(data, bytes));
    return bytes;
  }
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    const size_t bytes = size * count;
    auto& state = *static_cast<State*>(user);
    state.body.paused_by_gate = false;
    if (!state.take_body(data, bytes)) return state.body.paused_by_gate ? CURL_WRITEFUNC_PAUSE : 0;
    return bytes;
  }
};

bool PhotoTransfer::State::begin_request() {
  resume.forget();
  if (policy.prove_resume && !attempts.range_from && file.size() > 0 && !resume.continue_kept()) {
    // A file of an earlier run: only its bytes known to be on the disk are continued
    // (after a crash the rest may be lost, or zeros with the size kept), and none that
    // nothing proves to be this photo's.
    const std::int64_t durable = resume.load(file) ? resume.proof()->durable : 0;
    if (durable < file.size() && !cut(durable)) {
      failure.set_errno("cannot cut the file back: ");
      return false;
    }
  }
  // A whole file (one a stopped run took back before it landed) has its last byte
  // asked for again: a 206 of exactly that byte proves the rest, where a Range past its
  // end would only get a 416 and then the whole photo. Its validators stay: should the
  // byte asked again be lost, the file is whole by them again and the byte asked again.
  const PartValidators* proof = resume.proof();
  if (proof != nullptr && proof->length > 0 && file.size() == proof->length &&
      !file.truncate(proof->length - 1)) {
    failure.set_errno("cannot cut the file back: ");
    return false;
  }
  body.begin(file.size(),
             attempts.range_from ? *attempts.range_from : (policy.prove_resume ? file.size() : 0));
  reply = ReplyHeaders{};
  return true;
}

bool PhotoTransfer::State::build_request_lines(const std::string& wire) {
  const bool ranged = attempts.range_from || body.offset > 0;
  const PartValidators* proof = body.offset > 0 ? resume.proof() : nullptr;
  if (request.build_lines(wire, ranged ? std::optional<std::int64_t>(body.offset) : std::nullopt,
                          proof)) {
    return true;
  }
  failure.set("out of memory", FailureKind::other);
  return false;
}

void PhotoTransfer::State::set_up_handle(const std::string& wire) {
  CURL* handle = request.handle;
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, wire.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // HTTP/2 only over TLS, where ALPN lets the server offer it; a request for an https
  // photo then waits for a connection it can share rather than opening one more. Plain
  // http stays HTTP/1.1, with no wait for a connection that would never be shared.
  std::string scheme = curl_url_part(wire, 0, CURLUPART_SCHEME);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool multiplex = policy.http_version == HttpVersion::http2_over_tls && scheme == "https";
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                   multiplex ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                             : static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (multiplex) curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
  request.error_text[0] = '\0';
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, request.error_text);
  apply_tls_trust(handle, policy.trust);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers.get());
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, attempts.decoding ? 1L : 0L);
  limit_to_http(handle);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, policy.receive_buffer_bytes);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, policy.connect_timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, policy.low_speed_bytes_per_second);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, policy.low_speed_seconds);
  if (policy.max_recv_speed > 0) {
    curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(policy.max_recv_speed));
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
}

void PhotoTransfer::State::decide() {
  if (body.verdict != BodyVerdict::undecided) return;
  if (reply.status == 0) curl_easy_getinfo(request.handle, CURLINFO_RESPONSE_CODE, &reply.status);
  if (is_followed_redirect(reply.status) && reply.has_location) {
    body.verdict = BodyVerdict::drop;
    return;
  }
  if (policy.keep_error_body || !policy.prove_resume) {
    // The window's fetcher: whatever the final reply carries is the file.
    if (!policy.keep_error_body && (reply.status < 200 || reply.status >= 300)) {
      return refuse_status();
    }
    body.verdict = BodyVerdict::write;
    return;
  }
  if (reply.status >= 200 && reply.status < 300) {
    if (reply.status == 206) return decide_range_piece();
    if (reply.status == 204 && policy.refuse_non_photos) return not_a_photo("HTTP 204: no photo");
    return decide_whole_body();
  }
  if (reply.status == 416 && body.offset > 0) {
    body.verdict = BodyVerdict::restart;
  } else {
    refuse_status();
  }
}

// Continued only when the piece is exactly the rest of the same photo: it starts at the
// file's size, ends at the last byte of the length the first reply gave.
void PhotoTransfer::State::decide_range_piece() {
  const auto range = parse_content_range(reply.content_range);
  if (body.offset == 0) {
    body.verdict = BodyVerdict::fail;
    failure.set("HTTP 206 without a Range request", FailureKind::http_status);
  } else if (reply.encoded || !range || range->first != body.offset || range->total < 0 ||
             range->last != range->total - 1 || resume.contradicts(range->total)) {
    body.verdict = BodyVerdict::restart;
  } else {
    body.verdict = BodyVerdict::write;
    body.expected_body = range->last - range->first + 1;
    body.expected_total = range->total;
    attempts.resumed = true;
    resume.continued();
  }
}

// A whole body: whatever the file held goes, and what this reply says about the photo
// is kept for a later resume.
void PhotoTransfer::State::decide_whole_body() {
  // The validators of earlier bytes go before the bytes do.
  resume.whole_reply(reply.validators(), file);
  if (file.size() > 0 && !file.truncate(0)) {
    resume.disown();
    body.verdict = BodyVerdict::fail;
    body.write_failed = true;
    failure.set_errno("cannot empty the .part file: ");
    return;
  }
  body.start = 0;
  body.verdict = BodyVerdict::write;
  // A login or error page sent as 200: text unless it starts like a picture.
  body.sniffing = policy.refuse_non_photos &&
                  (reply.content_type == "text/html" || reply.content_type == "text/plain");
  // A decoded body's length is not the one announced for the wire.
  if (!reply.encoded || !attempts.decoding) body.expected_total = reply.announced_length;
}

// A status that is not the photo: 5xx and 429 are tried again, any other fails.
void PhotoTransfer::State::refuse_status() {
  body.verdict =
      reply.status >= 500 || reply.status == 429 ? BodyVerdict::retry : BodyVerdict::fail;
  failure.set("HTTP " + std::to_string(reply.status), FailureKind::http_status);
}

void PhotoTransfer::State::not_a_photo(std::string why) {
  body.verdict = BodyVerdict::retry;
  body.sniffing = false;
  body.sniffed.clear();
  failure.set(std::move(why), FailureKind::not_a_photo);
}

bool PhotoTransfer::State::judge_sniffed() {
  body.sniffing = false;
  if (!starts_like_a_photo(body.sniffed)) {
    not_a_photo("not a photo: a " + reply.content_type + " page");
    return false;
  }
  const std::string head = std::move(body.sniffed);
  body.sniffed.clear();
  return write_body(head.data(), head.size());
}

bool PhotoTransfer::State::take_body(const char* data, std::size_t bytes) {
  decide();
  if (body.verdict == BodyVerdict::drop) return true;
  if (body.verdict != BodyVerdict::write) return false;  // nothing but a wanted body is written
  if (gate && !gate(static_cast<std::int64_t>(bytes))) {
    body.paused_by_gate = true;
    return false;
  }
  if (!body.length_known) {
    curl_off_t length = -1;
    curl_easy_getinfo(request.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The length travels as the platform's unsigned 32-bit number; 0 when absent.
    body.content_length = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    body.length_known = true;
  }
  if (!within_decode_cap(bytes)) return false;
  if (body.expected_body >= 0 &&
      body.written + static_cast<std::int64_t>(bytes) > body.expected_body) {
    body.length_mismatch = true;  // more than the range it announced: not the photo's rest
    return false;
  }
  if (body.sniffing) {
    const std::size_t take = std::min(bytes, kPhotoSignatureBytes - body.sniffed.size());
    body.sniffed.append(data, take);
    data += take;
    bytes -= take;
    if (body.sniffed.size() < kPhotoSignatureBytes) return true;
    if (!judge_sniffed()) return false;
  }
  return write_body(data, bytes);
}

// A decoded body may be far larger than what came over the wire: capped, counting what
// this request wrote. A body sent as it is has no cap beyond the disk.
bool PhotoTransfer::State::within_decode_cap(std::size_t bytes) {
  if (!attempts.decoding ||
      static_cast<std::uint64_t>(body.written) + bytes <= policy.max_decoded_bytes) {
    return true;
  }
  // Decoding shows in the bytes: more written than came over the wire, whatever the
  // header lines said.
  curl_off_t wire = 0;
  curl_easy_getinfo(request.handle, CURLINFO_SIZE_DOWNLOAD_T, &wire);
  if (reply.encoded || body.written + static_cast<std::int64_t>(bytes) > wire) {
    body.over_cap = true;
    return false;
  }
  return true;
}

bool PhotoTransfer::State::write_body(const char* data, std::size_t bytes) {
  while (bytes > 0) {
    const std::size_t piece = std::min(bytes, kPieceBytes);
    if (!file.write(data, piece)) {
      body.write_failed = true;
      body.write_errno = errno;
      failure.set(std::string("cannot write the .part file: ") + std::strerror(body.write_errno),
                  failure_kind_from_errno(body.write_errno));
      return false;
    }
    data += piece;
    bytes -= piece;
    body.written += static_cast<std::int64_t>(piece);
    if (on_bytes) on_bytes(static_cast<std::int64_t>(piece));
  }
  // A process killed from here on leaves a .part that a later run continues from its
  // last durable length.
  resume.arrived(file);
  return true;
}

AttemptFacts PhotoTransfer::State::facts_at_end(CURLcode code) {
  request.code = code;
  request.os_errno = 0;
  if (code != CURLE_OK) curl_easy_getinfo(request.handle, CURLINFO_OS_ERRNO, &request.os_errno);
  if (code == CURLE_OK) decide();  // an empty body is decided at its end
  bool refused_at_end = false;
  if (code == CURLE_OK && body.verdict == BodyVerdict::write) {
    // A text body shorter than the signatures is judged at its end; an empty whole
    // body is no photo.
    if (body.sniffing && !judge_sniffed()) refused_at_end = body.write_failed;
    if (body.verdict == BodyVerdict::write && policy.refuse_non_photos && reply.status != 206 &&
        file.size() == 0) {
      not_a_photo("not a photo: an empty reply");
    }
  }
  if (code == CURLE_OK && body.verdict == BodyVerdict::write && policy.prove_resume &&
      ((body.expected_body >= 0 && body.written != body.expected_body) ||
       (body.expected_total >= 0 && file.size() != body.expected_total))) {
    body.length_mismatch = true;  // shorter than announced, though the server said done
  }
  AttemptFacts facts;
  facts.transport = refused_at_end ? TransportEnd::refused : transport_end(code);
  facts.verdict = body.verdict;
  facts.has_location = reply.has_location;
  facts.decoding = attempts.decoding;
  facts.over_cap = body.over_cap;
  facts.write_failed = body.write_failed;
  facts.length_mismatch = body.length_mismatch;
  facts.hops = attempts.hops;
  facts.retries_used = attempts.retries_used;
  facts.restarts_used = attempts.restarts_used;
  return facts;
}

// false when the step cannot be taken (no Location, a file that cannot be cut back):
// the photo fails then, with the reason set.
bool PhotoTransfer::State::ready_for(NextStep step, const AttemptFacts& facts) {
  switch (step) {
    case NextStep::done:
      // What proves the whole file stays beside it until the driver moves it into place
      // (and drops it then), so that a file left unmoved is continued later. A durable
      // length still being recorded is written only while the file is unmoved.
      failure.clear();
      return true;
    case NextStep::follow_redirect: {
      char* location = nullptr;
      curl_easy_getinfo(request.handle, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) {
        failure.set("a redirect without a usable Location", FailureKind::other);
        return false;
      }
      attempts.url = location;
      ++attempts.hops;
      attempts.decoding = true;
      return true;
    }
    case NextStep::refetch_undecoded:
      attempts.decoding = false;
      if (!cut(body.start)) {
        failure.set_errno("cannot cut the file back: ");
        return false;
      }
      return true;
    case NextStep::restart_whole:
      ++attempts.restarts_used;
      attempts.decoding = true;
      attempts.range_from.reset();
      if (!cut(0)) {
        failure.set_errno("cannot empty the .part file: ");
        return false;
      }
      return true;
    case NextStep::retry:
      keep_for_resume();
      ++attempts.retries_used;
      if (failure.reason.empty() || body.verdict != BodyVerdict::retry) {
        failure.set(request.reason(), failure_kind_from_curl(request.code, request.os_errno));
      }
      attempts.url = attempts.first_url;
      attempts.hops = 0;
      attempts.decoding = true;
      return true;
    case NextStep::fail:
      explain_failure(facts);
      // What arrived stays for a later run, with what proves it.
      keep_for_resume();
      return true;
  }
  return true;
}

void PhotoTransfer::State::explain_failure(const AttemptFacts& facts) {
  if (body.over_cap) {
    failure.set(
        "decoded body larger than " + std::to_string(policy.max_decoded_bytes >> 20) + " MiB",
        FailureKind::decoded_too_large);
    // What was written is no photo: nothing of it is ever continued.
    static_cast<void>(cut(0));
  } else if (body.length_mismatch) {
    failure.set("the body does not come to the length the server announced",
                FailureKind::connection_refused);
  } else if (facts.verdict == BodyVerdict::restart) {
    failure.set("the server does not answer the Range request as asked", FailureKind::other);
  } else if (facts.verdict == BodyVerdict::drop) {
    failure.set(reply.has_location ? "too many redirects" : "a redirect without a Location",
                FailureKind::other);
  } else if (request.code == CURLE_OPERATION_TIMEDOUT) {
    failure.set("timed out: slower than " + std::to_string(policy.low_speed_bytes_per_second) +
                    " bytes/s for " + std::to_string(policy.low_speed_seconds) + " s",
                FailureKind::timed_out);
  } else if (!body.write_failed && facts.verdict != BodyVerdict::fail &&
             facts.verdict != BodyVerdict::retry) {
    failure.set(request.reason(), failure_kind_from_curl(request.code, request.os_errno));
  }
  if (failure.kind == FailureKind::none) failure.kind = FailureKind::other;
}

PhotoTransfer::PhotoTransfer(TransferPolicy policy, std::string url, PhotoFile file,
                             std::optional<std::int64_t> range_from, OnBytes on_bytes)
    : state_(std::make_unique<State>(std::move(policy), std::move(url), std::move(file), range_from,
                                     std::move(on_bytes))) {}
PhotoTransfer::PhotoTransfer(PhotoTransfer&&) noexcept = default;
PhotoTransfer& PhotoTransfer::operator=(PhotoTransfer&&) noexcept = default;
PhotoTransfer::~PhotoTransfer() = default;

bool PhotoTransfer::prepare(CURL* handle) {
  State& s = *state_;
  ensure_curl_initialized();
  s.request.handle = handle;
  const auto wire = photo_wire_url(s.attempts.url);
  if (!wire) {
    s.failure.set("not an http or https URL without control bytes", FailureKind::no_url);
    return false;
  }
  if (!s.begin_request() || !s.build_request_lines(*wire)) return false;
  s.set_up_handle(*wire);
  ++s.attempts.requests;
  return true;
}

NextStep PhotoTransfer::end_request(int curl_code) {
  State& s = *state_;
  const AttemptFacts facts = s.facts_at_end(static_cast<CURLcode>(curl_code));
  const NextStep step = next_step(facts, s.policy);
  return s.ready_for(step, facts) ? step : NextStep::fail;
}

const std::string& PhotoTransfer::reason() const {
  return state_->failure.reason;
}
FailureKind PhotoTransfer::kind() const {
  return state_->failure.kind;
}
long PhotoTransfer::http_status() const {
  return state_->reply.status;
}
const std::string& PhotoTransfer::retry_after() const {
  return state_->reply.retry_after;
}
bool PhotoTransfer::resumed() const {
  return state_->attempts.resumed;
}
int PhotoTransfer::requests() const {
  return state_->attempts.requests;
}
void PhotoTransfer::keep_for_resume() {
  state_->keep_for_resume();
}

void PhotoTransfer::set_gate(Gate gate) {
  state_->gate = std::move(gate);
}
void PhotoTransfer::set_flusher(PartFlusher* flusher) {
  state_->resume.set_flusher(flusher);
}
std::optional<PartValidators> PhotoTransfer::validators() const {
  return state_->resume.kept();
}
bool PhotoTransfer::resumable() const {
  return state_->resume.recorded();
}
void PhotoTransfer::settle_for_landing() {
  state_->resume.settle();
}
int PhotoTransfer::retries_used() const {
  return state_->attempts.retries_used;
}
PhotoFile& PhotoTransfer::file() {
  return state_->file;
}
std::int64_t PhotoTransfer::content_length() const {
  return state_->body.content_length;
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

// ---------------------------------------------------------------------------------
// Files in place

PlaceResult move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                            FileSystem& fs) {
  if (fs.rename_no_replace(from, to) == 0) return PlaceResult::placed;
  if (errno == EEXIST) return PlaceResult::name_taken;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return PlaceResult::failed;
  // A file system without the flag: a hard link fails on an existing name as well.
  if (fs.link(from, to) == 0) {
    fs.unlink(from);
    return PlaceResult::placed;
  }
  if (errno == EEXIST) return PlaceResult::name_taken;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return PlaceResult::failed;
  // Nor hard links: a rename after checking the name is free.
  if (path_taken(to)) return PlaceResult::name_taken;
  return fs.rename(from, to) == 0 ? PlaceResult::placed : PlaceResult::failed;
}

bool path_taken(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  return errno != ENOENT;
}

std::string free_photo_name(std::string_view base,
                            const std::function<bool(const std::string& name)>& taken,
                            std::mt19937& draws, int skip) {
  std::string name = photo_file_name(base);
  if (skip == 0 && !taken(name)) return name;
  std::uniform_int_distribution<int> number(kDrawnNumberMin, kDrawnNumberMax);
  for (int attempt = 0; attempt < kMaxNameDraws; ++attempt) {
    name = numbered_photo_file_name(base, number(draws));
    if (attempt < skip) continue;
    if (!taken(name)) return name;
  }
  return {};
}

}  // namespace qqalbum
