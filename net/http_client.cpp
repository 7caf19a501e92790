#include "net/http_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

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
constexpr int kMaxRedirects = 20;
// While a timed-out worker winds down, the caller keeps dispatching in slices this long.
constexpr auto kWindDownSlice = std::chrono::milliseconds(100);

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

// `url` in the form libcurl's own parser takes (blanks and high bytes percent-
// encoded, the path as it is); "" when it is no URL.
std::string encoded_url(const std::string& url) {
  return curl_url_part(url, CURLU_URLENCODE | CURLU_PATH_AS_IS, CURLUPART_URL);
}

// Transfer state shared with libcurl's callbacks, all on the worker thread.
struct Transfer {
  std::string headers;  // the latest response's header block
  std::string body;
  bool over_cap = false;
  const std::atomic<bool>* abort = nullptr;
};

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

}  // namespace

int http_request(RequestChannel* channel, const std::atomic<bool>* abort) {
  if (channel == nullptr) return 0;
  channel->rewind();
  if (channel->read_field() != kRequestTag) return 0;
  const std::string url = channel->read_field();
  const std::string method = channel->read_field();
  const std::string proxy = channel->read_field();
  const std::string user_name = channel->read_field();
  const std::string password = channel->read_field();
  const std::string extra_headers = channel->read_field();
  const std::string body = channel->read_field();
  // From here an early return leaves an empty channel: the caller's missing reply.
  channel->truncate();

  const std::string host = split_host(url);
  const std::string path = split_path(url);
  std::int32_t port = split_port(url);
  if (port == 0) port = 80;  // as the platform reads port 0: the service's default

  const std::string verb = to_upper_ascii(method);
  const bool is_post = verb == "POST";
  if (!method.empty() && verb != "GET" && !is_post) return 0;
  if (!is_plain_host(host) || port < 0 || port > 65535) return 0;

  // The caller's lines first, then each default that the block lacks anywhere.
  std::string block = extra_headers;
  if (!contains_caseless(block, "Accept: ")) block += kDefaultAccept;
  if (!contains_caseless(block, "Referer: ")) block += "Referer: " + url + "\r\n";
  if (!contains_caseless(block, "Accept-Language: ")) block += "Accept-Language: zh-cn\r\n";
  if (is_post && !body.empty()) {
    if (!contains_caseless(block, "Content-Type: ")) {
      block += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    block += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }

  // The path goes on the wire byte for byte as the request target, so it must not
  // carry a line break or another control byte into the request.
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return 0;
  }

  ensure_curl_initialized();
  CurlEasy curl(curl_easy_init());
  if (!curl) return 0;
  const std::vector<std::string> lines = header_lines(block);

  Transfer transfer;
  transfer.abort = abort;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kAgent);
  limit_to_http(handle);
  // The platform's proxy list "http=" + proxy names the proxy for http requests;
  // libcurl takes the same proxy as a URL. A direct connection ignores any proxy
  // of the environment.
  curl_easy_setopt(handle, CURLOPT_PROXY, is_blank(proxy) ? "" : ("http://" + proxy).c_str());
  const bool with_credentials = !is_blank(user_name) || !is_blank(password);
  if (!is_blank(user_name)) curl_easy_setopt(handle, CURLOPT_USERNAME, user_name.c_str());
  if (!is_blank(password)) curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());
  if (with_credentials) {
    // Credentials go out when the server asks for them, as the platform does.
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  bool posting = is_post;
  if (posting) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  }
  // The verb goes on the wire as the caller spelled it ("post" stays "post").
  if (!method.empty() && method != "GET" && method != "POST") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  // The first request goes exactly where the split pieces point, with the path as
  // its target byte for byte. libcurl would apply a fixed target to every redirect
  // too, so redirects are followed here, hop by hop, with the URL that libcurl
  // resolves from the Location line.
  // The URL itself (encoded where libcurl needs it) is the base that a relative
  // Location line is resolved against.
  const std::string origin = encoded_url("http://" + host + ":" + std::to_string(port) + path);
  if (origin.empty()) return 0;
  curl_easy_setopt(handle, CURLOPT_URL, origin.c_str());
  curl_easy_setopt(handle, CURLOPT_REQUEST_TARGET, path.c_str());
  std::string hop_host = host;
  CurlList headers;
  for (int hop = 0;; ++hop) {
    headers.reset();
    for (const std::string& line : lines) {
      // A POST turned into a GET by a redirect carries no form lines; a request
      // that was a GET from the start sends the caller's lines as they are.
      if (is_post && !posting &&
          (has_header({line}, "Content-Type") || has_header({line}, "Content-Length"))) {
        continue;
      }
      if (!append_header(headers, line)) return 0;
    }
    // Only the block's own lines: no Accept, Content-Type or Expect of libcurl's.
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (!has_header(lines, name) && !append_header(headers, std::string(name) + ":")) return 0;
    }
    const std::string cookies = cookie_store_header("http://" + hop_host);
    if (!cookies.empty() && !append_header(headers, "Cookie: " + cookies)) return 0;
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    transfer.body.clear();
    // A transfer that failed, was aborted, ran over the cap or was sent to another
    // scheme writes no reply: the caller reads the empty channel as a failure.
    if (curl_easy_perform(handle) != CURLE_OK || transfer.over_cap) return 0;

    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (status / 100 != 3 || location == nullptr) break;
    if (hop >= kMaxRedirects) return 0;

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

  channel->rewind();
  channel->write_field(kReplyTag);
  channel->write_field(transfer.headers);
  channel->write_field(transfer.body);
  store_cookies(transfer.headers, "http://" + host);
  return 1;
}

std::string fetch_with_timeout(const std::string& url, const FetchOptions& options) {
  const auto started = EventPump::Clock::now();
  if (options.response_headers != nullptr) options.response_headers->clear();

  // Outlives the worker: the worker is always joined before this call returns.
  RequestChannel channel;
  channel.write_field(kRequestTag);
  for (const std::string* field : {&url, &options.method, &options.proxy, &options.user_name,
                                   &options.password, &options.extra_headers, &options.body}) {
    channel.write_field(*field);
  }
  const int seconds =
      options.timeout_seconds > 0 ? options.timeout_seconds : kDefaultTimeoutSeconds;
  // The limit counts from the start of the request; window events do not extend it.
  const auto deadline = started + std::chrono::seconds(seconds);

  EventPump& pump = current_event_pump();
  std::atomic<bool> finished{false};
  std::atomic<bool> abort{false};
  std::thread worker;
  try {
    worker = std::thread([&channel, &finished, &abort, &pump] {
      http_request(&channel, &abort);
      finished.store(true);
      pump.wake();
    });
  } catch (const std::system_error&) {
    return {};  // no thread to run the request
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
  if (!in_time || tag != kReplyTag) return {};
  if (options.response_headers != nullptr) *options.response_headers = std::move(headers);
  return body;
}

}  // namespace qqalbum
