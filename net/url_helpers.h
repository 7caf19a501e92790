#pragma once
// The URL helpers of the request engine, quirks included: the host part starts after
// "http://" (or at the first character), ends only at "/", and is lower-cased.

#include <cstdint>
#include <string>
#include <string_view>

namespace qqalbum {

// Host part of `url` in lower case; the ":port" stays only with `keep_port`.
// "http://host?x=1" gives "host?x=1"; "https://h/x" gives "https".
std::string split_host(const std::string& url, bool keep_port = false);

// Path and query from the first "/" after the host; "/" when there is none.
std::string split_path(const std::string& url);

// Port after the host's first ":", 80 when there is none; text that is no number gives 0.
std::int32_t split_port(const std::string& url);

// True when `text` holds a byte below 0x20 or 0x7F (CR, LF, tab, NUL...): such a URL
// must never reach a request, where the byte could end a line.
bool has_control_byte(std::string_view text);

// `url` as it goes on the wire: its own bytes, with each blank and each byte above
// 0x7F written as "%" and two upper-case hex digits; every other byte (a "%" already
// there included) unchanged.
std::string encode_url_bytes(std::string_view url);

}  // namespace qqalbum
