#pragma once
// Conversions between UTF-8, UTF-16LE and GBK, the code page that every text of the
// text layer is held in. None of them fails: what cannot be converted becomes "?".

#include <cstddef>
#include <string>
#include <string_view>

namespace qqalbum {

// UTF-8 bytes to GBK, up to the first zero byte; characters GBK cannot hold and
// invalid UTF-8 sequences each come out as "?"; empty input gives "".
std::string utf8_to_ansi(std::string_view utf8);

// UTF-16LE code units to GBK, up to the first zero unit (an odd last byte is
// ignored); unpaired surrogates and characters GBK cannot hold come out as "?".
std::string wide_to_ansi(std::string_view utf16le);

// GBK text to UTF-8, up to the first zero byte, for values that leave the text
// layer; a byte sequence that is not GBK comes out as "?".
std::string gbk_to_utf8(std::string_view gbk);

// Opens the calling thread's converters now; a run calls this before its transfers
// take descriptors. The thread keeps them, and while they are open the conversion
// modules stay loaded for every thread of the process, so no later conversion needs a
// descriptor. false when a converter cannot be opened (its texts then carry "?").
bool open_converters();

// True when every byte of `text` is 0x01-0x7F ("" too): such a text reads the same in
// GBK and UTF-8, so both conversions above return it unchanged.
bool is_plain_ascii(std::string_view text);

// One UTF-8 character at a position of a text: its code point and its bytes.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 1;  // bytes taken; 1 for a bad sequence
  bool valid = false;      // false for a stray or missing continuation byte, an overlong
                           // or surrogate form, or a code point above U+10FFFF
};

// The UTF-8 character that starts at byte `at` (< text.size()) of `text`.
Utf8Char decode_utf8_at(std::string_view text, std::size_t at);

// True when `text` is UTF-8 throughout and holds no zero byte ("" too).
bool is_valid_utf8(std::string_view text);

}  // namespace qqalbum
