#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "net/connection_cache.h"
#include "net/cookie_store.h"
#include "net/curl_support.h"
#include "net/event_pump.h"
#include "net/request_channel.h"
#include "net/url_helpers.h"

namespace qqalbum {

namespace {

constexpr const char* kAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr const char* kDefaultAccept =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
    "application/x-shockwave-flash, application/vnd.ms-excel, application/vnd.ms-powerpoint, "
    "application/msword, */*\r\n";
constexpr int kDefaultTimeoutSeconds = 90;
// The time limit of an attempt with a stall rule and no limit of its own: in effect
// none, since the stall rule ends an attempt that stops making progress (and the
// largest reply, kMaxReplyBytes, takes 18 hours at the slowest rate it lets go on).
constexpr auto kStallRuleTimeLimit = std::chrono::hours(24);
constexpr int kMaxRedirects = 20;
// A transfer slower than this many bytes a second over this many seconds is given up.
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 60;
// While a timed-out worker winds down, the caller keeps dispatching in slices this long.
constexpr auto kWindDownSlice = std::chrono::milliseconds(100);
// How long a request's thread waits for its sockets before it asks the abort flag again.
constexpr auto kAbortPoll = std::chrono::milliseconds(20);

std::string to_upper_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

std::string to_lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

bool contains_caseless(const std::string& text, const std::string& needle) {
  return to_lower_ascii(text).find(to_lower_ascii(needle)) != std::string::npos;
}

bool is_blank(const std::string& text) {
  return text.find_first_not_of(' ') == std::string::npos;
}

// Splits a header block at its line breaks (CR LF or a bare LF); empty lines dropped.
std::vector<std::string> header_lines(const std::string& block) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// True when some line of `lines` is the header `name` (compared caselessly).
bool has_header(const std::vector<std::string>& lines, const std::string& name) {
  const std::string prefix = to_lower_ascii(name) + ":";
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return to_lower_ascii(line.substr(0, prefix.size())) == prefix;
  });
}

// A host that can stand in a URL as it is; anything else (a "?", "@", blanks...)
// would let the URL parser read a different host or path than the one split off.
bool is_plain_host(const std::string& host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

// Transfer state shared with libcurl's callbacks, all on the worker thread.
struct Transfer {
  std::string site;     // "http://" + the host that the latest request went to
  std::string headers;  // the latest response's header block
  std::string body;
  bool over_cap = false;
  const std::atomic<bool>* abort = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};  // libcurl's words for a failed perform
};

// How the worker's request ended, read by fetch_with_cause after the join.
struct RequestEnd {
  long status = 0;           // final reply's HTTP status; 0 when none came
  std::string cause;         // why no reply was written; "" when one was
  CURLcode code = CURLE_OK;  // libcurl's end of the hop that failed; CURLE_OK otherwise
};

// The stall rule of one request: under `bytes_per_second` for `seconds` (or not
// connected after as long) is a time-out. seconds <= 0: the described 1 KiB/s over 60 s.
struct StallRule {
  int seconds = 0;
  long bytes_per_second = kLowSpeedBytesPerSecond;
};

// "64 MiB" for kMaxReplyBytes: the cap as the messages name it.
std::string cap_text() {
  return std::to_string(kMaxReplyBytes / (1024u * 1024u)) + " MiB";
}

// Why a perform failed, in words: the cap, else libcurl's own message.
std::string perform_failure(CURLcode code, const Transfer& transfer) {
  if (transfer.over_cap) return "the reply is larger than " + cap_text();
  if (transfer.error[0] != '\0') return transfer.error.data();
  return curl_easy_strerror(code);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (bytes > kMaxReplyBytes - transfer.body.size()) {
    transfer.over_cap = true;
    return 0;  // ends the transfer with a write error
  }
  transfer.body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // A status line starts a new response (redirect, 100 Continue, proxy CONNECT):
  // only the final response's block is kept.
  if (bytes >= 5 && std::string_view(data, 5) == "HTTP/") transfer.headers.clear();
  transfer.headers.append(data, bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<const Transfer*>(user);
  return (transfer.abort != nullptr && transfer.abort->load()) ? 1 : 0;
}

// Copies every "Set-Cookie: " line of `headers` into the cookie store under `site`:
// the name is the text before the first "=", the data everything after it.
void store_cookies(const std::string& headers, const std::string& site) {
  static const std::string kTag = "Set-Cookie: ";
  if (!contains_caseless(headers, kTag)) return;
  for (const std::string& line : header_lines(headers)) {
    if (!contains_caseless(line, kTag)) continue;
    const std::string rest = line.substr(kTag.size());
    const std::size_t equals = rest.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = rest.substr(0, equals);
    const std::string data = rest.substr(equals + 1);
    // A lone CR inside a line must never reach a later request's header block.
    if (name.find('\r') != std::string::npos || data.find('\r') != std::string::npos) continue;
    cookie_store_set(site, name, data);
  }
}

// The request as the caller wrote it into the channel.
struct Request {
  std::string url;
  std::string method;
  std::string proxy;
  std::string user_name;
  std::string password;
  std::string extra_headers;
  std::string body;
};

// Reads the request from `channel` and empties it, so that an early return leaves an
// empty channel (the caller's missing reply); nullopt, with the channel untouched,
// when it holds no request.
std::optional<Request> read_request(RequestChannel& channel) {
  channel.rewind();
  if (channel.read_field() != kRequestTag) return std::nullopt;
  Request request;
  for (std::string* field : {&request.url, &request.method, &request.proxy, &request.user_name,
                             &request.password, &request.extra_headers, &request.body}) {
    *field = channel.read_field();
  }
  channel.truncate();
  return request;
}

// Where the first request goes, as split from the URL.
struct Target {
  std::string host;  // lower case, no port
  std::int32_t port = 80;
  std::string path;  // as it goes on the wire: blanks and high bytes percent-encoded
};

// The URL's pieces; nullopt for a URL that must not be sent: one holding a control
// byte anywhere (it could end a line of the request or of its Referer), or whose
// host or port cannot stand in a URL as they are.
std::optional<Target> check_url(const std::string& url) {
  if (has_control_byte(url)) return std::nullopt;
  Target target;
  target.host = split_host(url);
  target.port = split_port(url);
  if (target.port == 0) target.port = 80;  // as the platform reads port 0: the default
  if (!is_plain_host(target.host) || target.port < 0 || target.port > 65535) return std::nullopt;
  target.path = encode_url_bytes(split_path(url));
  return target;
}

// The header block: the caller's lines first, then each default that the block lacks
// anywhere; for a POST with a body, its form lines.
std::string build_header_block(const Request& request, bool is_post) {
  std::string block = request.extra_headers;
  if (!contains_caseless(block, "Accept: ")) block += kDefaultAccept;
  if (!contains_caseless(block, "Referer: ")) block += "Referer: " + request.url + "\r\n";
  if (!contains_caseless(block, "Accept-Language: ")) block += "Accept-Language: zh-cn\r\n";
  if (is_post && !request.body.empty()) {
    if (!contains_caseless(block, "Content-Type: ")) {
      block += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    block += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  return block;
}

// True when libcurl sends `line` as it is: it has a ":" with something other than
// white space after it. libcurl drops "Name:" (it reads it as "remove this header") and
// rewrites "Name;" to "Name:".
bool curl_sends_as_is(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  return line.find_first_not_of(" \t\r\n\v\f", colon + 1) != std::string::npos;
}

// The header name of `line` as libcurl reads it when it looks for a header: the text
// before its first ":" or ";", in lower case.
std::string header_name(const std::string& line) {
  return to_lower_ascii(line.substr(0, line.find_first_of(":;")));
}

// `lines` as libcurl's header list items that put each line on the wire unchanged,
// in order, and nothing else. A line that libcurl would drop or rewrite rides in the
// item of the line before it (or, when it comes first, of the line after it), joined
// by CR LF, since libcurl sends an item with content after its first ":" byte for
// byte. libcurl finds a header only at the start of an item, so each name that is not
// there (a carried line's, and those of libcurl's own defaults: Accept, Content-Type,
// Expect, Proxy-Connection) gets an empty "Name:" item, which keeps libcurl from
// adding its own line of that name and itself sends nothing.
std::vector<std::string> curl_header_items(const std::vector<std::string>& lines) {
  std::vector<std::string> items;
  std::string pending;  // odd lines before the first line sent as it is
  for (const std::string& line : lines) {
    if (curl_sends_as_is(line)) {
      items.push_back(pending + line);
      pending.clear();
    } else if (!items.empty()) {
      items.back() += "\r\n" + line;
    } else {
      pending += line + "\r\n";
    }
  }
  // Only odd lines: nothing can carry them, and libcurl drops or rewrites each.
  if (!pending.empty()) {
    for (const std::string& line : header_lines(pending)) items.push_back(line);
  }
  std::set<std::string> found;
  for (const std::string& item : items) found.insert(header_name(item));
  std::vector<std::string> names = {"Accept", "Content-Type", "Expect", "Proxy-Connection"};
  for (const std::string& line : lines) names.push_back(line.substr(0, line.find_first_of(":;")));
  for (const std::string& name : names) {
    if (!name.empty() && found.insert(to_lower_ascii(name)).second) items.push_back(name + ":");
  }
  return items;
}

// Sets up `handle` for `request`: agent, protocols, proxy, credentials, verb and body,
// the callbacks that fill `transfer`, and when a transfer counts as stalled.
void configure_handle(CURL* handle, const Request& request, bool is_post, Transfer& transfer,
                      const StallRule& stall) {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kAgent);
  limit_to_http(handle);
  // The platform's proxy list "http=" + proxy names the proxy for http requests;
  // libcurl takes the same proxy as a URL. A direct connection ignores any proxy
  // of the environment.
  curl_easy_setopt(handle, CURLOPT_PROXY,
                   is_blank(request.proxy) ? "" : ("http://" + request.proxy).c_str());
  if (!is_blank(request.user_name)) {
    curl_easy_setopt(handle, CURLOPT_USERNAME, request.user_name.c_str());
  }
  if (!is_blank(request.password)) {
    curl_easy_setopt(handle, CURLOPT_PASSWORD, request.password.c_str());
  }
  if (!is_blank(request.user_name) || !is_blank(request.password)) {
    // Credentials go out when the server asks for them, as the platform does.
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  if (is_post) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  }
  // The verb goes on the wire as the caller spelled it ("post" stays "post").
  if (!request.method.empty() && request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.error.data());
  // A transfer slower than this over that long is given up before the time limit.
  if (stall.seconds > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, stall.bytes_per_second);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.seconds));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(stall.seconds));
  } else {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  }
}

// True for the statuses whose Location line is followed, as browsers do; any other
// reply (a 300 or 304 with a Location line too) is the answer.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs `handle` through `multi` to the end of its request, as curl_easy_perform would,
// but asks `abort` after every wait of at most kAbortPoll: a stop reaches a request
// that the server holds within that, not at libcurl's next progress call (about once
// a second while nothing arrives). CURLE_ABORTED_BY_CALLBACK once `abort` is raised.
CURLcode drive(CURLM* multi, CURL* handle, const std::atomic<bool>* abort) {
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      const CURLMsg* message = curl_multi_info_read(multi, &left);
      result = (message != nullptr && message->msg == CURLMSG_DONE) ? message->data.result
                                                                    : CURLE_FAILED_INIT;
      break;
    }
    if (abort != nullptr && abort->load()) break;
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(kAbortPoll.count()), nullptr) !=
        CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  // A request left before its end takes its connection with it.
  curl_multi_remove_handle(multi, handle);
  return result;
}

// Performs the request and follows its redirects hop by hop, storing each reply's
// cookies under the host that sent it; `transfer` then holds the final reply. False
// when a hop failed, was aborted, ran over the cap, or led to another scheme; `end`
// then holds why, else the final status.
bool perform_with_redirects(CURL* handle, CURLM* multi, const Request& request,
                            const Target& target, bool is_post,
                            const std::vector<std::string>& lines, Transfer& transfer,
                            RequestEnd& end) {
  // The first request goes exactly where the split pieces point, with the path as its
  // target; through a proxy the target is the absolute URL, which a forward proxy
  // needs. libcurl would apply a fixed target to every redirect too, so redirects are
  // followed here, hop by hop, with the URL that libcurl resolves from the Location
  // line; the first URL is the base that a relative one is resolved against.
  const bool through_proxy = !is_blank(request.proxy);
  const std::string origin = "http://" + target.host + ":" + std::to_string(target.port);
  const std::string first_url =
      curl_url_part(origin + target.path, CURLU_PATH_AS_IS, CURLUPART_URL);
  if (first_url.empty()) {
    end.cause = "the URL cannot be sent";
    return false;
  }
  const std::string first_target = through_proxy ? origin + target.path : target.path;
  curl_easy_setopt(handle, CURLOPT_URL, first_url.c_str());
  curl_easy_setopt(handle, CURLOPT_REQUEST_TARGET, first_target.c_str());

  const bool with_credentials = !is_blank(request.user_name) || !is_blank(request.password);
  bool posting = is_post;
  std::string hop_host = target.host;
  CurlList headers;
  for (int hop = 0;; ++hop) {
    transfer.site = "http://" + hop_host;
    std::vector<std::string> hop_lines;
    for (const std::string& line : lines) {
      // A POST turned into a GET by a redirect carries no form lines; a request that
      // was a GET from the start sends the caller's lines as they are.
      if (is_post && !posting &&
          (has_header({line}, "Content-Type") || has_header({line}, "Content-Length"))) {
        continue;
      }
      hop_lines.push_back(line);
    }
    // Only the block's own lines go out, unchanged, with none of libcurl's defaults.
    headers.reset();
    for (const std::string& item : curl_header_items(hop_lines)) {
      if (!append_header(headers, item)) {
        end.cause = "a header line cannot be sent";
        return false;
      }
    }
    const std::string cookies = cookie_store_header(transfer.site);
    if (!cookies.empty() && !append_header(headers, "Cookie: " + cookies)) {
      end.cause = "a header line cannot be sent";
      return false;
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    transfer.body.clear();
    transfer.error[0] = '\0';
    const CURLcode code = drive(multi, handle, transfer.abort);
    if (code != CURLE_OK || transfer.over_cap) {
      end.cause = perform_failure(code, transfer);
      end.code = transfer.over_cap ? CURLE_WRITE_ERROR : code;
      return false;
    }

    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    end.status = status;
    if (!is_followed_redirect(status) || location == nullptr) return true;
    if (hop >= kMaxRedirects) {
      end.cause = "more than " + std::to_string(kMaxRedirects) + " redirects";
      return false;
    }
    store_cookies(transfer.headers, transfer.site);

    const std::string next(location);
    curl_easy_setopt(handle, CURLOPT_REQUEST_TARGET, nullptr);
    curl_easy_setopt(handle, CURLOPT_URL, next.c_str());
    // As browsers and the platform do: 303, and 301/302 after a POST, go on as GET.
    if (status == 303 || (posting && (status == 301 || status == 302))) {
      posting = false;
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
    }
    const std::string next_host = curl_url_host(next);
    if (with_credentials && next_host != hop_host) {
      // The server's credentials stay with the server they were given for.
      curl_easy_setopt(handle, CURLOPT_USERNAME, nullptr);
      curl_easy_setopt(handle, CURLOPT_PASSWORD, nullptr);
    }
    hop_host = next_host;
  }
}

// Writes the final reply from the start of `channel` (tag, header block, body), then
// stores its cookies under the host that sent it.
void write_reply_and_store_cookies(RequestChannel& channel, const Transfer& transfer) {
  channel.rewind();
  channel.write_field(kReplyTag);
  channel.write_field(transfer.headers);
  channel.write_field(transfer.body);
  store_cookies(transfer.headers, transfer.site);
}

// http_request, telling `end` how the request ended; with `connections`, over a handle
// borrowed from there, given back after a reply.
int perform_request(RequestChannel* channel, const std::atomic<bool>* abort, RequestEnd& end,
                    ConnectionCache* connections = nullptr, const StallRule& stall = {}) {
  if (channel == nullptr) return 0;
  const std::optional<Request> request = read_request(*channel);
  if (!request) {
    end.cause = "no request";
    return 0;
  }

  const std::string verb = to_upper_ascii(request->method);
  const bool is_post = verb == "POST";
  if (!request->method.empty() && verb != "GET" && !is_post) {
    end.cause = "only GET and POST are sent";
    return 0;
  }
  const std::optional<Target> target = check_url(request->url);
  if (!target) {
    end.cause = "the URL cannot be sent (a control byte, or a host or port that is not plain)";
    return 0;
  }
  const std::vector<std::string> lines = header_lines(build_header_block(*request, is_post));

  const std::string server = target->host + ":" + std::to_string(target->port);
  ensure_curl_initialized();
  RequestHandle curl;
  if (connections != nullptr) {
    curl = connections->borrow(server);
  } else {
    curl.easy.reset(curl_easy_init());
    curl.multi.reset(curl_multi_init());
  }
  if (!curl.easy || !curl.multi) {
    end.cause = "libcurl cannot start a transfer";
    return 0;
  }
  Transfer transfer;
  transfer.abort = abort;
  configure_handle(curl.easy.get(), *request, is_post, transfer, stall);
  // A transfer that failed, was aborted, ran over the cap or was sent to another
  // scheme writes no reply: the caller reads the empty channel as a failure.
  if (!perform_with_redirects(curl.easy.get(), curl.multi.get(), *request, *target, is_post, lines,
                              transfer, end)) {
    return 0;
  }

  write_reply_and_store_cookies(*channel, transfer);
  // A handle whose request failed or was given up is closed with its connection.
  if (connections != nullptr) connections->give_back(server, std::move(curl));
  return 1;
}

}  // namespace

int http_request(RequestChannel* channel, const std::atomic<bool>* abort) {
  RequestEnd end;
  return perform_request(channel, abort, end);
}

std::string fetch_with_timeout(const std::string& url, const FetchOptions& options) {
  return fetch_with_cause(url, options).body;
}

namespace {

// One attempt of fetch_with_cause, with what the retry loop needs beyond its result.
struct Attempt {
  FetchResult result;
  std::string headers;      // the reply's header block; "" when none came
  bool given_up = false;    // the pump refused to wait on (a close, Ctrl-C, Stop)
  bool passing = false;     // a failure another attempt may not meet
  std::string retry_after;  // the reply's Retry-After value; "" when it has none
};

// The value of the header `name` (lower case) in `block`, trimmed; "" when absent.
std::string header_value(const std::string& block, const std::string& name) {
  const std::string prefix = name + ":";
  for (const std::string& line : header_lines(block)) {
    if (to_lower_ascii(line.substr(0, prefix.size())) != prefix) continue;
    const std::size_t first = line.find_first_not_of(" \t", prefix.size());
    if (first == std::string::npos) return {};
    const std::size_t last = line.find_last_not_of(" \t");
    return line.substr(first, last - first + 1);
  }
  return {};
}

// One request on a worker of its own while `pump` waits.
Attempt attempt(const std::string& url, const FetchOptions& options, EventPump& pump) {
  const auto started = EventPump::Clock::now();
  Attempt out;
  FetchResult& result = out.result;

  // Outlives the worker: the worker is always joined before this call returns.
  RequestChannel channel;
  channel.write_field(kRequestTag);
  for (const std::string* field : {&url, &options.method, &options.proxy, &options.user_name,
                                   &options.password, &options.extra_headers, &options.body}) {
    channel.write_field(*field);
  }
  const StallRule stall{options.stall_seconds, options.low_speed_bytes_per_second};
  const std::chrono::seconds limit =
      options.timeout_seconds > 0 ? std::chrono::seconds(options.timeout_seconds)
      : stall.seconds > 0         ? std::chrono::seconds(kStallRuleTimeLimit)
                                  : std::chrono::seconds(kDefaultTimeoutSeconds);
  // The limit counts from the start of the request; window events do not extend it.
  const auto deadline = started + limit;

  std::atomic<bool> finished{false};
  std::atomic<bool> abort{false};
  RequestEnd end;  // written by the worker, read only after the join
  std::thread worker;
  try {
    worker = std::thread([&channel, &finished, &abort, &pump, &end, &options, stall] {
      perform_request(&channel, &abort, end, options.connections, stall);
      finished.store(true);
      pump.wake();
    });
  } catch (const std::system_error&) {
    result.cause = "cannot start a request thread";
    return out;
  }

  const auto done = [&finished] { return finished.load(); };
  // False at the deadline, or earlier when the pump refuses to wait (the window is
  // closing): the request is given up either way.
  const bool in_time = pump.wait_until(done, deadline);
  if (!in_time) {
    // Tell libcurl to stop, and keep the window's events flowing until the worker
    // has let go of the channel. The worker is never killed.
    abort.store(true);
    while (!finished.load()) {
      const auto slice_end = EventPump::Clock::now() + kWindDownSlice;
      if (!pump.wait_until(done, slice_end) && EventPump::Clock::now() < slice_end) break;
    }
  }
  worker.join();

  channel.rewind();
  const std::string tag = channel.read_field();
  std::string headers = channel.read_field();
  std::string body = channel.read_field();
  if (!in_time) {
    out.given_up = EventPump::Clock::now() < deadline;
    if (out.given_up) {
      result.cause = "the request was given up";
    } else {
      result.cause = "no reply within ";
      result.cause += std::to_string(limit.count());
      result.cause += " s";
    }
    out.passing = !out.given_up;
    return out;
  }
  if (tag != kReplyTag) {
    result.cause = end.cause.empty() ? "the request failed" : end.cause;
    if (end.code == CURLE_OPERATION_TIMEDOUT && stall.seconds > 0) {
      // In the words the photo transfers use for the same rule.
      result.cause = "timed out: slower than ";
      result.cause += std::to_string(stall.bytes_per_second);
      result.cause += " bytes/s for ";
      result.cause += std::to_string(stall.seconds);
      result.cause += " s";
    }
    out.passing = is_passing_failure(end.code);
    return out;
  }
  out.passing = end.status >= 500 || end.status == 429;
  if (out.passing) out.retry_after = header_value(headers, "retry-after");
  out.headers = std::move(headers);
  result.ok = true;
  result.status = end.status;
  result.body = std::move(body);
  return out;
}

}  // namespace

FetchResult fetch_with_cause(const std::string& url, const FetchOptions& options) {
  if (options.response_headers != nullptr) options.response_headers->clear();
  EventPump& pump = current_event_pump();
  Attempt last = attempt(url, options, pump);
  for (int retry = 1; retry <= options.retries && last.passing && !last.given_up; ++retry) {
    // The back-off is waited through the pump, so that a close, Ctrl-C or Stop ends it.
    const auto delay = options.retry_delay ? options.retry_delay(retry, last.retry_after)
                                           : std::chrono::milliseconds(0);
    const auto due = EventPump::Clock::now() + delay;
    if (delay.count() > 0 && !pump.wait_until([] { return false; }, due) &&
        EventPump::Clock::now() < due) {
      break;
    }
    last = attempt(url, options, pump);
  }
  if (last.result.ok && options.response_headers != nullptr) {
    *options.response_headers = std::move(last.headers);
  }
  return std::move(last.result);
}

}  // namespace qqalbum
