#pragma once
// The URL helpers of the request engine, quirks included: the host part starts after
// "http://" (or at the first character), ends only at "/", and is lower-cased.

#include <cstdint>
#include <string>

namespace qqalbum {

// Host part of `url` in lower case; the ":port" stays only with `keep_port`.
// "http://host?x=1" gives "host?x=1"; "https://h/x" gives "https".
std::string split_host(const std::string& url, bool keep_port = false);

// Path and query from the first "/" after the host; "/" when there is none.
std::string split_path(const std::string& url);

// Port after the host's first ":", 80 when there is none; text that is no number gives 0.
std::int32_t split_port(const std::string& url);

}  // namespace qqalbum
