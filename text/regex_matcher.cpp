#include "text/regex_matcher.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "text/encoding.h"

namespace qqalbum {

// The compiled pattern; shared by every copy of the matcher that compiled it.
struct RegexMatcher::Compiled {
  std::string pattern;  // as the caller gave it (GBK)
  pcre2_code* code = nullptr;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() { pcre2_code_free(code); }
};

// The results of one execute, already converted back to GBK. Entry 0 of each match
// is the whole match; an absent group is std::nullopt.
struct RegexMatcher::Matches {
  std::vector<std::vector<std::optional<std::string>>> items;
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

struct Span {
  std::size_t start;
  std::size_t end;
};

std::size_t utf8_char_length(std::string_view s, std::size_t at) {
  std::size_t n = 1;
  while (at + n < s.size() && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Walks every non-overlapping match of `code` in `subject` (UTF-8) left to right. After
// an empty match the next search starts one character further on, so the walk always
// ends. `on_match` gets the ovector and the number of pairs it holds.
template <typename OnMatch>
void for_each_match(const pcre2_code* code, std::string_view subject, OnMatch on_match) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return;
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    const int rc = pcre2_match(code, text, subject.size(), offset, 0, data.get(), nullptr);
    if (rc < 0) break;  // no further match (or a matching limit): what was found stands
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    const Span whole{ovector[0], ovector[1]};
    if (whole.end < whole.start) break;  // \K in a lookahead; nothing sensible to keep
    on_match(ovector, pairs);
    if (whole.end > whole.start) {
      offset = whole.end;
    } else if (whole.end < subject.size()) {
      offset = whole.end + utf8_char_length(subject, whole.end);
    } else {
      break;
    }
  }
}

// Appends the replacement for one match: "$n"/"$nn" a group (two digits when that
// group exists), "$&" the match, "$`" the text before it, "$'" the text after it,
// "$$" a dollar; any other "$" stays as written.
void expand_replacement(std::string_view replacement, std::string_view subject,
                        const PCRE2_SIZE* ovector, std::uint32_t pairs, std::uint32_t groups,
                        std::string& out) {
  auto group_text = [&](std::uint32_t g) -> std::string_view {
    if (g >= pairs || ovector[2 * g] == PCRE2_UNSET) return {};
    return subject.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]);
  };
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out.push_back(c);
      continue;
    }
    const char next = replacement[i + 1];
    if (next == '$') {
      out.push_back('$');
      ++i;
    } else if (next == '&') {
      out.append(group_text(0));
      ++i;
    } else if (next == '`') {
      out.append(subject.substr(0, ovector[0]));
      ++i;
    } else if (next == '\'') {
      out.append(subject.substr(ovector[1]));
      ++i;
    } else if (next >= '0' && next <= '9') {
      std::uint32_t g = static_cast<std::uint32_t>(next - '0');
      std::size_t used = 1;
      if (i + 2 < replacement.size() && replacement[i + 2] >= '0' && replacement[i + 2] <= '9') {
        const std::uint32_t two = g * 10 + static_cast<std::uint32_t>(replacement[i + 2] - '0');
        if (two >= 1 && two <= groups) {
          g = two;
          used = 2;
        }
      }
      if (g >= 1 && g <= groups) {
        out.append(group_text(g));
        i += used;
      } else {
        out.push_back('$');
      }
    } else {
      out.push_back('$');
    }
  }
}

}  // namespace

RegexMatcher::RegexMatcher() = default;
RegexMatcher::~RegexMatcher() = default;
RegexMatcher::RegexMatcher(const RegexMatcher& other) = default;
RegexMatcher& RegexMatcher::operator=(const RegexMatcher& other) = default;

bool RegexMatcher::compile(const std::string& pattern, bool ignore_case, bool multiline) {
  compiled_.reset();

  struct ContextDeleter {
    void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
  };
  std::unique_ptr<pcre2_compile_context, ContextDeleter> context(
      pcre2_compile_context_create(nullptr));
  if (!context) return false;
  // Only a line feed ends a line: "." matches a carriage return.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

  std::uint32_t options = PCRE2_UTF;
  if (ignore_case) options |= PCRE2_CASELESS;
  // As in the scripting engines: with multiline "^" also matches after a final line
  // feed; without it "$" matches only at the very end, not before a final line feed.
  options |= multiline ? PCRE2_MULTILINE | PCRE2_ALT_CIRCUMFLEX : PCRE2_DOLLAR_ENDONLY;

  const std::string utf8 = gbk_to_utf8(pattern);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  auto compiled = std::make_shared<Compiled>();
  // A pattern that does not compile is still held, as the pattern of a new object is:
  // it only finds nothing (code stays null).
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), options,
                                 &error, &error_offset, context.get());
  compiled->pattern = pattern;
  compiled_ = std::move(compiled);
  count_ = 0;
  return true;
}

std::string RegexMatcher::get_pattern() const {
  return compiled_ ? compiled_->pattern : "";
}

std::string RegexMatcher::replace(const std::string& subject,
                                  const std::string& replacement) const {
  if (!compiled_ || compiled_->code == nullptr) return "";
  const std::string text = gbk_to_utf8(subject);
  const std::string with = gbk_to_utf8(replacement);
  std::uint32_t groups = 0;
  pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  std::string out;
  std::size_t copied = 0;
  for_each_match(compiled_->code, text, [&](const PCRE2_SIZE* ovector, std::uint32_t pairs) {
    out.append(text, copied, ovector[0] - copied);
    expand_replacement(with, text, ovector, pairs, groups, out);
    copied = ovector[1];
  });
  out.append(text, copied, std::string::npos);
  return utf8_to_ansi(out);
}

int RegexMatcher::execute(const std::string& subject) {
  auto matches = std::make_shared<Matches>();
  if (compiled_ && compiled_->code != nullptr) {
    const std::string text = gbk_to_utf8(subject);
    std::uint32_t groups = 0;
    pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    for_each_match(compiled_->code, text, [&](const PCRE2_SIZE* ovector, std::uint32_t pairs) {
      std::vector<std::optional<std::string>> item(groups + 1);
      for (std::uint32_t g = 0; g <= groups && g < pairs; ++g) {
        if (ovector[2 * g] == PCRE2_UNSET) continue;
        item[g] = utf8_to_ansi(
            std::string_view(text).substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]));
      }
      matches->items.push_back(std::move(item));
    });
  }
  count_ = static_cast<int>(matches->items.size());
  matches_ = std::move(matches);
  return count_;
}

int RegexMatcher::match_count() const {
  return count_;
}

std::string RegexMatcher::match_text(int n) const {
  if (!matches_ || n < 1 || static_cast<std::size_t>(n) > matches_->items.size()) return "";
  const auto& item = matches_->items[static_cast<std::size_t>(n) - 1];
  return item.empty() || !item[0] ? "" : *item[0];
}

std::string RegexMatcher::submatch_text(int n, int g) const {
  if (!matches_ || n < 1 || g < 1) return "";
  const auto& items = matches_->items;
  if (static_cast<std::size_t>(n) > items.size()) return "";
  const auto& item = items[static_cast<std::size_t>(n) - 1];
  const auto group = static_cast<std::size_t>(g);
  if (group >= item.size() || !item[group]) return "";
  return *item[group];
}

}  // namespace qqalbum
