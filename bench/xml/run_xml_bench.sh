#!/usr/bin/env bash
# Runs every xml_bench row in a process of its own (the heap that earlier rows leave
# behind changes how much of a later row is spent faulting in fresh memory), first
# with glibc's default allocator settings, then with large mmap/trim thresholds that
# keep freed memory mapped, and prints the medians and the ratios to pugixml.
#   bench/xml/run_xml_bench.sh [build folder]   (default: build-release, Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target xml_bench >/dev/null
bench=$build/bench/xml/xml_bench

median_ms() {  # filter [env...]
  local filter=$1
  shift
  env "$@" "$bench" --benchmark_filter="^$filter\$" --benchmark_min_time=2 \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median/ {print $4}'
}

for mode in default kept; do
  vars=()
  [[ $mode == kept ]] &&
    vars=(GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4000000000:glibc.malloc.trim_threshold=4000000000)
  echo "allocator: $mode (CPU ms, median of 3, one process per row)"
  for n in 10000 100000; do
    tree=$(median_ms "BM_Load_XmlTree/$n" "${vars[@]}")
    pugi=$(median_ms "BM_Load_Pugixml/$n" "${vars[@]}")
    xml2=$(median_ms "BM_Load_Libxml2/$n" "${vars[@]}")
    walk=$(median_ms "BM_Walk_XmlTree/$n" "${vars[@]}")
    awk -v n="$n" -v t="$tree" -v p="$pugi" -v x="$xml2" -v w="$walk" 'BEGIN {
      printf "  %6d photos: XmlTree %8.2f  pugixml %8.2f (XmlTree/pugixml %.2f)  libxml2 %8.2f (libxml2/XmlTree %.2f)  walk %7.2f\n",
        n, t, p, t / p, x, x / t, w }'
  done
done
