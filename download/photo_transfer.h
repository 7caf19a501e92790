#pragma once
// The photo-transfer core: the only code that turns a photo URL into a file on disk,
// for both front ends. It owns the wire URL, the request lines, the curl handle
// set-up, the reading of each reply's status and headers, the body into its file with
// the decode cap, the temporary file, the no-replace move into place and the numbered
// name draw. The window's fetcher (file_fetcher.cpp) and the account download's
// transfer engine (transfer_engine.cpp) only drive libcurl and hand it a
// TransferPolicy for what legitimately differs between them.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "download/failure_kind.h"
#include "download/file_system.h"
#include "download/transfer_limits.h"
#include "net/tls_trust.h"

typedef void CURL;  // as <curl/curl.h> declares it

namespace qqalbum {

class PartFlusher;

// Which HTTP a photo request speaks.
enum class HttpVersion {
  http1_1,         // HTTP/1.1 only, whatever the server offers
  http2_over_tls,  // HTTP/2 when an https server offers it (ALPN); HTTP/1.1 for http://
};

// What legitimately differs between the window's fetcher and the account download.
struct TransferPolicy {
  // true: the body of every final reply is the photo, an error page included (the
  // window's fetcher); false: only a 2xx body is ever written, an error page never.
  bool keep_error_body = true;
  // true: bytes already in the file are continued only when the Range reply proves its
  // piece, else the file is emptied and the whole photo asked for (the .part files of
  // the account download); false: the body is appended at the offset the caller gave.
  bool prove_resume = false;
  // Extra attempts after a retryable failure (5xx, 429, a dropped connection).
  int retries = 0;
  // Whole-photo requests after a Range answered with the wrong piece.
  int max_restarts = 0;
  // A transfer slower than low_speed_bytes_per_second over low_speed_seconds gives up.
  long low_speed_bytes_per_second = kLowSpeedBytesPerSecond;
  long low_speed_seconds = kWindowStallSeconds;
  long connect_timeout_seconds = kConnectTimeoutSeconds;
  // A decoded body of more bytes than this fails; exactly this many is kept.
  std::uint64_t max_decoded_bytes = kMaxDecodedBytes;
  // Redirects followed; one more fails the photo.
  int max_redirects = kMaxRedirects;
  // libcurl's receive speed cap for this one transfer in bytes per second; 0 = none.
  std::int64_t max_recv_speed = 0;
  // libcurl's receive buffer: the most body bytes handed over at once.
  long receive_buffer_bytes = 64 * 1024;
  // true: a whole 2xx body must be a picture: an empty one, a 204, and a text/html or
  // text/plain one that does not start with an image signature are retried like a 5xx
  // and never written (the account download); false: any 2xx body is the file.
  bool refuse_non_photos = false;
  // The window's fetcher keeps HTTP/1.1 and its exact request lines; the account
  // download takes HTTP/2 where the server offers it, to send many photos over one
  // connection.
  HttpVersion http_version = HttpVersion::http1_1;
  // Whom an https request trusts.
  TlsTrust trust;
};

// The window's fetcher: error pages saved, no retry, 1 KiB/s over 60 s, no proven resume.
TransferPolicy window_transfer_policy();

// The account download: error pages and bodies that are no photo never saved, `.part`
// files continued only when the server proves the piece, `retries` retries, 1 KiB/s over
// `stall_seconds` (at least 1) and the same limit for connecting,
// HTTP/2 where an https server offers it.
TransferPolicy account_transfer_policy(int stall_seconds, int retries);

// The fixed photo request header lines, in the order they go on the wire; every photo
// request of both front ends sends exactly these (plus a Range line to resume and the
// Cookie line of the request's own host).
std::span<const char* const> photo_request_lines();

// The URL as it goes on the wire: its own bytes (a GBK name stays GBK), each blank and
// byte above 0x7F as "%" and two upper-case hex digits, as libcurl then parses it;
// nullopt for a URL with a control byte anywhere, another scheme than http or https,
// or no host.
std::optional<std::string> photo_wire_url(const std::string& url);

// What the first reply of a photo said about it, kept beside its .part file, so that a
// later request continues the file only when the server proves it is the same photo.
struct PartValidators {
  std::string etag;           // a strong ETag, quotes included; "" when none
  std::string last_modified;  // "" when none
  std::int64_t length = -1;   // the photo's whole length; -1 when not announced
  // How many of the .part's first bytes were flushed to the disk under these
  // validators: all a later run continues (the rest may be lost or zeros after a
  // crash); 0 when none were, or the file predates the record.
  std::int64_t durable = 0;

  // The If-Range value: the strong ETag, else the date; "" when nothing can prove it.
  std::string if_range() const { return !etag.empty() ? etag : last_modified; }
};

// A file the core writes a body into: a descriptor with its own write buffer, reached
// through a FileSystem (the real one unless a test gives another, which must outlive
// the file). Moves only; closing discards nothing but the descriptor (see remove()).
class PhotoFile {
 public:
  // A new file with a short random name (".qqa-XXXXXX.part") beside `path`, created
  // exclusively, so never an existing file or a link; nullopt when none can be made.
  static std::optional<PhotoFile> create_beside(const std::filesystem::path& path,
                                                FileSystem& fs = posix_file_system());
  // `path` opened for appending, created when missing; with `no_links` a link at the
  // name is never followed and anything but a regular file with one name (a hard link
  // to it elsewhere counts as a link) is refused. nullopt, with errno set, when it
  // cannot be opened.
  static std::optional<PhotoFile> open_for_append(const std::filesystem::path& path, bool no_links,
                                                  FileSystem& fs = posix_file_system());

  PhotoFile(PhotoFile&& other) noexcept;
  PhotoFile& operator=(PhotoFile&& other) noexcept;
  PhotoFile(const PhotoFile&) = delete;
  PhotoFile& operator=(const PhotoFile&) = delete;
  ~PhotoFile();

  // Appends `bytes` (buffered); false once any write to the disk failed.
  bool write(const char* data, std::size_t bytes);
  // true when appending `bytes` now writes to the disk rather than only to the buffer.
  bool write_reaches_disk(std::size_t bytes) const;
  // Cuts the file back to `size` bytes, dropping buffered bytes past it; false on error.
  bool truncate(std::int64_t size);
  // Bytes in the file, buffered ones included.
  std::int64_t size() const { return size_; }
  // Bytes the open file holds now (what its writes got into it, whatever failed after);
  // -1 when it is closed or cannot be examined.
  std::int64_t size_in_file() const;
  // Writes the buffer out and starts the disk writing it without waiting; false when
  // any byte did not reach the file.
  bool start_writeback();
  // Writes the buffer out and waits until the file's bytes are on the disk
  // (fdatasync); false when they are not.
  bool flush_to_disk();
  // Writes the buffer out and closes; false when any byte did not reach the file.
  bool close();
  // Opens the closed file's path again for appending (as open_for_append) and takes its
  // size from the disk; false, with errno set, when it cannot.
  bool reopen(bool no_links);
  // Closes (if open) and removes the file from its folder.
  void remove();
  const std::filesystem::path& path() const { return path_; }
  // The file system the file is reached through.
  FileSystem& file_system() const { return *fs_; }

 private:
  PhotoFile(FileSystem& fs, int fd, std::filesystem::path path, std::int64_t size);
  bool flush();

  FileSystem* fs_;
  int fd_ = -1;
  std::filesystem::path path_;
  std::int64_t size_ = 0;
  std::string buffer_;
  bool failed_ = false;
};

// How a reply's status line and headers say its body is handled; decided once, before
// its first body byte (or at its end for an empty body).
enum class BodyVerdict {
  undecided,
  write,    // the body is the photo (or its continuation)
  drop,     // a redirect that is followed: its body is nobody's
  retry,    // 5xx or 429 without error bodies kept: try again later
  restart,  // a Range not answered as asked: ask for the whole photo
  fail,     // any other status without error bodies kept
};

// How libcurl ended one request, in the core's own terms.
enum class TransportEnd {
  ok,
  bad_encoding,  // the body could not be decoded as its Content-Encoding says
  retryable,     // connection refused, reset or cut short, a time-out
  refused,       // the body was refused by the core (cap, write error, verdict)
  aborted,       // the driver's keep-going test said no
  other,         // anything else (a bad URL, too many redirects, out of memory)
};

// What one ended request means for the photo.
enum class NextStep {
  done,               // the whole body is in the file (its validators kept beside it)
  follow_redirect,    // ask the Location's URL next
  refetch_undecoded,  // ask again and keep the body as it is sent (the file cut back)
  restart_whole,      // empty the file and ask for the whole photo
  retry,              // ask again after a back-off, continuing what the file holds
  fail,               // given up
};

// Everything next_step looks at.
struct AttemptFacts {
  TransportEnd transport = TransportEnd::ok;
  BodyVerdict verdict = BodyVerdict::undecided;
  bool has_location = false;  // a 301, 302, 303, 307 or 308 with a Location line
  bool decoding = true;       // libcurl was asked to decode the body
  bool over_cap = false;      // the decoded body passed the policy's cap
  bool write_failed = false;  // the file refused bytes
  // a proven body came to another length than its reply announced (too short at its
  // end, or past its range)
  bool length_mismatch = false;
  int hops = 0;  // redirects followed before this request
  int retries_used = 0;
  int restarts_used = 0;
};

// The step after one request, as a pure function of what happened and the policy: a
// redirect is followed while under the hop limit; an undecodable body is asked for once
// more undecoded (not after the cap was passed); a wrong Range piece restarts while
// restarts remain; retryable transport ends and retry verdicts retry while retries
// remain; everything else that is not a whole written body fails.
NextStep next_step(const AttemptFacts& facts, const TransferPolicy& policy);

// One photo on one easy handle across all its requests (redirect hops, the undecoded
// refetch, retries and restarts): the handle set-up, the header reading and the body
// into `file`. A driver calls prepare(), runs the handle through a multi handle, calls
// end_request() with libcurl's result and acts on the step. One thread at a time.
class PhotoTransfer {
 public:
  // Called after every piece of at most 10240 bytes written, with the piece's size.
  using OnBytes = std::function<void(std::int64_t bytes)>;
  // Asked before `bytes` of body are written; false pauses the transfer (libcurl keeps
  // the bytes and hands them again once the driver unpauses the handle).
  using Gate = std::function<bool(std::int64_t bytes)>;

  // `url` in the reply's own bytes. With `range_from` (window) the first request asks
  // for that offset whatever the file holds; without it a policy that proves resumes
  // asks for the file's size when it holds bytes.
  PhotoTransfer(TransferPolicy policy, std::string url, PhotoFile file,
                std::optional<std::int64_t> range_from = std::nullopt, OnBytes on_bytes = {});
  PhotoTransfer(PhotoTransfer&&) noexcept;
  PhotoTransfer& operator=(PhotoTransfer&&) noexcept;
  PhotoTransfer(const PhotoTransfer&) = delete;
  PhotoTransfer& operator=(const PhotoTransfer&) = delete;
  ~PhotoTransfer();

  // Sets `handle` (reset first) up for the next request: the photo's URL, or the
  // Location after follow_redirect; the fixed lines, a Range line when continuing and
  // the cookies of that request's own host; http and https only, no automatic
  // redirect. false, with reason(), when the URL cannot be fetched (nothing is sent).
  bool prepare(CURL* handle);

  // Reads libcurl's end of the request on the handle given to prepare() and returns
  // the step; the transfer is readied for it (file cut back, next URL, counters).
  NextStep end_request(int curl_code);

  // Why the photo failed ("" while it has not): the HTTP status, libcurl's own detailed
  // message of the failure (e.g. why a certificate is not trusted) or the system's.
  const std::string& reason() const;
  // What kind of failure reason() is; none while it is "". An HTTP status is
  // http_status with the status in http_status().
  FailureKind kind() const;
  // The last reply's status; 0 before any.
  long http_status() const;
  // The last reply's Retry-After value; "" when it had none.
  const std::string& retry_after() const;
  // true once some request continued bytes that were in the file before it.
  bool resumed() const;
  // Requests made so far.
  int requests() const;
  // Has the bytes of an unfinished file flushed to the disk and then recorded as
  // durable beside it, with what proves them, so that a later request continues them;
  // nothing when the file is empty or whole, or nothing proves it. The core itself does
  // this every kDurableStepBytes of a body and for a retry or a failure; a driver calls
  // it for a transfer it aborts. The flush is the flusher's (set_flusher) when given.
  void keep_for_resume();
  // Installs the gate asked before each piece of body; none asks nothing.
  void set_gate(Gate gate);
  // Where a policy that proves resumes has the durable length of the file raised (every
  // kDurableStepBytes of body, and by keep_for_resume), off this thread; it must outlive
  // the transfer. None: the flush is done on this thread.
  void set_flusher(PartFlusher* flusher);
  // What proves the file's bytes to be the photo's (the whole reply's validators, or
  // those a continued file was proven by), for a driver that leaves a finished file
  // unmoved; nullopt when nothing does or the policy proves no resumes.
  std::optional<PartValidators> validators() const;
  // true when the file's bytes are proven and have been (or are being) recorded as on
  // the disk, so that a later run continues them.
  bool resumable() const;
  // The body is whole and goes to its landing: no durable length is recorded for it
  // from now on (one being written finishes first), so that the landing's removal of
  // its validators before the move is the last word on them.
  void settle_for_landing();
  // Retries taken so far (each NextStep::retry counts one).
  int retries_used() const;
  // The file, for the driver to close, move into place or remove.
  PhotoFile& file();
  // The reply's Content-Length as the platform's 32-bit number; 0 when absent.
  std::int64_t content_length() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The validators file of `part`: a short hidden name beside it (".qqa-" + 16 hex
// digits + ".valid"), made from the .part file's name.
std::filesystem::path part_validators_path(const std::filesystem::path& part);

// The validators kept for `part`; nullopt when there are none, they are torn or
// unusable (no If-Range value, no length, a control byte, a durable length past the
// whole), or not a plain file. A file without a durable length reads as durable 0.
std::optional<PartValidators> load_part_validators(const std::filesystem::path& part,
                                                   FileSystem& fs = posix_file_system());

// Writes `v` for `part` (to a new file, renamed over the old); false when it cannot.
bool save_part_validators(const std::filesystem::path& part, const PartValidators& v,
                          FileSystem& fs = posix_file_system());

// Removes the validators of `part`; nothing when there are none.
void drop_part_validators(const std::filesystem::path& part, FileSystem& fs = posix_file_system());

// A Content-Range value "bytes FIRST-LAST/TOTAL"; TOTAL "*" gives -1.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = -1;
};

// The parsed Content-Range value (unit in any letter case); nullopt when it is not a
// satisfied byte range: another unit, a number past 2^50, LAST before FIRST, TOTAL not
// past LAST, or anything after TOTAL.
std::optional<ContentRange> parse_content_range(const std::string& value);

// The body bytes between two raises of a .part's durable length while it arrives: a
// killed run loses at most this much of a photo (and what arrived since its last flush).
inline constexpr std::int64_t kDurableStepBytes = std::int64_t{1} << 20;

// Bytes a body needs before starts_like_a_photo can tell every signature it knows.
inline constexpr std::size_t kPhotoSignatureBytes = 12;

// true when `head` (a body's first bytes, fewer when the body is that short) starts
// with the signature of a JPEG, PNG, GIF, WebP, BMP or HEIC picture; false for too few
// bytes to hold one.
bool starts_like_a_photo(std::string_view head);

// Seconds that a Retry-After value asks for: whole seconds or an HTTP date (counted
// from `now`, 0 when it lies in the past); nullopt when it is neither.
std::optional<std::int64_t> retry_after_seconds(const std::string& value, std::time_t now);

// How a move into place ended.
enum class PlaceResult { placed, name_taken, failed };

// Moves the finished `from` to `to` without ever replacing anything at `to`:
// renameat2 with RENAME_NOREPLACE, else (a file system without it) a hard link and an
// unlink, else a rename after checking that `to` is free. name_taken when something
// stands at `to` (it is left untouched); `from` stays where it was unless placed.
PlaceResult move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                            FileSystem& fs = posix_file_system());

// true when anything stands at `path`, a dangling link included; a path that cannot be
// examined counts as taken, so it is never written.
bool path_taken(const std::filesystem::path& path);

// A free file name for `base` by the naming rules: base + ".jpg" when `taken` says no
// and `skip` is 0, else base + N + ".jpg" with N drawn from `draws` (kDrawnNumberMin to
// kDrawnNumberMax) until a free one turns up; the first `skip` draws are passed over.
// "" after kMaxNameDraws draws.
std::string free_photo_name(std::string_view base,
                            const std::function<bool(const std::string& name)>& taken,
                            std::mt19937& draws, int skip = 0);

}  // namespace qqalbum
