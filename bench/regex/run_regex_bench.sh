#!/usr/bin/env bash
# Runs every regex_bench row in a process of its own (what earlier rows leave in the
# heap changes how much of a later row goes to faulting in fresh memory), first with
# glibc's default allocator settings, then with large mmap/trim thresholds that keep
# freed memory mapped, and prints the medians and the ratios of RegexMatcher to the
# plain PCRE2 loops.
#   bench/regex/run_regex_bench.sh [build folder]   (default: build-release, Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target regex_bench >/dev/null
bench=$build/bench/regex/regex_bench

median_ms() {  # row [env...]
  local row=$1
  shift
  env "$@" "$bench" --benchmark_filter="^$row/100000\$" --benchmark_min_time=1 \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median/ {print $4}'
}

for mode in default kept; do
  vars=()
  [[ $mode == kept ]] &&
    vars=(GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4000000000:glibc.malloc.trim_threshold=4000000000)
  execute=$(median_ms BM_Execute_RegexMatcher "${vars[@]}")
  execute_loop=$(median_ms BM_Execute_Pcre2JitLoop "${vars[@]}")
  replace=$(median_ms BM_Replace_RegexMatcher "${vars[@]}")
  replace_loop=$(median_ms BM_Replace_Pcre2JitLoop "${vars[@]}")
  substitute=$(median_ms BM_Replace_Pcre2Substitute "${vars[@]}")
  echo "allocator: $mode; 100,000 matches (CPU ms, median of 5, one process per row)"
  awk -v e="$execute" -v el="$execute_loop" -v r="$replace" -v rl="$replace_loop" -v s="$substitute" 'BEGIN {
    printf "  execute %6.2f  JIT loop %6.2f  (execute/loop %.2f)\n", e, el, e / el
    printf "  replace %6.2f  JIT loop %6.2f  (replace/loop %.2f)  pcre2_substitute %6.2f  (replace/substitute %.2f)\n",
      r, rl, r / rl, s, r / s }'
done
