#!/usr/bin/env bash
# The download benchmarks, in one run against the local album service:
#   1. download_file fetching N photos of ~200 KB (default 200), one after another,
#      against the curl tool fetching the same URLs: one curl process per URL, one
#      curl process given every URL (reusing its connection), and one curl process
#      that opens a new connection per URL as download_file does;
#   2. peak memory of download_file writing a 1 MiB and a 1 GiB photo.
# Usage: bench/download/run_download_bench.sh [build folder]   (default: build)
# QQALBUM_BENCH_PHOTOS, QQALBUM_BENCH_ROUNDS (best of, default 3) and
# QQALBUM_BENCH_LARGE (bytes of the large photo, default 1 GiB) tune it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
sim=$build/tools/album_service/album-service-sim
driver=$build/bench/download/download_bench
count=${QQALBUM_BENCH_PHOTOS:-200}
rounds=${QQALBUM_BENCH_ROUNDS:-3}
large=${QQALBUM_BENCH_LARGE:-1073741824}
bytes=204800

for tool in "$sim" "$driver"; do
  [[ -x $tool ]] || { echo "missing $tool: build the album-service-sim and download_bench targets" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "the curl tool is missing (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The service in its own process, so that only the client is measured.
"$sim" --port 0 --keep-alive >"$work/sim.log" 2>&1 &
sim_pid=$!
host_port=
for _ in $(seq 100); do
  host_port=$(sed -n 's|.*listening on http://||p' "$work/sim.log")
  [[ -n $host_port ]] && break
  sleep 0.05
done
[[ -n $host_port ]] || { echo "album-service-sim did not start" >&2; cat "$work/sim.log" >&2; exit 1; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
urls() { for ((i = 0; i < count; i++)); do echo "http://$host_port/blob/$((bytes + i)).jpg"; done; }

run_download_file() {
  "$driver" fetch "$host_port" "$count" "$bytes" "$1" >/dev/null
}
run_curl_each() {
  local i=0 url
  while read -r url; do
    curl -sS --fail -o "$1/$i.jpg" "$url"
    i=$((i + 1))
  done < <(urls)
}
run_curl_one() {
  local i=0 url config=$work/curl.config
  printf '%s' "${curl_extra:-}" >"$config"
  while read -r url; do
    printf 'url = "%s"\noutput = "%s/%d.jpg"\n' "$url" "$1" "$i" >>"$config"
    i=$((i + 1))
  done < <(urls)
  curl -sS --fail -K "$config"
}

# Best of $rounds wall-clock runs, each into a fresh folder; prints milliseconds.
best_of() {
  local best= start took folder
  for ((r = 0; r < rounds; r++)); do
    folder=$(mktemp -d "$work/run.XXXX")
    start=$(now_ms)
    "$1" "$folder"
    took=$(($(now_ms) - start))
    local files
    files=$(find "$folder" -type f | wc -l)
    [[ $files -eq $count ]] || { echo "$1 left $files files, expected $count" >&2; exit 1; }
    rm -rf "$folder"
    if [[ -z $best || $took -lt $best ]]; then best=$took; fi
  done
  echo "$best"
}

echo "download_bench: $count photos of ~$((bytes / 1024)) KiB from http://$host_port, best of $rounds"
ours=$(best_of run_download_file)
each=$(best_of run_curl_each)
one=$(best_of run_curl_one)
# Like download_file, a fresh connection for every photo.
run_curl_one_fresh() { curl_extra=$'header = "Connection: close"\n' run_curl_one "$1"; }
fresh=$(best_of run_curl_one_fresh)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '  %-40s %6d ms\n' "download_file (one driver process)" "$ours"
printf '  %-40s %6d ms   download_file/curl = %s\n' "curl, one process per URL" "$each" "$(ratio "$ours" "$each")"
printf '  %-40s %6d ms   download_file/curl = %s\n' "curl, one process for all URLs" "$one" "$(ratio "$ours" "$one")"
printf '  %-40s %6d ms   download_file/curl = %s\n' "curl, one process, new connection each" "$fresh" "$(ratio "$ours" "$fresh")"

echo "memory: peak RSS of download_file writing one photo"
small=$("$driver" memory "http://$host_port/blob/1048576.jpg" "$work/small.jpg")
rm -f "$work/small.jpg"
big=$("$driver" memory "http://$host_port/blob/$large.jpg" "$work/large.jpg")
rm -f "$work/large.jpg"
small_kib=${small##*maxrss_kib }
big_kib=${big##*maxrss_kib }
printf '  %-40s %8d KiB\n' "1 MiB photo" "$small_kib"
printf '  %-40s %8d KiB   (%s bytes written)\n' "large photo" "$big_kib" "$(echo "$big" | awk '{print $2}')"
printf '  %-40s %8d KiB\n' "difference" "$((big_kib - small_kib))"
