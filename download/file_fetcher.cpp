#include "download/file_fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "download/photo_transfer.h"
#include "net/curl_support.h"

namespace qqalbum {

namespace {

using Clock = std::chrono::steady_clock;

// Polls of the keep-going routine are this far apart while a transfer runs.
constexpr auto kKeepGoingInterval = std::chrono::milliseconds(100);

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

// The progress report of the fetcher: after every piece, the content length, the bytes
// done with the resume offset, the milliseconds since the first piece (10 for 0) and
// the bytes of this call.
PhotoTransfer::OnBytes progress_reporter(const FetchProgress& progress, std::int64_t offset,
                                         const PhotoTransfer* const* transfer) {
  if (!progress) return {};
  struct Counters {
    std::int64_t done;
    std::optional<Clock::time_point> start;
  };
  auto counters = std::make_shared<Counters>(Counters{offset, std::nullopt});
  return [&progress, offset, transfer, counters](std::int64_t bytes) {
    if (!counters->start) counters->start = Clock::now();
    counters->done += bytes;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *counters->start)
            .count();
    const auto reported = static_cast<std::int64_t>(
        std::clamp<long long>(elapsed, 0, std::numeric_limits<std::int32_t>::max()));
    progress(FetchProgressInfo{(*transfer)->content_length(), counters->done,
                               reported == 0 ? 10 : reported, counters->done - offset});
  };
}

}  // namespace

struct FetchSession::Impl {
  explicit Impl(FileSystem& f) : fs(f) {}
  FileSystem& fs;
  // One easy handle and one multi handle for the whole series: the multi handle keeps
  // the connection cache, and the core's reset between fetches keeps its connections.
  CurlMulti multi;
  CurlEasy curl;
};

FetchSession::FetchSession(FileSystem& fs) : impl_(std::make_unique<Impl>(fs)) {}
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
  if (!session.impl_) session.impl_ = std::make_unique<FetchSession::Impl>(posix_file_system());
  FileSystem& fs = session.impl_->fs;
  CurlEasy& curl = session.impl_->curl;
  CurlMulti& multi = session.impl_->multi;
  if (!curl) curl.reset(curl_easy_init());
  if (!multi) multi.reset(curl_multi_init());
  if (!curl || !multi) return -1;
  // A URL that cannot go on the wire is never sent, and no file is made for it.
  if (!photo_wire_url(url)) return -1;

  // A resume appends to the file the caller names (made when missing); a fresh fetch
  // writes a new temporary file beside it, moved into place only when whole.
  const std::filesystem::path target(path);
  const bool existed = resume_from && path_taken(target);
  std::optional<PhotoFile> file = resume_from ? PhotoFile::open_for_append(target, false, fs)
                                              : PhotoFile::create_beside(target, fs);
  if (!file) return -1;

  const PhotoTransfer* self = nullptr;
  PhotoTransfer transfer(window_transfer_policy(), url, std::move(*file), resume_from,
                         progress_reporter(progress, resume_from.value_or(0), &self));
  self = &transfer;
  // The handle outlives this call's URL, header list and callbacks' data: forget
  // them on every way out, keeping only the open connections.
  struct ResetOnExit {
    CURL* handle;
    ~ResetOnExit() { curl_easy_reset(handle); }
  } reset_on_exit{curl.get()};

  for (;;) {
    if (!transfer.prepare(curl.get())) break;
    const NextStep step = transfer.end_request(perform(multi.get(), curl.get(), keep_going));
    if (step == NextStep::done) {
      // The bytes reach the disk before a name points at them.
      if (!transfer.file().flush_to_disk() || !transfer.file().close()) break;
      if (resume_from) return 0;
      switch (move_into_place(transfer.file().path(), target, fs)) {
        case PlaceResult::placed: {
          // And the move reaches the disk before the photo counts as saved. A folder
          // that cannot be flushed still holds the whole photo: it is no failure.
          const std::filesystem::path folder = target.parent_path();
          fs.flush_folder(folder.empty() ? std::filesystem::path(".") : folder);
          return 0;
        }
        case PlaceResult::name_taken:
          transfer.file().remove();
          return kFetchNameTaken;
        case PlaceResult::failed:
          break;
      }
      break;
    }
    if (step == NextStep::fail || step == NextStep::retry) break;
  }
  // A cut-short body, a refused redirect, a write error, a decoded body over the cap,
  // an abort: no temporary file stays, and nothing appears under `path`; a resumed file
  // keeps what it held (or goes, when this call made it and it stayed empty).
  if (!resume_from) {
    transfer.file().remove();
  } else {
    transfer.file().close();
    std::error_code ignored;
    if (!existed && std::filesystem::file_size(target, ignored) == 0) {
      fs.unlink(target);
    }
  }
  return -1;
}

}  // namespace qqalbum
