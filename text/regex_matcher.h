#pragma once
// A small regular-expression wrapper over GBK texts: compile once, execute over a
// subject, read the whole match or one capture group by 1-based number.

#include <memory>
#include <string>

namespace qqalbum {

class RegexMatcher {
 public:
  // No pattern, no results, count 0.
  RegexMatcher();
  // Gives up the pattern and the results (freed when no copy holds them).
  ~RegexMatcher();
  // A copy shares the compiled pattern and the match results of `other`.
  RegexMatcher(const RegexMatcher& other);
  // As the copy: shares the pattern and results of `other`, count included.
  RegexMatcher& operator=(const RegexMatcher& other);

  // Compiles `pattern` (GBK); "global" matching is always on and "." stops only at a
  // line feed. Resets the match count to 0 and keeps the earlier match results until
  // the next execute. A pattern that does not compile is still held and finds nothing;
  // false only when no regular-expression engine is available (count kept, no pattern).
  bool compile(const std::string& pattern, bool ignore_case = true, bool multiline = true);

  // The compiled pattern, or "" when the matcher holds none.
  std::string get_pattern() const;

  // `subject` with every match replaced ("$1" names a group); "" when the matcher
  // holds no pattern or one that does not compile, and "" when a search hits a
  // resource limit (never a text with only the first matches replaced).
  std::string replace(const std::string& subject, const std::string& replacement) const;

  // Finds every non-overlapping match left to right and keeps them; returns their
  // number, 0 for none and 0 when the matcher holds no pattern or one that does not
  // compile. The subject is checked as UTF-8 once per call, not once per match. A
  // search that hits a resource limit (the limits grow with the subject) fails the
  // whole call: 0, nothing kept, never the matches found before it.
  int execute(const std::string& subject);

  // The count kept by the last execute (0 before any).
  int match_count() const;

  // Whole text of match n (1-based) of the last execute; "" when n is out of range.
  std::string match_text(int n) const;

  // Text of capture group g of match n (both 1-based); "" for a group that took no
  // part in the match and for any index out of range.
  std::string submatch_text(int n, int g) const;

 private:
  struct Compiled;
  struct Matches;
  std::shared_ptr<const Compiled> compiled_;
  std::shared_ptr<const Matches> matches_;
  int count_ = 0;
};

}  // namespace qqalbum
