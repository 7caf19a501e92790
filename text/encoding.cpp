#include "text/encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace qqalbum {
namespace {

// Text ends at the first zero byte.
std::string_view up_to_zero(std::string_view bytes) {
  const auto zero = bytes.find('\0');
  return zero == std::string_view::npos ? bytes : bytes.substr(0, zero);
}

// Position of the first byte of `s` at or after `from` that is 0x80 or above, or
// s.size(). ASCII stands for itself in UTF-8 and in GBK, so runs of it are copied
// instead of going through iconv (about ten times slower per byte).
std::size_t next_high_byte(std::string_view s, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Opening a converter may need file descriptors (the module cache, the module's
// library) until the process has the module loaded; with none free glibc gives
// EINVAL, the same as for an unknown code page, so waiting on the errno would wait for
// nothing. A run therefore opens its converters at its start (open_converters), and
// a converter that cannot be opened leaves "?" for what only it could read.
iconv_t open_converter(const char* to, const char* from) {
  return iconv_open(to, from);
}

// One iconv descriptor, kept by its thread for every conversion in its direction (see
// converter()); closed when the thread ends.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(open_converter(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of `in` as iconv accepts, appending to `out`. Returns the number
  // of input bytes consumed; stops at the first sequence iconv rejects.
  std::size_t convert(std::string_view in, std::string& out) {
    char* in_ptr = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    char buffer[4096];
    while (in_left > 0) {
      char* out_ptr = buffer;
      std::size_t out_left = sizeof buffer;
      const std::size_t rc = iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left);
      out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
      if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) break;
    }
    // Return to the initial shift state so the next call starts clean.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    return in.size() - in_left;
  }

 private:
  iconv_t cd_;
};

// The calling thread's converter from `from` to `to` (one of the two directions below):
// opened on first use, then kept, so that a conversion later in the thread's life
// needs no descriptor; one that could not be opened is tried again next time.
Converter& converter(std::optional<Converter>& kept, const char* to, const char* from) {
  if (!kept || !kept->ok()) kept.emplace(to, from);
  return *kept;
}

Converter& utf8_to_gbk_converter() {
  thread_local std::optional<Converter> kept;
  return converter(kept, "GBK", "UTF-8");
}

Converter& gbk_to_utf8_converter() {
  thread_local std::optional<Converter> kept;
  return converter(kept, "UTF-8", "GBK");
}

}  // namespace

bool open_converters() {
  return utf8_to_gbk_converter().ok() && gbk_to_utf8_converter().ok();
}

namespace {

// Length of the UTF-8 sequence at the start of `s` when it is a well-formed
// character (no overlong forms, no surrogates, at most U+10FFFF); otherwise the
// length of its maximal invalid subpart (at least 1). `valid` tells which.
std::size_t utf8_sequence(std::string_view s, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  valid = false;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) {
    valid = true;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return i;
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char low = i == 1 ? lo : 0x80;
    const unsigned char high = i == 1 ? hi : 0xBF;
    if (b < low || b > high) return i;
  }
  valid = true;
  return i;
}

// One run of UTF-8 without ASCII to GBK; every character GBK cannot hold and every
// invalid sequence becomes one "?". An ASCII byte is never part of a UTF-8 sequence,
// so runs cut at ASCII convert as the whole text would.
void utf8_run_to_gbk(Converter& converter, std::string_view in, std::string& out) {
  while (!in.empty()) {
    if (converter.ok()) {
      const std::size_t used = converter.convert(in, out);
      in.remove_prefix(used);
      if (in.empty()) break;
    }
    bool valid = false;
    const std::size_t skip = utf8_sequence(in, valid);
    if (valid && skip == 1) {
      // Only reached without a working converter: ASCII stays as it is.
      out.push_back(in[0]);
    } else {
      out.push_back('?');
    }
    in.remove_prefix(skip);
  }
}

// UTF-8 to GBK without the zero-byte cut: ASCII runs copied, the rest through iconv.
std::string utf8_to_gbk(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  Converter* converter = nullptr;
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t high = next_high_byte(in, at);
    out.append(in.substr(at, high - at));
    if (high == in.size()) break;
    std::size_t end = high;
    while (end < in.size() && static_cast<unsigned char>(in[end]) >= 0x80) ++end;
    if (!converter) converter = &utf8_to_gbk_converter();
    utf8_run_to_gbk(*converter, in.substr(high, end - high), out);
    at = end;
  }
  return out;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_gbk_lead(unsigned char b) {
  return b >= 0x81 && b <= 0xFE;
}
bool is_gbk_trail(unsigned char b) {
  return b >= 0x40 && b <= 0xFE && b != 0x7F;
}

}  // namespace

bool is_plain_ascii(std::string_view text) {
  return next_high_byte(text, 0) == text.size() && text.find('\0') == std::string_view::npos;
}

std::string utf8_to_ansi(std::string_view utf8) {
  return utf8_to_gbk(up_to_zero(utf8));
}

std::string wide_to_ansi(std::string_view utf16le) {
  // Decode the units ourselves so that an unpaired surrogate is one "?" and the zero
  // unit ends the text; the UTF-8 step then does the GBK mapping.
  std::string utf8;
  utf8.reserve(utf16le.size() * 3 / 2);
  const std::size_t units = utf16le.size() / 2;
  auto unit_at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(utf16le[2 * i])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(utf16le[2 * i + 1])) << 8;
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unit_at(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), utf8);
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      utf8.push_back('\xFF');  // never valid UTF-8: becomes "?" below
      continue;
    }
    append_utf8(u, utf8);
  }
  return utf8_to_gbk(utf8);
}

namespace {

// One run of GBK that starts with a byte of 0x80 or above to UTF-8; what is not GBK
// becomes "?".
void gbk_run_to_utf8(Converter& converter, std::string_view in, std::string& out) {
  while (!in.empty()) {
    if (converter.ok()) {
      in.remove_prefix(converter.convert(in, out));
      if (in.empty()) break;
    }
    const auto b0 = static_cast<unsigned char>(in[0]);
    if (b0 < 0x80) {  // only reached without a working converter
      out.push_back(in[0]);
      in.remove_prefix(1);
      continue;
    }
    out.push_back('?');
    // A well-formed pair that GBK leaves unassigned is one character; otherwise drop
    // only the bad byte so that an ASCII byte after it (a "<", say) survives.
    const bool pair =
        in.size() >= 2 && is_gbk_lead(b0) && is_gbk_trail(static_cast<unsigned char>(in[1]));
    in.remove_prefix(pair ? 2 : 1);
  }
}

}  // namespace

std::string gbk_to_utf8(std::string_view gbk) {
  const std::string_view in = up_to_zero(gbk);
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  Converter* converter = nullptr;
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t high = next_high_byte(in, at);
    out.append(in.substr(at, high - at));
    if (high == in.size()) break;
    // A run ends before an ASCII byte that is not the second byte of a pair: a lead
    // byte takes the byte after it along, whatever it is, as iconv would look at both.
    std::size_t end = high;
    while (end < in.size() && static_cast<unsigned char>(in[end]) >= 0x80) {
      end += is_gbk_lead(static_cast<unsigned char>(in[end])) && end + 1 < in.size() ? 2 : 1;
    }
    if (!converter) converter = &gbk_to_utf8_converter();
    gbk_run_to_utf8(*converter, in.substr(high, end - high), out);
    at = end;
  }
  return out;
}

Utf8Char decode_utf8_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\0') return false;
    const Utf8Char c = decode_utf8_at(text, at);
    if (!c.valid) return false;
    at += c.length;
  }
  return true;
}

}  // namespace qqalbum
