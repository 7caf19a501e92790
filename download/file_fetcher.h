#pragma once
// The file fetcher: one URL streamed into one file with the fixed photo request
// headers, in 10240-byte chunks, on the caller's thread. It drives the transfer core
// (photo_transfer.h) with the window's policy: every final reply's body is kept.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "download/photo_transfer.h"

namespace qqalbum {

// One progress report, made after every chunk written.
struct FetchProgressInfo {
  std::int64_t content_length;   // the reply's Content-Length as the platform's 32-bit
                                 // number; 0 when the reply has none
  std::int64_t bytes_done;       // bytes written so far, the resume offset included
  std::int64_t elapsed_ms;       // since the first read began; 10 stands for 0
  std::int64_t bytes_this_call;  // bytes_done minus the resume offset
};

// Called after every chunk; never for an empty body.
using FetchProgress = std::function<void(const FetchProgressInfo&)>;

// Polled about every 100 ms while a fetch runs, also when no byte arrives; false
// aborts the fetch at once (result -1, no file left under the path).
using FetchKeepGoing = std::function<bool()>;

// The result when the finished file could not be moved into place because a file
// appeared under its name during the fetch; that file is left untouched.
inline constexpr int kFetchNameTaken = -2;

// Bytes that the temporary file's name adds to the photo's file name. The temporary
// file has a short name of its own beside the photo, so a name that fits the file
// system as it is can be fetched: nothing needs to be kept in reserve.
inline constexpr std::size_t kTempSuffixMax = 0;

// 0 when the whole body (any status, error pages included) is in the file at `path`,
// kFetchNameTaken when a file stands at `path` when the body is complete, -1 on any
// other failure (also for a URL holding a control byte: then nothing is sent).
// Without `resume_from` the body goes to a temporary file beside `path` that is moved
// into place only when complete and never over an existing file; a failure leaves no
// file under `path` and an existing one untouched. With `resume_from` the body is
// appended to `path` (created when missing). The URL goes out in its own bytes, blanks
// and bytes above 0x7F percent-encoded. gzip/deflate bodies are decoded (up to
// kMaxDecodedBytes); a body that cannot be decoded is saved as sent. Only http and
// https are fetched, also after a redirect; each hop carries its own host's cookies.
// `progress` is called after every chunk, never for an empty body; `keep_going` (when
// given) is polled during the transfer. A complete file's bytes are flushed to the disk
// before it is moved into place (or before 0 for a resumed file), and its folder is
// flushed after the move: what 0 reports survives a power cut.
int download_file(const std::string& url, const std::string& path,
                  const FetchProgress& progress = {},
                  std::optional<std::int64_t> resume_from = std::nullopt,
                  const FetchKeepGoing& keep_going = {});

// Keeps the connections of a series of fetches open between them, so the photos of
// one album reuse the connection to their server. Used on one thread at a time.
class FetchSession {
 public:
  // Fetches reach the disk through `fs` (it must outlive the session).
  explicit FetchSession(FileSystem& fs = posix_file_system());
  ~FetchSession();
  FetchSession(FetchSession&&) noexcept;
  FetchSession& operator=(FetchSession&&) noexcept;
  FetchSession(const FetchSession&) = delete;
  FetchSession& operator=(const FetchSession&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend int download_file(FetchSession& session, const std::string& url, const std::string& path,
                           const FetchProgress& progress, std::optional<std::int64_t> resume_from,
                           const FetchKeepGoing& keep_going);
};

// download_file through `session`: the same request lines and results, but an open
// connection to the same server is reused instead of opening a new one.
int download_file(FetchSession& session, const std::string& url, const std::string& path,
                  const FetchProgress& progress = {},
                  std::optional<std::int64_t> resume_from = std::nullopt,
                  const FetchKeepGoing& keep_going = {});

}  // namespace qqalbum
