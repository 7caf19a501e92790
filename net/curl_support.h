#pragma once
// libcurl plumbing shared by the request engine and the file fetcher: the once-per-
// process set-up and owning handles. Only for targets that link libcurl themselves.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace qqalbum {

// Runs curl_global_init once per process, thread-safely; later calls do nothing.
// Must run before the first easy handle is made.
void ensure_curl_initialized();

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One easy handle; null when libcurl cannot make one.
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
// One multi handle (holds the connection cache of the easy handles run through it);
// null when libcurl cannot make one.
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
// A share of data between easy handles (e.g. TLS sessions); null when libcurl cannot
// make one. Every handle that uses it leaves before it is cleaned up.
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
// A header list; null while empty.
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
// A parsed URL; null when it could not be made.
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Appends `line` to `list`; false when libcurl is out of memory (the list is kept).
bool append_header(CurlList& list, const std::string& line);

// Part `part` of `url` as libcurl parses it with the CURLU_* `flags`; "" when it cannot.
std::string curl_url_part(const std::string& url, unsigned int flags, CURLUPart part);

// The lower-case host of `url` as libcurl parses it; "" when it has none.
std::string curl_url_host(const std::string& url);

// Restricts `handle` to http and https, for the first request and every redirect.
void limit_to_http(CURL* handle);

// true for a libcurl end that a later attempt may not meet: a time-out (the stall rule
// included), a connection refused, reset or cut short, a name not resolved, a TLS
// handshake or an HTTP/2 stream that broke off. The photo transfers and the account
// download's lists retry exactly these; false for CURLE_OK and anything else.
bool is_passing_failure(CURLcode code);

}  // namespace qqalbum
