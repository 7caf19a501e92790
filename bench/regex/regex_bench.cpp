// RegexMatcher over a route reply of many "<s>host</s>" tags, against what PCRE2 does
// alone on the same subject in the same process: a JIT match loop that keeps every
// match's offsets (the peer of execute) and pcre2_substitute with the global option
// (the peer of replace). Same pattern, same options (UTF, caseless, multiline).

#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "text/regex_matcher.h"

namespace {

constexpr const char* kPattern = "<s>(.*?)</s>";
constexpr const char* kReplacement = "[$1]";

const std::string& route_reply(int tags) {
  static std::map<int, std::string> cache;
  std::string& text = cache[tags];
  if (!text.empty()) return text;
  for (int i = 1; i <= tags; ++i) text += "<s>10.0." + std::to_string(i % 256) + ".1:80</s>";
  return text;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct DataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::unique_ptr<pcre2_code, CodeDeleter> compile_plain() {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, CodeDeleter> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                    PCRE2_UTF | PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_ALT_CIRCUMFLEX, &error,
                    &offset, nullptr));
  if (code && pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) != 0) code.reset();
  return code;
}

void set_counters(benchmark::State& state) {
  state.counters["matches"] = static_cast<double>(state.range(0));
}

void BM_Execute_RegexMatcher(benchmark::State& state) {
  const std::string& reply = route_reply(static_cast<int>(state.range(0)));
  qqalbum::RegexMatcher matcher;
  matcher.compile(kPattern);
  for (auto _ : state) {
    const int count = matcher.execute(reply);
    if (count != state.range(0)) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(matcher.submatch_text(1, 1));
  }
  set_counters(state);
}

// The plain loop: one check of the subject as UTF-8, then a JIT match per tag, each
// match's whole and group offsets kept, as execute keeps them.
void BM_Execute_Pcre2JitLoop(benchmark::State& state) {
  const std::string& reply = route_reply(static_cast<int>(state.range(0)));
  const auto code = compile_plain();
  if (!code) {
    state.SkipWithError("no JIT");
    return;
  }
  std::unique_ptr<pcre2_match_data, DataDeleter> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(reply.data());
  for (auto _ : state) {
    std::vector<std::uint32_t> spans;
    spans.reserve(4 * static_cast<std::size_t>(state.range(0)));  // sized once: the best case
    std::uint32_t options = 0;
    std::size_t offset = 0;
    while (pcre2_match(code.get(), subject, reply.size(), offset, options, data.get(), nullptr) >
           0) {
      options = PCRE2_NO_UTF_CHECK;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      for (int i = 0; i < 4; ++i) spans.push_back(static_cast<std::uint32_t>(ovector[i]));
      offset = ovector[1];
    }
    if (spans.size() != 4 * static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("wrong count");
    }
    benchmark::DoNotOptimize(spans.data());
  }
  set_counters(state);
}

void BM_Replace_RegexMatcher(benchmark::State& state) {
  const std::string& reply = route_reply(static_cast<int>(state.range(0)));
  qqalbum::RegexMatcher matcher;
  matcher.compile(kPattern);
  for (auto _ : state) {
    const std::string out = matcher.replace(reply, kReplacement);
    if (out.size() != reply.size() - 5 * static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("wrong result");
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state);
}

// The plain loop for replace: the JIT match loop writing "[" group 1 "]" in place of
// each match into a fresh text, as replace returns one.
void BM_Replace_Pcre2JitLoop(benchmark::State& state) {
  const std::string& reply = route_reply(static_cast<int>(state.range(0)));
  const auto code = compile_plain();
  if (!code) {
    state.SkipWithError("no JIT");
    return;
  }
  std::unique_ptr<pcre2_match_data, DataDeleter> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(reply.data());
  for (auto _ : state) {
    std::string out;
    out.reserve(reply.size());
    std::uint32_t options = 0;
    std::size_t offset = 0;
    while (pcre2_match(code.get(), subject, reply.size(), offset, options, data.get(), nullptr) >
           0) {
      options = PCRE2_NO_UTF_CHECK;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      out.append(reply, offset, ovector[0] - offset);
      out += '[';
      out.append(reply, ovector[2], ovector[3] - ovector[2]);
      out += ']';
      offset = ovector[1];
    }
    out.append(reply, offset);
    if (out.size() != reply.size() - 5 * static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("wrong result");
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state);
}

// PCRE2's own global substitution into a buffer sized once for the result.
void BM_Replace_Pcre2Substitute(benchmark::State& state) {
  const std::string& reply = route_reply(static_cast<int>(state.range(0)));
  const auto code = compile_plain();
  if (!code) {
    state.SkipWithError("no JIT");
    return;
  }
  std::unique_ptr<pcre2_match_data, DataDeleter> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  std::string out(reply.size() + 1, '\0');
  for (auto _ : state) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        code.get(), reinterpret_cast<PCRE2_SPTR>(reply.data()), reply.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL, data.get(), nullptr, reinterpret_cast<PCRE2_SPTR>(kReplacement),
        PCRE2_ZERO_TERMINATED, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc != state.range(0)) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state);
}

}  // namespace

BENCHMARK(BM_Execute_RegexMatcher)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Execute_Pcre2JitLoop)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replace_RegexMatcher)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replace_Pcre2JitLoop)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replace_Pcre2Substitute)->Arg(100'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
