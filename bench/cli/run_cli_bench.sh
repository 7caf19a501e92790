#!/usr/bin/env bash
# cli_bench: qqalbum-cli against the downloaders a user would pick instead, over the
# 25 ms-each-way link of the latency benchmark, in one run:
#   qqalbum-cli --jobs 8          the whole command: route lookup, album list, photo
#                                 lists, photos (files checked for count and size);
#   curl --parallel-max 8         one curl process given every photo URL, 8 at once;
#   aria2c -j 8                   one aria2c process given every photo URL;
#   wget2 --max-threads 8         one wget2 process given every photo URL;
#   curl, sequential              one curl process given every photo URL, one by one
#                                 (it keeps its connection open);
#   window engine                 latency_driver: download_album per album, as the
#                                 window runs it.
# on two loads: 100 photos of 204800 bytes (album bench-100-204800 of account 20002)
# and a whole account of 20 albums x 50 photos of 204800 bytes (account 20001). The
# peers are handed the photo URLs (made before the clock starts); qqalbum-cli finds
# them itself. Then the peak RSS of qqalbum-cli on loopback: an album of 10,000
# photos at --jobs 16, next to one of 100 photos and one of a single 8 MiB photo.
#
# Usage: bench/cli/run_cli_bench.sh   (as root for the netem link; installs aria2,
#        wget2 and time when missing)
# Tuning (environment): QQALBUM_CLI_BENCH_ROUNDS (3), QQALBUM_CLI_BENCH_JOBS (8),
# QQALBUM_LATENCY_DELAY_MS (25, each way), QQALBUM_LATENCY_LINK (auto | netem | proxy),
# QQALBUM_LATENCY_BUILD (build folder, default build-latency).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QQALBUM_LATENCY_BUILD:-$root/build-latency}
delay=${QQALBUM_LATENCY_DELAY_MS:-25}
link=${QQALBUM_LATENCY_LINK:-auto}
rounds=${QQALBUM_CLI_BENCH_ROUNDS:-3}
jobs=${QQALBUM_CLI_BENCH_JOBS:-8}
bytes=204800

# The peers come from the Debian archive; only this benchmark needs them.
missing=()
command -v curl >/dev/null || missing+=(curl)
command -v aria2c >/dev/null || missing+=(aria2)
command -v wget2 >/dev/null || missing+=(wget2)
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]} > 0)); then
  echo "installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

echo "building album-service-sim, latency_proxy, latency_driver, qqalbum-cli in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target album-service-sim latency_proxy latency_driver qqalbum-cli -j2 >/dev/null
sim=$build/tools/album_service/album-service-sim
proxy=$build/bench/latency/latency_proxy
driver=$build/bench/latency/latency_driver
cli=$build/cli/qqalbum-cli

work=$(mktemp -d)
# shellcheck source=../latency/latency_link.sh
source "$root/bench/latency/latency_link.sh"
plain_pid=
cleanup() {
  take_down_link
  if [[ -n $plain_pid ]]; then kill "$plain_pid" 2>/dev/null || true; wait "$plain_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sim_flags=(--keep-alive)
start_latency_link
echo "link: $used"
echo "service: http://$address (keeps connections open)"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The photo URLs of each load, one "URL<TAB>relative output path" per line.
album_urls() { for ((i = 1; i <= 100; i++)); do printf 'http://%s/blob/%d.jpg?n=%d\t%d.jpg\n' "$address" "$bytes" "$i" "$i"; done; }
account_urls() {
  local a n tag
  for ((a = 1; a <= 20; a++)); do
    tag=$(printf '%02d' "$a")
    for ((n = 1; n <= 50; n++)); do
      printf 'http://%s/blob/%d.jpg?n=%d&a=bench-50-%d-%s\t%s/%d.jpg\n' "$address" "$bytes" "$n" "$bytes" "$tag" "$tag" "$n"
    done
  done
}
album_urls >"$work/album.urls"
account_urls >"$work/account.urls"
declare -A expected=([album]=100 [account]=1000)

# Input files of the peers, per load and output folder (made before the clock starts).
make_inputs() {
  local load=$1 folder=$2 url out
  : >"$folder.curl"
  : >"$folder.aria2"
  : >"$folder.wget2"
  while IFS=$'\t' read -r url out; do
    printf 'url = "%s"\noutput = "%s/%s"\n' "$url" "$folder" "$out" >>"$folder.curl"
    printf '%s\n  dir=%s\n  out=%s\n' "$url" "$folder/$(dirname "$out")" "$(basename "$out")" >>"$folder.aria2"
    echo "$url" >>"$folder.wget2"
  done <"$work/$load.urls"
}

run_cli() {
  if [[ $1 == album ]]; then
    "$cli" download 20002 bench-100-$bytes --jobs "$jobs" -o "$2" --no-progress --route-host "$address" >/dev/null
  else
    "$cli" download 20001 --all --jobs "$jobs" -o "$2" --no-progress --route-host "$address" >/dev/null
  fi
}
run_curl_parallel() { curl -sS --no-progress-meter --fail --create-dirs --parallel --parallel-max "$jobs" -K "$2.curl"; }
run_aria2() { aria2c -q -j "$jobs" --allow-overwrite=true --auto-file-renaming=false -i "$2.aria2"; }
run_wget2() { wget2 -q --max-threads "$jobs" -P "$2" -i "$2.wget2"; }
run_curl_sequential() { curl -sS --no-progress-meter --fail --create-dirs -K "$2.curl"; }
run_engine() {
  if [[ $1 == album ]]; then
    "$driver" "$address" 20002 100 "$bytes" "$2" >/dev/null
  else
    local a
    for ((a = 1; a <= 20; a++)); do
      mkdir -p "$2/$a"
      "$driver" "$address" 20001 50 "$bytes" "$2/$a" >/dev/null
    done
  fi
}

# One timed run of runner $1 on load $2 into a fresh folder; checks the files; prints ms.
timed() {
  local folder start took files
  folder=$(mktemp -d "$work/run.XXXX")
  make_inputs "$2" "$folder"
  start=$(now_ms)
  "$1" "$2" "$folder"
  took=$(($(now_ms) - start))
  files=$(find "$folder" -type f -size "${bytes}c" | wc -l)
  [[ $files -eq ${expected[$2]} ]] || { echo "$1 on $2 left $files files of $bytes bytes, expected ${expected[$2]}" >&2; exit 1; }
  rm -rf "$folder" "$folder".*
  echo "$took"
}

runners=(run_cli run_curl_parallel run_aria2 run_wget2 run_curl_sequential run_engine)
labels=("qqalbum-cli --jobs $jobs" "curl --parallel-max $jobs" "aria2c -j $jobs" "wget2 --max-threads $jobs" "curl, sequential" "window engine")
echo "warm-up: the 100-photo album once each"
for r in "${runners[@]}"; do timed "$r" album >/dev/null; done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

for load in album account; do
  declare -A took=()
  echo
  echo "load: $load (${expected[$load]} photos of $bytes bytes), $rounds rounds interleaved, wall-clock ms:"
  for ((round = 1; round <= rounds; round++)); do
    for r in "${runners[@]}"; do took[$r,$round]=$(timed "$r" "$load"); done
  done
  declare -A med=()
  printf '  %-28s' "run"
  for ((round = 1; round <= rounds; round++)); do printf ' %8s' "#$round"; done
  printf ' %8s %10s\n' "median" "cli/this"
  best_parallel=
  for k in "${!runners[@]}"; do
    r=${runners[$k]}
    values=()
    for ((round = 1; round <= rounds; round++)); do values+=("${took[$r,$round]}"); done
    med[$r]=$(median "${values[@]}")
  done
  for k in "${!runners[@]}"; do
    r=${runners[$k]}
    printf '  %-28s' "${labels[$k]}"
    for ((round = 1; round <= rounds; round++)); do printf ' %8d' "${took[$r,$round]}"; done
    printf ' %8d %10s\n' "${med[$r]}" "$(ratio "${med[run_cli]}" "${med[$r]}")"
  done
  best=${med[run_curl_parallel]}
  for r in run_aria2 run_wget2; do ((med[$r] < best)) && best=${med[$r]}; done
  echo "  goals: cli/sequential curl $(ratio "${med[run_cli]}" "${med[run_curl_sequential]}") (<= 0.25)," \
    "cli/best parallel peer $(ratio "${med[run_cli]}" "$best") (<= 1.00)"
  unset took med
done

# Peak RSS on loopback, straight to a service of its own (no link in between).
: >"$work/plain.log"
"$sim" --port 0 --keep-alive >"$work/plain.log" 2>&1 &
plain_pid=$!
plain=
for _ in $(seq 100); do
  plain=$(sed -n 's|^album-service-sim listening on http://\(.*\)$|\1|p' "$work/plain.log")
  [[ -n $plain ]] && break
  sleep 0.05
done
[[ -n $plain ]] || { echo "could not start album-service-sim on loopback" >&2; exit 1; }
echo
echo "peak RSS of qqalbum-cli --jobs 16 on loopback (KiB):"
for album in bench-10000-10240 bench-100-$bytes bench-1-8388608; do
  folder=$(mktemp -d "$work/rss.XXXX")
  /usr/bin/time -f '%M' -o "$work/rss" "$cli" download 20002 "$album" --jobs 16 -o "$folder" \
    --no-progress --route-host "$plain" >/dev/null
  printf '  %-20s %8s KiB\n' "$album" "$(cat "$work/rss")"
  rm -rf "$folder"
done
