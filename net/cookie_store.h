#pragma once
// The process-wide cookie store: "http://" + host -> cookie name -> cookie data.
// Filled from Set-Cookie lines by the request engine, sent by every later request
// to the same host (request engine and file fetcher). Thread-safe.

#include <cstddef>
#include <string>

namespace qqalbum {

// Bounds of the store, as browsers bound theirs: a site keeps its newest 50 cookies,
// the store its newest 3000 over all sites (the oldest go first). A cookie whose
// "name=value" is over 4 KiB, or whose stored data with attributes is over 8 KiB, is
// not stored.
inline constexpr std::size_t kMaxCookiesPerSite = 50;
inline constexpr std::size_t kMaxCookies = 3000;
inline constexpr std::size_t kMaxCookieBytes = 4096;
inline constexpr std::size_t kMaxStoredCookieBytes = 8192;

// Stores (replaces) cookie `name` with `data` for `site` ("http://" + lower-case host);
// a replaced cookie keeps its place. Beyond the bounds above the oldest is dropped.
void cookie_store_set(const std::string& site, const std::string& name, const std::string& data);

// The Cookie header value for `site`: "name=value; name2=value2" with each data cut at
// its first ";" (attributes are not sent); "" when the store holds nothing for it.
std::string cookie_store_header(const std::string& site);

// Forgets every cookie; for tests.
void cookie_store_clear();

}  // namespace qqalbum
