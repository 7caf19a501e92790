#!/usr/bin/env bash
# cli_bench: qqalbum-cli against the downloaders a user would pick instead, over the
# 25 ms-each-way link of the latency benchmark, in one run. The parallel runners, each
# at its default connection count and at 8, 16 and 32 connections:
#   qqalbum-cli                   the whole command: route lookup, album list, photo
#                                 lists, photos (default: no --jobs flag at all);
#   fair peer                     bench/cli/fair_peer.sh: the same discovery with curl
#                                 (route, album list, photo lists with one curl
#                                 --parallel), then the photos with one curl --parallel
#                                 (default: curl's 50);
#   curl --parallel               one curl process given every photo URL (default 50);
#   aria2c -j                     one aria2c process given every photo URL (default 5);
#   wget2 --max-threads           one wget2 process given every photo URL (default 5);
# and once each:
#   curl, sequential              one curl process given every photo URL, one by one
#                                 (it keeps its connection open);
#   window engine                 latency_driver: download_album per album, as the
#                                 window runs it;
# and on the account qqalbum-cli --jobs 50 against the service that serves 32 kept
# connections at once (curl's default is 50 already).
# Two loads: 100 photos of 204800 bytes (album bench-100-204800 of account 20002) and
# a whole account of 20 albums x 50 photos of 204800 bytes (account 20001). The peers
# handed the URLs get them made before the clock starts; qqalbum-cli and the fair peer
# find them themselves. Every run writes into a fresh folder and is checked for the
# number and size of its files. On the album, each round also times qqalbum-cli (at
# its default) from its start to its first photo file (polled every few ms): the first
# .part file (the first photo begun) and the first whole photo.
# Then the peak RSS of qqalbum-cli on loopback: an album of 10,000 photos at --jobs 16,
# next to one of 100 photos and one of a single 8 MiB photo.
# The load "flush": the cost of flushing on a real disk, on loopback (no link, so the
# disk's share is not hidden behind the network): qqalbum-cli at its default as built,
# flushed, beside the same binary with every flush skipped (QQALBUM_BENCH_NO_FLUSH=1,
# honoured only by this benchmark's build), on 1000 photos of 20 KiB
# (bench-1000-20480) and 100 of 1 MiB (bench-100-1048576), the two modes alternating
# which goes first, a sync before each run; the photos are written under
# QQALBUM_CLI_BENCH_DISK (default: the build folder), which must not be a tmpfs. A
# third mode, "unflushed + sync", is the unflushed run followed by sync -f of its folder
# inside the clock: the floor of any order of flushes. The load "flush-link" is the same
# over the 25 ms link, where a photo host is.
#
# Usage: bench/cli/run_cli_bench.sh   (as root for the netem link; installs aria2,
#        wget2 and time when missing)
# Tuning (environment): QQALBUM_CLI_BENCH_ROUNDS (3: about 20 minutes on a 2-core
# machine, 5 rounds take about 32), QQALBUM_CLI_BENCH_CONNECTIONS ("8 16 32"),
# QQALBUM_CLI_BENCH_LOADS ("album account flush"; also "flush-link"; the flush loads
# alone skip the peers and the RSS, and "flush" alone the link), QQALBUM_CLI_BENCH_FLUSH_ROUNDS (5), QQALBUM_CLI_BENCH_DISK,
# QQALBUM_LATENCY_DELAY_MS (25, each way),
# QQALBUM_LATENCY_LINK (auto | netem | proxy), QQALBUM_LATENCY_BUILD (build folder,
# default build-latency).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QQALBUM_LATENCY_BUILD:-$root/build-latency}
delay=${QQALBUM_LATENCY_DELAY_MS:-25}
link=${QQALBUM_LATENCY_LINK:-auto}
rounds=${QQALBUM_CLI_BENCH_ROUNDS:-3}
read -r -a counts <<<"${QQALBUM_CLI_BENCH_CONNECTIONS:-8 16 32}"
read -r -a asked <<<"${QQALBUM_CLI_BENCH_LOADS:-album account flush}"
loads=() flush_load= flush_link=
for l in "${asked[@]}"; do
  case $l in
    flush) flush_load=1 ;;
    flush-link) flush_link=1 ;;
    *) loads+=("$l") ;;
  esac
done
flush_rounds=${QQALBUM_CLI_BENCH_FLUSH_ROUNDS:-5}
fair_peer=$root/bench/cli/fair_peer.sh
# shellcheck source=bench_lib.sh
source "$root/bench/cli/bench_lib.sh"
bytes=204800
echo "load average at the start: $(uptime)"

# The peers come from the Debian archive; only this benchmark needs them.
missing=()
if ((${#loads[@]} > 0)); then
command -v curl >/dev/null || missing+=(curl)
command -v aria2c >/dev/null || missing+=(aria2)
command -v wget2 >/dev/null || missing+=(wget2)
fi
[[ -x /usr/bin/time ]] || missing+=(time)
install_missing "${missing[@]}"

echo "building album-service-sim, latency_proxy, latency_driver, qqalbum-cli in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQQALBUM_BENCH_NO_FLUSH_SWITCH=ON >/dev/null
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
if ((${#loads[@]} > 0)) || [[ -n $flush_link ]]; then
  start_latency_link
  echo "link: $used"
  echo "service: http://$address (keeps connections open)"
fi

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

# Input files of the peers handed the URLs, per load and output folder (made before
# the clock starts).
make_inputs() {
  local load=$1 folder=$2
  awk -F '\t' -v f="$folder" '{ printf "url = \"%s\"\noutput = \"%s/%s\"\n", $1, f, $2 }' "$work/$load.urls" >"$folder.curl"
  awk -F '\t' -v f="$folder" '{ d = $2; n = $2; if (!sub(/\/[^\/]*$/, "", d)) d = ""; sub(/^.*\//, "", n)
    printf "%s\n  dir=%s%s\n  out=%s\n", $1, f, (d == "" ? "" : "/" d), n }' "$work/$load.urls" >"$folder.aria2"
  cut -f 1 "$work/$load.urls" >"$folder.wget2"
}

# A runner is "kind:connections" ("def" for the runner's own default); run_kind runs
# it on load $2 into folder $3.
run_kind() {
  local kind=${1%%:*} n=${1#*:} load=$2 folder=$3 flag=()
  case $kind in
    cli)
      [[ $n == def ]] || flag=(--jobs "$n")
      if [[ $load == album ]]; then
        "$cli" download 20002 "bench-100-$bytes" "${flag[@]}" -o "$folder" --no-progress --route-host "$address" >/dev/null
      else
        "$cli" download 20001 --all "${flag[@]}" -o "$folder" --no-progress --route-host "$address" >/dev/null
      fi ;;
    fair)
      [[ $n == def ]] || flag=(-n "$n")
      if [[ $load == album ]]; then
        "$fair_peer" "${flag[@]}" "$address" 20002 "$folder" "bench-100-$bytes"
      else
        "$fair_peer" "${flag[@]}" "$address" 20001 "$folder"
      fi ;;
    curl | aria2 | wget2) run_peer "$1" "$folder" ;;
    seq)
      curl -sS --no-progress-meter --fail --create-dirs -K "$folder.curl" ;;
    engine)
      if [[ $load == album ]]; then
        "$driver" "$address" 20002 100 "$bytes" "$folder" >/dev/null
      else
        local a
        for ((a = 1; a <= 20; a++)); do
          mkdir -p "$folder/$a"
          "$driver" "$address" 20001 50 "$bytes" "$folder/$a" >/dev/null
        done
      fi ;;
  esac
}

check_files() {
  local files
  files=$(find "$2" -type f -size "${bytes}c" | wc -l)
  [[ $files -eq ${expected[$1]} ]] || { echo "$3 on $1 left $files files of $bytes bytes, expected ${expected[$1]}" >&2; exit 1; }
}

# One timed run of runner $1 on load $2 into a fresh folder; checks the files; prints ms.
timed() {
  local folder start took
  folder=$(mktemp -d "$work/run.XXXX")
  make_inputs "$2" "$folder"
  start=$(now_ms)
  run_kind "$1" "$2" "$folder"
  took=$(($(now_ms) - start))
  check_files "$2" "$folder" "$1"
  rm -rf "$folder" "$folder".*
  echo "$took"
}

# qqalbum-cli at its default on the album, its folder polled every few ms: sets
# `begun` (ms to the first photo's .part file, or the first photo when no .part was
# seen) and `saved` (ms to the first whole photo).
exec {pause_fd}<> <(:)
first_photo() {
  local folder start pid t parts photos
  folder=$(mktemp -d "$work/first.XXXX")
  begun= saved=
  shopt -s nullglob
  start=${EPOCHREALTIME/./}
  "$cli" download 20002 "bench-100-$bytes" -o "$folder" --no-progress --route-host "$address" >/dev/null &
  pid=$!
  local running=1
  while [[ -z $saved ]]; do
    kill -0 "$pid" 2>/dev/null || running=
    parts=("$folder"/*/*/*.part "$folder"/*/*/.*.part)
    photos=("$folder"/*/*/*.jpg)
    t=${EPOCHREALTIME/./}
    if [[ -z $begun ]] && ((${#parts[@]} + ${#photos[@]} > 0)); then begun=$(((t - start) / 1000)); fi
    if ((${#photos[@]} > 0)); then saved=$(((t - start) / 1000)); fi
    [[ -n $running ]] || break
    [[ -n $saved ]] || read -t 0.002 -u "$pause_fd" || :
  done
  shopt -u nullglob
  wait "$pid"
  check_files album "$folder" "qqalbum-cli (first photo)"
  [[ -n $saved ]] || { echo "qqalbum-cli saved no photo while polled" >&2; exit 1; }
  rm -rf "$folder"
}

# What qqalbum-cli's default is, as its help says (the default run passes no --jobs).
cli_default=$("$cli" download --help | sed -n 's/.*--jobs.*(default: \([^)]*\)).*/\1/p')
label() {
  local kind=${1%%:*} n=${1#*:}
  case $kind:$n in
    cli:def) echo "qqalbum-cli (default: ${cli_default:-?})" ;;
    cli:*) echo "qqalbum-cli --jobs $n" ;;
    fair:def) echo "fair peer (default: 50)" ;;
    fair:*) echo "fair peer -n $n" ;;
    seq:*) echo "curl, sequential" ;;
    engine:*) echo "window engine" ;;
    *) peer_label "$1" ;;
  esac
}
kinds=(cli fair curl aria2 wget2)
runners_of() {
  local k n list=()
  for k in "${kinds[@]}"; do
    list+=("$k:def")
    for n in "${counts[@]}"; do list+=("$k:$n"); done
  done
  list+=(seq:1 engine:1)
  [[ $1 == account ]] && list+=(cli:50)
  echo "${list[@]}"
}

echo "qqalbum-cli's default connection count: ${cli_default:-unknown} (its default run passes no --jobs)"
if ((${#loads[@]} > 0)); then
  echo "warm-up: the 100-photo album once with each runner at its default"
  for r in cli:def fair:def curl:def aria2:def wget2:def seq:1 engine:1; do timed "$r" album >/dev/null; done
fi

begun_all=() saved_all=()
for load in ${loads[@]+"${loads[@]}"}; do
  read -r -a runners <<<"$(runners_of "$load")"
  declare -A took=() med=()
  echo
  echo "load: $load (${expected[$load]} photos of $bytes bytes), $rounds rounds interleaved, wall-clock ms:"
  for ((round = 1; round <= rounds; round++)); do
    for r in "${runners[@]}"; do took[$r,$round]=$(timed "$r" "$load"); done
    if [[ $load == album ]]; then
      first_photo
      begun_all+=("$begun") saved_all+=("$saved")
    fi
    echo "  round $round of $rounds done"
  done
  printf '  %-32s' "run"
  for ((round = 1; round <= rounds; round++)); do printf ' %7s' "#$round"; done
  printf ' %7s\n' "median"
  for r in "${runners[@]}"; do
    values=()
    for ((round = 1; round <= rounds; round++)); do values+=("${took[$r,$round]}"); done
    med[$r]=$(median "${values[@]}")
    printf '  %-32s' "$(label "$r")"
    for ((round = 1; round <= rounds; round++)); do printf ' %7d' "${took[$r,$round]}"; done
    printf ' %7d\n' "${med[$r]}"
  done

  echo
  echo "  $load, medians in ms by connection count (default: qqalbum-cli ${cli_default:-?}, fair peer and curl 50, aria2c and wget2 5):"
  printf '  %-12s %12s %10s %8s %10s %8s %8s %8s\n' connections qqalbum-cli "fair peer" cli/fair "curl -Z" cli/curl aria2c wget2
  for n in def "${counts[@]}"; do
    printf '  %-12s %12d %10d %8s %10d %8s %8d %8d\n' "$([[ $n == def ]] && echo default || echo "$n")" \
      "${med[cli:$n]}" "${med[fair:$n]}" "$(ratio "${med[cli:$n]}" "${med[fair:$n]}")" \
      "${med[curl:$n]}" "$(ratio "${med[cli:$n]}" "${med[curl:$n]}")" "${med[aria2:$n]}" "${med[wget2:$n]}"
  done
  echo "  curl, sequential ${med[seq:1]}; window engine ${med[engine:1]}; qqalbum-cli at its default over sequential curl $(ratio "${med[cli:def]}" "${med[seq:1]}")"

  echo "  goals:"
  for n in "${counts[@]}"; do
    v=$(ratio "${med[cli:$n]}" "${med[fair:$n]}")
    echo "    qqalbum-cli / fair peer at $n: $v (<= 0.70: $(verdict "$v" 0.70))"
  done
  if [[ $load == account ]]; then
    v=$(ratio "${med[cli:def]}" "${med[curl:def]}")
    echo "    qqalbum-cli at its default / curl --parallel at its default handed the URLs: $v (<= 0.80: $(verdict "$v" 0.80))"
    if [[ -n ${med[cli:32]:-} ]]; then
      v=$(ratio "${med[cli:50]}" "${med[cli:32]}")
      echo "    qqalbum-cli --jobs 50 / --jobs 32: ${med[cli:50]} / ${med[cli:32]} = $v (<= 1.00, no slower: $(verdict "$v" 1.00));" \
        "curl 50 / 32: ${med[curl:def]} / ${med[curl:32]} = $(ratio "${med[curl:def]}" "${med[curl:32]}")"
    fi
  else
    b=$(median "${begun_all[@]}") s=$(median "${saved_all[@]}")
    echo "    before the first photo (qqalbum-cli at its default): first .part file ${b} ms (rounds: ${begun_all[*]}; <= 160: $(verdict "$b" 160))," \
      "first whole photo ${s} ms (rounds: ${saved_all[*]})"
  fi
  unset took med
done

# On loopback, straight to a service of its own (no link in between): the flush load
# and the peak RSS.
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

flush_where=()
[[ -n $flush_load ]] && flush_where+=(loopback)
[[ -n $flush_link ]] && flush_where+=(link)
for where in "${flush_where[@]}"; do
  if [[ $where == link ]]; then flush_host=$address; else flush_host=$plain; fi
  disk=${QQALBUM_CLI_BENCH_DISK:-$build}
  mkdir -p "$disk"
  disk_type=$(df -PT "$disk" | awk 'NR == 2 { print $2 }')
  [[ $disk_type != tmpfs && $disk_type != ramfs ]] || { echo "$disk is on $disk_type, not a disk: set QQALBUM_CLI_BENCH_DISK" >&2; exit 1; }
  echo
  echo "flushed and unflushed on a disk: $disk ($disk_type, $(df -P "$disk" | awk 'NR == 2 { print $1 }')), $where, qqalbum-cli at its default (one binary),"
  echo "  $flush_rounds rounds, the modes taking turns to go first, sync before each run; wall-clock ms;"
  echo "  'unflushed + sync' is an unflushed run and then sync -f of its folder inside the clock:"
  echo "  the least any order of flushes can cost, as the photos must be on the disk at the end:"
  declare -A flush_took=()
  flush_albums=(bench-1000-20480 bench-100-1048576)
  ratio3() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
  flush_run() {
    local album=$1 mode=$2 folder start took files size=${1##*-} count=${1#bench-}
    count=${count%%-*}
    folder=$(mktemp -d "$disk/flush.XXXX")
    sync
    start=$(now_ms)
    if [[ $mode == flushed ]]; then
      "$cli" download 20002 "$album" -o "$folder" --no-progress --route-host "$flush_host" >/dev/null
    else
      QQALBUM_BENCH_NO_FLUSH=1 "$cli" download 20002 "$album" -o "$folder" --no-progress --route-host "$flush_host" >/dev/null
      [[ $mode == synced ]] && sync -f "$folder"
    fi
    took=$(($(now_ms) - start))
    files=$(find "$folder" -type f -name '*.jpg' -size "${size}c" | wc -l)
    [[ $files -eq $count ]] || { echo "$mode $album left $files photos of $size bytes, expected $count" >&2; exit 1; }
    rm -rf "$folder"
    flush_took[$album,$mode,$3]=$took
  }
  for ((round = 1; round <= flush_rounds; round++)); do
    for album in "${flush_albums[@]}"; do
      case $((round % 3)) in
        1) order=(flushed unflushed synced) ;;
        2) order=(unflushed synced flushed) ;;
        *) order=(synced flushed unflushed) ;;
      esac
      for mode in "${order[@]}"; do flush_run "$album" "$mode" "$round"; done
    done
    echo "  round $round of $flush_rounds done"
  done
  printf '  %-40s' "run"
  for ((round = 1; round <= flush_rounds; round++)); do printf ' %7s' "#$round"; done
  printf ' %7s %8s\n' "median" "ratio"
  declare -A mode_label=([flushed]=flushed [unflushed]=unflushed [synced]="unflushed + sync")
  for album in "${flush_albums[@]}"; do
    declare -A flush_med=()
    for mode in flushed unflushed synced; do
      values=()
      for ((round = 1; round <= flush_rounds; round++)); do values+=("${flush_took[$album,$mode,$round]}"); done
      flush_med[$mode]=$(median "${values[@]}")
    done
    for mode in flushed unflushed synced; do
      printf '  %-40s' "$album, ${mode_label[$mode]}"
      for ((round = 1; round <= flush_rounds; round++)); do printf ' %7d' "${flush_took[$album,$mode,$round]}"; done
      printf ' %7d' "${flush_med[$mode]}"
      [[ $mode != unflushed ]] && printf ' %8s' "$(ratio3 "${flush_med[$mode]}" "${flush_med[unflushed]}")"
      printf '\n'
    done
    v=$(ratio3 "${flush_med[flushed]}" "${flush_med[unflushed]}")
    echo "    goal on $album ($where): flushed / unflushed $v (<= 1.05: $(verdict "$v" 1.05));" \
      "flushed / (unflushed + sync) $(ratio3 "${flush_med[flushed]}" "${flush_med[synced]}")"
    unset flush_med
  done
  unset flush_took
done
if ((${#loads[@]} > 0)); then
  echo
  echo "peak RSS of qqalbum-cli --jobs 16 on loopback (KiB):"
  for album in bench-10000-10240 bench-100-$bytes bench-1-8388608; do
    folder=$(mktemp -d "$work/rss.XXXX")
    /usr/bin/time -f '%M' -o "$work/rss" "$cli" download 20002 "$album" --jobs 16 -o "$folder" \
      --no-progress --route-host "$plain" >/dev/null
    printf '  %-20s %8s KiB\n' "$album" "$(cat "$work/rss")"
    rm -rf "$folder"
  done
fi
echo
echo "load average at the end: $(uptime)"
