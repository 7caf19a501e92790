#pragma once
// The file fetcher: one URL streamed into one file with the fixed photo request
// headers, in 10240-byte chunks, on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qqalbum {

// progress(content length or 0, bytes done incl. the resume offset,
//          milliseconds since the first read (10 stands for 0), bytes fetched by this call)
// Bytes that the temporary file's name adds to the photo's file name: a leading "."
// and ".part-" with eight hex digits after it. A name that fits the file system with
// this many bytes to spare can be fetched without resume.
inline constexpr std::size_t kTempSuffixMax = 15;

using FetchProgress = std::function<void(std::int32_t, std::int64_t, std::int32_t, std::int64_t)>;

// 0 when the whole body (any status, error pages included) is in the file at `path`,
// -1 on any failure. Without `resume_from` the body goes to a temporary file beside
// `path` that is renamed into place only when complete; a failure leaves no file
// under `path` and an existing one untouched. With `resume_from` the body is appended
// to `path` (created when missing). gzip/deflate bodies are decoded; only http and
// https are fetched, also after a redirect. `progress` is called after every chunk,
// never for an empty body.
int download_file(const std::string& url, const std::string& path,
                  const FetchProgress& progress = {},
                  std::optional<std::int64_t> resume_from = std::nullopt);

// Keeps the connections of a series of fetches open between them, so the photos of
// one album reuse the connection to their server. Used on one thread at a time.
class FetchSession {
 public:
  FetchSession();
  ~FetchSession();
  FetchSession(FetchSession&&) noexcept;
  FetchSession& operator=(FetchSession&&) noexcept;
  FetchSession(const FetchSession&) = delete;
  FetchSession& operator=(const FetchSession&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend int download_file(FetchSession& session, const std::string& url, const std::string& path,
                           const FetchProgress& progress, std::optional<std::int64_t> resume_from);
};

// download_file through `session`: the same request lines and results, but an open
// connection to the same server is reused instead of opening a new one.
int download_file(FetchSession& session, const std::string& url, const std::string& path,
                  const FetchProgress& progress = {},
                  std::optional<std::int64_t> resume_from = std::nullopt);

}  // namespace qqalbum
