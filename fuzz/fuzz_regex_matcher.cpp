// Compiles a pattern taken from the input and runs it over the rest, reading every
// match and group, including indexes just past the ends.

#include <cstddef>
#include <cstdint>
#include <string>

#include "text/regex_matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the pattern, the rest the subject; the route patterns are
  // also run over the whole input, as the route lookup does.
  const std::size_t cut = input.find('\n');
  const std::string pattern = cut == std::string::npos ? input : input.substr(0, cut);
  const std::string subject = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  qqalbum::RegexMatcher matcher;
  if (matcher.compile(pattern, size % 2 == 0, size % 3 == 0)) {
    const int count = matcher.execute(subject);
    for (int n = 0; n <= count + 1 && n < 64; ++n) {
      (void)matcher.match_text(n);
      for (int g = 0; g < 4; ++g) (void)matcher.submatch_text(n, g);
    }
    (void)matcher.replace(subject, "[$1]");
    qqalbum::RegexMatcher copy = matcher;
    (void)copy.match_text(1);
  }

  for (const char* route : {"<p>(.*?)</p>", "<s>(.*?)</s>"}) {
    qqalbum::RegexMatcher lookup;
    lookup.compile(route);
    if (lookup.execute(input) > 0) (void)lookup.submatch_text(1, 1);
  }
  return 0;
}
