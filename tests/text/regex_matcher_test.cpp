#include "text/regex_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/encoding.h"

namespace qqalbum {
namespace {

struct MatchCase {
  const char* label;
  std::string pattern;
  std::string subject;
  std::vector<std::string> group1;  // submatch_text(n, 1) for n = 1.., one per match
};

TEST(RegexMatcher, FindsEveryMatchWithDefaultFlags) {
  const MatchCase cases[] = {
      {"one block", "<p>(.*?)</p>", "x<p>abc</p>y", {"abc"}},
      {"lazy group, two blocks",
       "<p>(.*?)</p>",
       "<p>1.2.3.4</p><s>5</s><p>6</p>",
       {"1.2.3.4", "6"}},
      {"upper-case tags", "<p>(.*?)</p>", "<P>up</P>", {"up"}},
      {"no tags", "<p>(.*?)</p>", "<s>a</s>", {}},
      {"line feed stops the dot", "<p>(.*?)</p>", "<p>a\nb</p>", {}},
      {"carriage return does not", "<p>(.*?)</p>", "<p>a\rb</p>", {"a\rb"}},
      {"multiline anchors", "^(\\w+)$", "ab\ncd", {"ab", "cd"}},
      {"empty group", "<p>(.*?)</p>", "<p></p>", {""}},
      {"group that took no part", "a(x)?b", "ab", {""}},
      {"gbk subject, a character is never split",
       "(.)",
       "\xD6\xD0"
       "a",
       {"\xD6\xD0", "a"}},
      {"caseless outside ascii",
       utf8_to_ansi("(\xCE\x98)"),
       utf8_to_ansi("\xCE\xB8"),
       {utf8_to_ansi("\xCE\xB8")}},  // Θ matches θ
  };
  for (const auto& c : cases) {
    RegexMatcher matcher;
    ASSERT_TRUE(matcher.compile(c.pattern)) << c.label;
    EXPECT_EQ(matcher.execute(c.subject), static_cast<int>(c.group1.size())) << c.label;
    EXPECT_EQ(matcher.match_count(), static_cast<int>(c.group1.size())) << c.label;
    for (std::size_t n = 0; n < c.group1.size(); ++n) {
      EXPECT_EQ(matcher.submatch_text(static_cast<int>(n) + 1, 1), c.group1[n]) << c.label;
    }
  }
}

TEST(RegexMatcher, WholeMatchesAndEmptyMatchesAdvance) {
  RegexMatcher matcher;
  ASSERT_TRUE(matcher.compile("<p>(.*?)</p>"));
  ASSERT_EQ(matcher.execute("<p>abc</p>"), 1);
  EXPECT_EQ(matcher.match_text(1), "<p>abc</p>");

  // Empty matches move on by one character (a GBK pair counts as one).
  ASSERT_TRUE(matcher.compile("x*"));
  ASSERT_EQ(matcher.execute("a\xD6\xD0xx"), 4);
  EXPECT_EQ(matcher.match_text(1), "");
  EXPECT_EQ(matcher.match_text(2), "");
  EXPECT_EQ(matcher.match_text(3), "xx");
  EXPECT_EQ(matcher.match_text(4), "");

  ASSERT_TRUE(matcher.compile("^"));
  EXPECT_EQ(matcher.execute("a\nb\n"), 3);
}

TEST(RegexMatcher, FlagsCanBeTurnedOff) {
  RegexMatcher matcher;
  ASSERT_TRUE(matcher.compile("<p>(.*?)</p>", false));
  EXPECT_EQ(matcher.execute("<P>x</P>"), 0);
  ASSERT_TRUE(matcher.compile("^b$", true, false));
  EXPECT_EQ(matcher.execute("a\nb"), 0);
  EXPECT_EQ(matcher.execute("b\n"), 0);  // "$" only at the very end
  EXPECT_EQ(matcher.execute("b"), 1);
}

TEST(RegexMatcher, OutOfRangeAndUncompiledGiveEmpty) {
  RegexMatcher fresh;
  EXPECT_EQ(fresh.get_pattern(), "");
  EXPECT_EQ(fresh.match_count(), 0);
  EXPECT_EQ(fresh.execute("abc"), 0);
  EXPECT_EQ(fresh.match_text(1), "");
  EXPECT_EQ(fresh.submatch_text(1, 1), "");
  EXPECT_EQ(fresh.replace("abc", "x"), "");

  RegexMatcher matcher;
  ASSERT_TRUE(matcher.compile("<p>(.*?)</p>"));
  ASSERT_EQ(matcher.execute("<p>abc</p>"), 1);
  const std::pair<int, int> outside[] = {{0, 1}, {2, 1}, {-1, 1}, {1, 0}, {1, 2}, {1, -1}};
  for (const auto& [n, g] : outside) {
    EXPECT_EQ(matcher.submatch_text(n, g), "") << n << "," << g;
  }
  EXPECT_EQ(matcher.match_text(0), "");
  EXPECT_EQ(matcher.match_text(2), "");

  // A pattern that does not compile is still taken: compile succeeds and resets the
  // count, the earlier results stay until execute, which then finds nothing.
  EXPECT_TRUE(matcher.compile("(unclosed"));
  EXPECT_EQ(matcher.get_pattern(), "(unclosed");
  EXPECT_EQ(matcher.match_count(), 0);
  EXPECT_EQ(matcher.submatch_text(1, 1), "abc");
  EXPECT_EQ(matcher.replace("(unclosed", "x"), "");
  EXPECT_EQ(matcher.execute("(unclosed"), 0);
  EXPECT_EQ(matcher.match_text(1), "");
}

TEST(RegexMatcher, CompileAgainResetsCountAndKeepsOnlyTheNewPattern) {
  RegexMatcher matcher;
  ASSERT_TRUE(matcher.compile("<p>(.*?)</p>"));
  ASSERT_EQ(matcher.execute("<p>a</p><s>b</s>"), 1);
  ASSERT_TRUE(matcher.compile("<s>(.*?)</s>"));
  EXPECT_EQ(matcher.get_pattern(), "<s>(.*?)</s>");
  EXPECT_EQ(matcher.match_count(), 0);
  EXPECT_EQ(matcher.submatch_text(1, 1), "a");  // the earlier results stay until execute
  ASSERT_EQ(matcher.execute("<p>a</p><s>b</s>"), 1);
  EXPECT_EQ(matcher.submatch_text(1, 1), "b");
}

TEST(RegexMatcher, CopySharesPatternAndResults) {
  RegexMatcher matcher;
  ASSERT_TRUE(matcher.compile("<p>(.*?)</p>"));
  ASSERT_EQ(matcher.execute("<p>1</p><p>2</p>"), 2);
  RegexMatcher copy(matcher);
  EXPECT_EQ(copy.match_count(), 2);
  EXPECT_EQ(copy.match_text(2), "<p>2</p>");
  EXPECT_EQ(copy.submatch_text(1, 1), "1");
  EXPECT_EQ(copy.get_pattern(), "<p>(.*?)</p>");

  // Later work on one side does not change what the other kept.
  ASSERT_EQ(matcher.execute("<p>3</p>"), 1);
  EXPECT_EQ(copy.match_count(), 2);
  EXPECT_EQ(copy.submatch_text(2, 1), "2");
  RegexMatcher assigned;
  assigned = matcher;
  EXPECT_EQ(assigned.submatch_text(1, 1), "3");
}

TEST(RegexMatcher, ReplaceExpandsGroupReferences) {
  struct ReplaceCase {
    std::string pattern;
    std::string subject;
    std::string replacement;
    std::string result;
  };
  const ReplaceCase cases[] = {
      {"<p>(.*?)</p>", "<p>a</p>-<p>b</p>", "[$1]", "[a]-[b]"},
      {"(a)(b)", "ab", "$2$1$$", "ba$"},
      {"b", "abc", "<$&|$`|$'>", "a<b|a|c>c"},
      {"b", "abc", "$9$x\\1$", "a$9$x\\1$c"},
      {"(a)", "a", "$10", "a0"},
      {"x*", "abc", "-", "-a-b-c-"},
      {"(\xD6\xD0)",
       "a\xD6\xD0"
       "b",
       "<$1>", "a<\xD6\xD0>b"},
  };
  for (const auto& c : cases) {
    RegexMatcher matcher;
    ASSERT_TRUE(matcher.compile(c.pattern)) << c.pattern;
    EXPECT_EQ(matcher.replace(c.subject, c.replacement), c.result) << c.pattern;
  }
}

// Every search used to check the whole rest of the subject as UTF-8 again, so a route
// reply of many tags took minutes; each match must be found and replaced.
TEST(RegexMatcher, HundredThousandMatchesAreAllCountedAndReplaced) {
  constexpr int kTags = 100'000;
  std::string reply;
  std::string replaced;
  for (int i = 1; i <= kTags; ++i) {
    const std::string host = "host" + std::to_string(i);
    reply += "<s>" + host + "</s>";
    replaced += "[" + host + "]";
  }
  RegexMatcher matcher;
  ASSERT_TRUE(matcher.compile("<s>(.*?)</s>"));
  ASSERT_EQ(matcher.execute(reply), kTags);
  EXPECT_EQ(matcher.submatch_text(1, 1), "host1");
  EXPECT_EQ(matcher.submatch_text(kTags / 2, 1), "host50000");
  EXPECT_EQ(matcher.match_text(kTags), "<s>host100000</s>");
  EXPECT_EQ(matcher.replace(reply, "[$1]"), replaced);
}

// A lazy group over one long value takes a step per character: PCRE2's default limit
// of ten million steps gave "no match" for a 12 MB value. Both the machine code and
// the interpreter ("(*NO_JIT)") must find it.
TEST(RegexMatcher, ALazyGroupRunsOverATwelveMillionByteValue) {
  const std::string value(12'000'000, 'x');
  const std::string reply = "<p>" + value + "</p>";
  for (const std::string prefix : {"", "(*NO_JIT)"}) {
    RegexMatcher matcher;
    ASSERT_TRUE(matcher.compile(prefix + "<p>(.*?)</p>"));
    ASSERT_EQ(matcher.execute(reply), 1) << prefix;
    EXPECT_EQ(matcher.submatch_text(1, 1).size(), value.size()) << prefix;
    EXPECT_EQ(matcher.replace(reply, "[$1]"), "[" + value + "]") << prefix;
  }
}

// A search that stops at a resource limit is a failed call, never a shorter list:
// the first block matches, the search after it backtracks without end.
TEST(RegexMatcher, AResourceLimitFailsTheWholeCall) {
  const std::string subject = "<s>a</s>" + std::string(64, 'a') + "cb";
  for (const std::string prefix : {"", "(*NO_JIT)"}) {
    RegexMatcher matcher;
    ASSERT_TRUE(matcher.compile(prefix + "<s>(.*?)</s>|(?:a|aa)+b"));
    EXPECT_EQ(matcher.execute(subject), 0) << prefix;
    EXPECT_EQ(matcher.match_count(), 0) << prefix;
    EXPECT_EQ(matcher.submatch_text(1, 1), "") << prefix;
    EXPECT_EQ(matcher.replace(subject, "[$1]"), "") << prefix;
  }
}

}  // namespace
}  // namespace qqalbum
