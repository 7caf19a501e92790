/*
 * Gives the request engine and file fetcher their libcurl helpers: a one-time global set-up,
 * growth of an owned header list, URL parts as libcurl parses them, an http/https restriction, and
 * the choice of which libcurl failures count as passing.
 */
#include "net/curl_support.h"

#include <algorithm>
#include <mutex>

namespace qqalbum {

void ensure_curl_initialized() {
  static std::once_flag once;
  // Never undone with curl_global_cleanup: a worker may still hold an easy handle
  // while the process exits, and the OS reclaims everything then.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool append_header(CurlList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  // On failure libcurl leaves the old list alone, so `list` still owns it.
  if (grown == nullptr) return false;
  // A non-empty list grows in place, so `grown` is its old head; resetting without the release
  // first would free the list just appended to.
  static_cast<void>(list.release());
  list.reset(grown);
  return true;
}

std::string curl_url_part(const std::string& url, unsigned int flags, CURLUPart part) {
  CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) {
    return {};
  }
  char* text = nullptr;
  if (curl_url_get(parsed.get(), part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string result(text);
  curl_free(text);
  return result;
}

std::string curl_url_host(const std::string& url) {
  std::string host =
      curl_url_part(url, CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE, CURLUPART_HOST);
  // Lower-cases ASCII only, so "Photo.QQ.com" becomes "photo.qq.com"; a failed parse stays "".
  std::transform(host.begin(), host.end(), host.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return host;
}

void limit_to_http(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

bool is_passing_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace qqalbum
