#include "text/regex_matcher.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "text/encoding.h"

namespace qqalbum {

// The compiled pattern; shared by every copy of the matcher that compiled it.
struct RegexMatcher::Compiled {
  std::string pattern;  // as the caller gave it (GBK)
  pcre2_code* code = nullptr;
  bool jit = false;  // machine code was made for it; otherwise the interpreter runs

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() { pcre2_code_free(code); }
};

// The results of one execute: the subject as matched (UTF-8) and, per match, the
// start and end of the whole match and of each group in it. Texts are converted back
// to GBK only when asked for, so a reply with many matches costs a few bytes each.
struct RegexMatcher::Matches {
  static constexpr std::uint32_t kUnset = UINT32_MAX;  // a group that took no part
  std::string subject;
  std::uint32_t pairs = 1;           // whole match plus the groups
  std::vector<std::uint32_t> spans;  // 2 * pairs entries per match

  std::size_t count() const { return spans.size() / (2 * std::size_t{pairs}); }
  // Group g (0 = whole match) of match index i (0-based) as GBK; "" when absent.
  std::string text(std::size_t i, std::size_t g) const {
    const std::size_t at = 2 * (i * pairs + g);
    if (spans[at] == kUnset) return "";
    return utf8_to_ansi(std::string_view(subject).substr(spans[at], spans[at + 1] - spans[at]));
  }
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;
struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
using MatchContext = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
using JitStack = std::unique_ptr<pcre2_jit_stack, JitStackDeleter>;

// Offsets are kept in 32 bits; a subject must leave room for the "absent" mark.
constexpr std::size_t kMaxSubject = UINT32_MAX - 1;

// Resource limits of one matching call grow with the subject, so that a lazy group
// may run over a whole reply (one step and a few bytes per character) while a
// pattern that backtracks without end still stops, bounded by what the reply is
// worth. PCRE2's own defaults (10 million steps) would cut a 12 MB value short.
constexpr std::uint64_t kBaseSteps = 10'000'000;
constexpr std::uint64_t kStepsPerByte = 4;
constexpr std::uint64_t kBaseHeap = 64ull << 20;  // interpreter frames, in bytes
constexpr std::uint64_t kHeapPerByte = 16;
constexpr std::size_t kJitStackStart = 32 << 10;
constexpr std::uint64_t kBaseJitStack = 8ull << 20;  // reserved, touched only as used
constexpr std::uint64_t kJitStackPerByte = 4;
constexpr std::uint64_t kMaxJitStack = 1ull << 30;

std::uint32_t to_limit(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

std::size_t utf8_char_length(std::string_view s, std::size_t at) {
  std::size_t n = 1;
  while (at + n < s.size() && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Walks every non-overlapping match of `compiled` in `subject` (UTF-8) left to right.
// After an empty match the next search starts one character further on, so the walk
// always ends. `on_match` gets the ovector and the number of pairs it holds. The
// subject is checked as UTF-8 once, by the first search; later searches skip that
// check, so the walk stays linear in the subject. False when a search fails for any
// reason but "no further match" (a resource limit, no memory): the caller must then
// drop what it collected, never take it for every match.
template <typename OnMatch>
bool for_each_match(const pcre2_code* code, bool jit, std::string_view subject, OnMatch on_match) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  MatchContext context(pcre2_match_context_create(nullptr));
  if (!data || !context) return false;
  const std::uint64_t size = subject.size();
  const std::uint32_t steps = to_limit(kBaseSteps + kStepsPerByte * size);
  pcre2_set_match_limit(context.get(), steps);
  pcre2_set_depth_limit(context.get(), steps);
  pcre2_set_heap_limit(context.get(), to_limit((kBaseHeap + kHeapPerByte * size) >> 10));
  JitStack stack;
  if (jit) {
    const auto max = std::min(kMaxJitStack, kBaseJitStack + kJitStackPerByte * size);
    stack.reset(pcre2_jit_stack_create(kJitStackStart, static_cast<std::size_t>(max), nullptr));
    // Without a stack of its own the machine code runs on PCRE2's small default one and
    // falls back to the interpreter below when that is too small.
    if (stack) pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
  }

  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::uint32_t options = 0;  // the first search checks the whole subject
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    int rc = pcre2_match(code, text, subject.size(), offset, options, data.get(), context.get());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The interpreter keeps its frames on the heap, under the heap limit above.
      rc = pcre2_match(code, text, subject.size(), offset, options | PCRE2_NO_JIT, data.get(),
                       context.get());
    }
    options = PCRE2_NO_UTF_CHECK;
    if (rc == PCRE2_ERROR_NOMATCH) return true;
    if (rc < 0) return false;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    const std::size_t start = ovector[0];
    const std::size_t end = ovector[1];
    if (end < start) return false;  // \K in a lookahead; no match to keep
    if (!on_match(ovector, pairs)) return false;
    if (end > start) {
      offset = end;
    } else if (end < subject.size()) {
      offset = end + utf8_char_length(subject, end);
    } else {
      break;
    }
  }
  return true;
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
  // Machine code where PCRE2 can make it (most patterns on common processors); the
  // interpreter gives the same results otherwise.
  compiled->jit =
      compiled->code != nullptr && pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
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
  // An ASCII subject is matched as it stands: no copy of a large reply for nothing.
  std::string converted;
  if (!is_plain_ascii(subject)) converted = gbk_to_utf8(subject);
  const std::string_view text = converted.empty() ? std::string_view(subject) : converted;
  const std::string with = gbk_to_utf8(replacement);
  std::uint32_t groups = 0;
  pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  const bool whole = for_each_match(compiled_->code, compiled_->jit, text,
                                    [&](const PCRE2_SIZE* ovector, std::uint32_t pairs) {
                                      out.append(text.substr(copied, ovector[0] - copied));
                                      expand_replacement(with, text, ovector, pairs, groups, out);
                                      copied = ovector[1];
                                      return true;
                                    });
  if (!whole) return "";
  out.append(text.substr(copied));
  if (is_plain_ascii(out)) return out;
  return utf8_to_ansi(out);
}

int RegexMatcher::execute(const std::string& subject) {
  auto matches = std::make_shared<Matches>();
  if (compiled_ && compiled_->code != nullptr) {
    matches->subject = gbk_to_utf8(subject);
    std::uint32_t groups = 0;
    pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    matches->pairs = groups + 1;
    const std::size_t per_match = 2 * std::size_t{matches->pairs};
    auto& spans = matches->spans;
    const bool whole =
        matches->subject.size() <= kMaxSubject &&
        for_each_match(
            compiled_->code, compiled_->jit, matches->subject,
            [&](const PCRE2_SIZE* ovector, std::uint32_t pairs) {
              // The count is an int: more matches than it holds is a failure.
              if (spans.size() / per_match >= static_cast<std::size_t>(INT_MAX)) {
                return false;
              }
              for (std::uint32_t g = 0; g < matches->pairs; ++g) {
                const bool set = g < pairs && ovector[2 * g] != PCRE2_UNSET;
                spans.push_back(set ? static_cast<std::uint32_t>(ovector[2 * g]) : Matches::kUnset);
                spans.push_back(set ? static_cast<std::uint32_t>(ovector[2 * g + 1])
                                    : Matches::kUnset);
              }
              return true;
            });
    if (!whole) {
      // Matching stopped at a limit: the matches found so far are not all of them.
      spans = {};
      matches->subject = {};
    }
  }
  count_ = static_cast<int>(matches->count());
  matches_ = std::move(matches);
  return count_;
}

int RegexMatcher::match_count() const {
  return count_;
}

std::string RegexMatcher::match_text(int n) const {
  if (!matches_ || n < 1 || static_cast<std::size_t>(n) > matches_->count()) return "";
  return matches_->text(static_cast<std::size_t>(n) - 1, 0);
}

std::string RegexMatcher::submatch_text(int n, int g) const {
  if (!matches_ || n < 1 || g < 1) return "";
  if (static_cast<std::size_t>(n) > matches_->count()) return "";
  if (static_cast<std::size_t>(g) >= matches_->pairs) return "";
  return matches_->text(static_cast<std::size_t>(n) - 1, static_cast<std::size_t>(g));
}

}  // namespace qqalbum
