#!/usr/bin/env bash
# latency_bench: the album download engine against the curl tool over a link with
# 25 ms of latency each way, in one run.
#   engine      latency_driver: download_album on the bench album (route lookup, photo
#               list, then every photo), files checked for count and size;
#   curl, one   one curl process given every photo URL (reuses a connection when the
#               service keeps it open);
#   curl, each  one curl process per photo URL.
# The link: a network namespace of our own joined by a veth pair with netem delay on
# both ends; where the kernel has no netem, latency_proxy on loopback delays every
# chunk instead. The script says which one it uses.
#
# Usage: bench/latency/run_latency_bench.sh   (run as root for the netem path)
# Tuning (environment): QQALBUM_LATENCY_PHOTOS (100), QQALBUM_LATENCY_BYTES (204800),
# QQALBUM_LATENCY_DELAY_MS (25, each way), QQALBUM_LATENCY_ROUNDS (3),
# QQALBUM_LATENCY_LINK (auto | netem | proxy), QQALBUM_LATENCY_KEEPALIVE (1: the service
# keeps connections open between requests, as web servers do; 0: it closes every reply),
# QQALBUM_LATENCY_BUILD (build folder, default build-latency).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QQALBUM_LATENCY_BUILD:-$root/build-latency}
count=${QQALBUM_LATENCY_PHOTOS:-100}
bytes=${QQALBUM_LATENCY_BYTES:-204800}
delay=${QQALBUM_LATENCY_DELAY_MS:-25}
rounds=${QQALBUM_LATENCY_ROUNDS:-3}
link=${QQALBUM_LATENCY_LINK:-auto}
keep_alive=${QQALBUM_LATENCY_KEEPALIVE:-1}
qq=10001

command -v curl >/dev/null || { echo "the curl tool is missing (scripts/setup installs it)" >&2; exit 1; }

echo "building album-service-sim, latency_proxy, latency_driver in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target album-service-sim latency_proxy latency_driver -j2 >/dev/null
sim=$build/tools/album_service/album-service-sim
proxy=$build/bench/latency/latency_proxy
driver=$build/bench/latency/latency_driver

work=$(mktemp -d)
# shellcheck source=latency_link.sh
source "$root/bench/latency/latency_link.sh"
cleanup() {
  take_down_link
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sim_flags=()
[[ $keep_alive == 1 ]] && sim_flags+=(--keep-alive)

start_latency_link
echo "link: $used"
echo "service: http://$address ($([[ $keep_alive == 1 ]] && echo "keeps connections open" || echo "closes every reply"))"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
urls() { for ((i = 1; i <= $1; i++)); do echo "http://$address/blob/$bytes.jpg?n=$i"; done; }

# Each runner takes a photo count and an empty folder.
run_engine() {
  "$driver" "$address" "$qq" "$1" "$bytes" "$2" >"$work/engine.out"
}
run_curl_one() {
  local i=0 url config=$work/curl.config
  : >"$config"
  while read -r url; do
    i=$((i + 1))
    printf 'url = "%s"\noutput = "%s/%d.jpg"\n' "$url" "$2" "$i" >>"$config"
  done < <(urls "$1")
  curl -sS --fail -K "$config"
}
run_curl_each() {
  local i=0 url
  while read -r url; do
    i=$((i + 1))
    curl -sS --fail -o "$2/$i.jpg" "$url"
  done < <(urls "$1")
}

# One timed run into a fresh folder; checks the files; prints milliseconds.
timed() {
  local folder start took files
  folder=$(mktemp -d "$work/run.XXXX")
  start=$(now_ms)
  "$1" "$2" "$folder"
  took=$(($(now_ms) - start))
  files=$(find "$folder" -type f -size "${bytes}c" | wc -l)
  [[ $files -eq $2 ]] || { echo "$1 left $files files of $bytes bytes, expected $2" >&2; exit 1; }
  rm -rf "$folder"
  echo "$took"
}

runners=(run_engine run_curl_one run_curl_each)
labels=("engine (download_album)" "curl, one process, all URLs" "curl, one process per URL")
echo "warm-up: 10 photos each"
for r in "${runners[@]}"; do timed "$r" 10 >/dev/null; done

echo "$count photos of $bytes bytes, $rounds rounds (runs interleaved), wall-clock ms:"
declare -A took
engine_photos=()
for ((round = 1; round <= rounds; round++)); do
  for r in "${runners[@]}"; do
    took[$r,$round]=$(timed "$r" "$count")
    if [[ $r == run_engine ]]; then
      engine_photos+=("$(sed -n 's/.*photos \([0-9]*\) ms.*/\1/p' "$work/engine.out")")
    fi
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
declare -A med
printf '  %-30s' "run"
for ((round = 1; round <= rounds; round++)); do printf ' %8s' "#$round"; done
printf ' %8s\n' "median"
for k in "${!runners[@]}"; do
  r=${runners[$k]}
  values=()
  printf '  %-30s' "${labels[$k]}"
  for ((round = 1; round <= rounds; round++)); do
    printf ' %8d' "${took[$r,$round]}"
    values+=("${took[$r,$round]}")
  done
  med[$r]=$(median "${values[@]}")
  printf ' %8d\n' "${med[$r]}"
done
photos_med=$(median "${engine_photos[@]}")
printf '  %-30s' "  of which photos only"
for v in "${engine_photos[@]}"; do printf ' %8d' "$v"; done
printf ' %8d\n' "$photos_med"
echo "ratio engine/curl (medians; the engine also looks up the route and loads the photo list):"
printf '  vs curl, one process:      %s   (photos only: %s)\n' \
  "$(ratio "${med[run_engine]}" "${med[run_curl_one]}")" "$(ratio "$photos_med" "${med[run_curl_one]}")"
printf '  vs curl, process per URL:  %s   (photos only: %s)\n' \
  "$(ratio "${med[run_engine]}" "${med[run_curl_each]}")" "$(ratio "$photos_med" "${med[run_curl_each]}")"
