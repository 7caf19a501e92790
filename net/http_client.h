#pragma once
// The request engine: one HTTP request on a short-lived worker thread while the
// calling (window) thread waits through the event pump. Every failure is an empty
// result; the caller decides what to show. fetch_with_cause is the same request for
// callers that report why it failed (qqalbum-cli); the window keeps the empty result.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace qqalbum {

class ConnectionCache;
class RequestChannel;

// Reply tags of the request channel.
inline constexpr const char* kRequestTag = "Vorlend";
inline constexpr const char* kReplyTag = "Vorlend_OK";

// Replies held in memory are capped; a larger body is a failure (empty result).
inline constexpr std::size_t kMaxReplyBytes = 64u * 1024u * 1024u;

struct FetchOptions {
  std::string method;         // "" means GET; only GET and POST (any case) are carried out
  std::string proxy;          // "host:port"; blank means a direct connection
  std::string user_name;      // used only when not blank
  std::string password;       // used only when not blank
  std::string extra_headers;  // caller's header lines, each ending in CR LF
  std::string body;           // POST body, sent byte for byte
  // Counted from each attempt's start; 0 (or less) means 90, or no limit with a stall
  // rule (stall_seconds > 0).
  int timeout_seconds = 0;
  std::string* response_headers = nullptr;  // receives the header block when given
  ConnectionCache* connections = nullptr;   // when given, the request goes over a connection
                                            // kept there and leaves its own there after a
                                            // reply; it must outlive the call
  // The stall rule: an attempt that receives under low_speed_bytes_per_second for this
  // many seconds, or is not connected after as long, has timed out. 0 (or less): the
  // described request, given up under 1 KiB/s over 60 s or at its time limit.
  int stall_seconds = 0;
  long low_speed_bytes_per_second = 1024;
  // Extra attempts after a passing failure: a time-out, a connection refused, reset or
  // cut short (is_passing_failure), or a reply with a 5xx or 429 status. Nothing else is
  // tried again: not another status, not a reply the caller may read as a refusal.
  int retries = 0;
  // The wait before retry n (1-based), given the Retry-After value of the reply that
  // asked for it ("" when none); empty: no wait. A wait the event pump gives up (a
  // close, Ctrl-C, Stop) ends the request with the last attempt's result.
  std::function<std::chrono::milliseconds(int retry, const std::string& retry_after)> retry_delay;
};

// The body of `url` whatever the status (of the last attempt, when `options` asks for
// retries); "" on any failure, on a time-out, for a verb other than GET/POST, a
// non-http(s) URL (also after a redirect) or a reply over kMaxReplyBytes. Waits through
// current_event_pump(), so handlers may nest.
std::string fetch_with_timeout(const std::string& url, const FetchOptions& options = {});

// How one request ended, for callers that say why a request failed.
struct FetchResult {
  bool ok = false;    // a reply came, whatever its status; `body` then holds it
  long status = 0;    // HTTP status of the final reply; 0 when no reply came
  std::string body;   // the reply's body; "" unless ok
  std::string cause;  // why no reply came, in words (libcurl's error text, the size cap,
                      // the time limit, a refused URL); "" when ok
};

// fetch_with_timeout with the reason: the same request, waits, limits and retries; ok
// exactly when fetch_with_timeout would return the body; the last attempt's result when
// it was tried again. Never throws.
FetchResult fetch_with_cause(const std::string& url, const FetchOptions& options = {});

// The worker's body: reads the request from `channel`, performs it and writes the
// reply (tag, header block, body) from the start of the channel; 1 when a reply was
// written, 0 otherwise (the channel is then empty, or untouched when it held no
// request). `abort` (may be null) is polled during the transfer to give up early.
int http_request(RequestChannel* channel, const std::atomic<bool>* abort = nullptr);

}  // namespace qqalbum
