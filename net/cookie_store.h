#pragma once
// The process-wide cookie store: "http://" + host -> cookie name -> cookie data.
// Filled from Set-Cookie lines by the request engine, sent by every later request
// to the same host (request engine and file fetcher). Thread-safe.

#include <string>

namespace qqalbum {

// Stores (replaces) cookie `name` with `data` for `site` ("http://" + lower-case host).
void cookie_store_set(const std::string& site, const std::string& name, const std::string& data);

// The Cookie header value for `site`: "name=value; name2=value2" with each data cut at
// its first ";" (attributes are not sent); "" when the store holds nothing for it.
std::string cookie_store_header(const std::string& site);

// Forgets every cookie; for tests.
void cookie_store_clear();

}  // namespace qqalbum
