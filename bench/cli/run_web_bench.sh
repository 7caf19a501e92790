#!/usr/bin/env bash
# web_bench: qqalbum-cli against curl (and aria2c, wget2) with a real web server
# holding the photos: nginx serves them as static files, over plain HTTP/1.1 with
# keep-alive and over HTTPS with HTTP/2 (ALPN, a certificate made at run time), each
# port behind latency_proxy (25 ms each way, one round trip per new connection). The
# lists come from the local album service (behind a latency_proxy of its own), whose
# photo URLs name nginx's relayed port (album-service-sim --picture-host).
# Every runner at its default and at each count of QQALBUM_WEB_BENCH_COUNTS:
#   qqalbum-cli            the whole command (route lookup, lists, photos); its default
#                          run passes no --jobs;
#   curl --parallel        one curl handed every photo URL (default 50 transfers);
#   aria2c -j, wget2 --max-threads   one process handed every URL (default 5 each).
# Loads: 1000 photos of 20480 bytes (album bench-1000-20480 of account 20002) and 100
# of 1048576 (bench-100-1048576). Each run writes into a fresh folder and is checked
# for the number and size of its files; nginx's access log gives, per run, the photo
# requests received, the connections they came on, the protocol and any status 499
# (a request the client gave up).
#
# Usage: bench/cli/run_web_bench.sh   (installs nginx, openssl, and the peers named
#        in QQALBUM_WEB_BENCH_RUNNERS when missing)
# Tuning (environment): QQALBUM_WEB_BENCH_ROUNDS (3), QQALBUM_WEB_BENCH_COUNTS
# ("8 16 32 100"), QQALBUM_WEB_BENCH_LOADS ("small large"), QQALBUM_WEB_BENCH_SCHEMES
# ("https http"), QQALBUM_WEB_BENCH_RUNNERS ("cli curl aria2 wget2"),
# QQALBUM_LATENCY_DELAY_MS (25), QQALBUM_LATENCY_BUILD (build folder, default
# build-latency), QQALBUM_BENCH_BUILD_TYPE (Release).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QQALBUM_LATENCY_BUILD:-$root/build-latency}
delay=${QQALBUM_LATENCY_DELAY_MS:-25}
rounds=${QQALBUM_WEB_BENCH_ROUNDS:-3}
read -r -a counts <<<"${QQALBUM_WEB_BENCH_COUNTS:-8 16 32 100}"
read -r -a loads <<<"${QQALBUM_WEB_BENCH_LOADS:-small large}"
read -r -a schemes <<<"${QQALBUM_WEB_BENCH_SCHEMES:-https http}"
read -r -a kinds <<<"${QQALBUM_WEB_BENCH_RUNNERS:-cli curl aria2 wget2}"
# shellcheck source=bench_lib.sh
source "$root/bench/cli/bench_lib.sh"
declare -A album=([small]=bench-1000-20480 [large]=bench-100-1048576)
declare -A photos=([small]=1000 [large]=100)
declare -A bytes=([small]=20480 [large]=1048576)
echo "load average at the start: $(uptime)"

# nginx and the peers come from the Debian archive.
missing=()
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
command -v openssl >/dev/null || missing+=(openssl)
command -v curl >/dev/null || missing+=(curl)
for k in "${kinds[@]}"; do
  [[ $k == aria2 ]] && ! command -v aria2c >/dev/null && missing+=(aria2)
  [[ $k == wget2 ]] && ! command -v wget2 >/dev/null && missing+=(wget2)
done
install_missing "${missing[@]}"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

echo "building album-service-sim, latency_proxy, qqalbum-cli in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QQALBUM_BENCH_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" --target album-service-sim latency_proxy qqalbum-cli -j2 >/dev/null
sim=$build/tools/album_service/album-service-sim
proxy=$build/bench/latency/latency_proxy
cli=$build/cli/qqalbum-cli

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free loopback port (picked by binding port 0; taken again a moment later).
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Starts `latency_proxy` in front of 127.0.0.1:$1 (nothing needs to listen there yet);
# sets relay_port to the relay's port.
relay_port=
start_relay() {
  local log=$work/relay.$1.log
  relay_port=
  "$proxy" --listen 0 --target "127.0.0.1:$1" --delay-ms "$delay" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    relay_port=$(sed -n 's/^latency_proxy listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$log")
    [[ -n $relay_port ]] && return 0
    sleep 0.05
  done
  echo "latency_proxy did not start: $(cat "$log")" >&2
  exit 1
}
wait_for_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# The certificate, for IP 127.0.0.1 (every client reaches the relay there).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# The photos as files: the service's own blob bytes, so that sizes check the same way.
mkdir -p "$work/root/blob" "$work/temp"
"$sim" --port 0 >"$work/blobs.log" 2>&1 &
blob_pid=$!
pids+=("$blob_pid")
for _ in $(seq 200); do grep -q "listening on" "$work/blobs.log" && break; sleep 0.05; done
blob_host=$(sed -n 's|^album-service-sim listening on http://\(.*\)$|\1|p' "$work/blobs.log")
for load in small large; do
  curl -sS --fail -o "$work/root/blob/${bytes[$load]}.jpg" "http://$blob_host/blob/${bytes[$load]}.jpg"
done
kill "$blob_pid"; wait "$blob_pid" 2>/dev/null || true

# nginx: one worker, photos as static files; the access log names each request's
# connection, protocol and status. As root it serves as root, since its default user
# could not read the scratch folder.
http_port=$(free_port)
https_port=$(free_port)
{
  [[ $(id -u) -eq 0 ]] && echo "user root;"
  cat <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  log_format bench '\$connection \$server_protocol \$status \$request_uri \$msec \$request_time';
  access_log $work/access.log bench;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  types { image/jpeg jpg; }
  sendfile on;
  keepalive_timeout 60s;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_session_cache shared:bench:10m;
    root $work/root;
  }
}
EOF
} >"$work/nginx.conf"
"$nginx_bin" -e "$work/error.log" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' >"$work/nginx.out" 2>&1 &
pids+=($!)
wait_for_port "$http_port"
wait_for_port "$https_port"
declare -A relay=()
start_relay "$http_port"
relay[http]=$relay_port
start_relay "$https_port"
relay[https]=$relay_port
echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///'): http 127.0.0.1:$http_port, https 127.0.0.1:$https_port;" \
  "relayed at ${relay[http]} and ${relay[https]} (${delay} ms each way)"

# One album service per scheme, each behind a relay, naming its scheme's relay.
declare -A service=()
for scheme in "${schemes[@]}"; do
  sim_port=$(free_port)
  start_relay "$sim_port"
  # The service names its relay in route replies, nginx's relay in photo URLs.
  "$sim" --port "$sim_port" --keep-alive --advertise "127.0.0.1:$relay_port" \
    --picture-host "$scheme://127.0.0.1:${relay[$scheme]}" >"$work/sim.$scheme.log" 2>&1 &
  pids+=($!)
  wait_for_port "$sim_port"
  service[$scheme]=127.0.0.1:$relay_port
done

export CURL_CA_BUNDLE=$work/cert.pem

# Inputs of the peers handed the URLs, per scheme, load and output folder.
make_inputs() {
  local scheme=$1 load=$2 folder=$3 i
  : >"$folder.curl" && : >"$folder.aria2" && : >"$folder.wget2"
  for ((i = 1; i <= photos[$load]; i++)); do
    local url="$scheme://127.0.0.1:${relay[$scheme]}/blob/${bytes[$load]}.jpg?n=$i"
    printf 'url = "%s"\noutput = "%s/%d.jpg"\n' "$url" "$folder" "$i" >>"$folder.curl"
    printf '%s\n  dir=%s\n  out=%d.jpg\n' "$url" "$folder" "$i" >>"$folder.aria2"
    printf '%s\n' "$url" >>"$folder.wget2"
  done
}

run_kind() {
  local kind=${1%%:*} n=${1#*:} scheme=$2 load=$3 folder=$4 flag=()
  case $kind in
    cli)
      # A count above qqalbum-cli's most runs at its most (the label says so).
      [[ $n == def ]] || flag=(--jobs "$((n < cli_max ? n : cli_max))")
      "$cli" download 20002 "${album[$load]}" "${flag[@]}" -o "$folder" --no-progress \
        --route-host "${service[$scheme]}" >/dev/null ;;
    curl | aria2 | wget2) run_peer "$1" "$folder" "$CURL_CA_BUNDLE" ;;
  esac
}

# One timed run: prints "ms requests connections protocol 499s first" (from nginx's log
# lines written during the run); `first` is when the first photo request reached nginx,
# in ms after the runner started (its start logged as the end less the request's time):
# for qqalbum-cli the route lookup and the lists come before it, for the peers handed
# the URLs only their connection.
timed() {
  local r=$1 scheme=$2 load=$3 folder start took before files
  folder=$(mktemp -d "$work/run.XXXX")
  make_inputs "$scheme" "$load" "$folder"
  before=$(wc -l <"$work/access.log" 2>/dev/null || echo 0)
  start=$(now_ms)
  run_kind "$r" "$scheme" "$load" "$folder"
  took=$(($(now_ms) - start))
  files=$(find "$folder" -type f -size "${bytes[$load]}c" | wc -l)
  [[ $files -eq ${photos[$load]} ]] || { echo "$r over $scheme on $load left $files files of ${bytes[$load]} bytes, expected ${photos[$load]}" >&2; exit 1; }
  rm -rf "$folder" "$folder".*
  tail -n +"$((before + 1))" "$work/access.log" | awk -v t="$took" -v s0="$start" '$4 ~ /^\/blob\// {
      n++; c[$1] = 1; p[$2] = 1; if ($3 == 499) cut++
      b = ($5 - $6) * 1000; if (first == "" || b < first) first = b }
    END { k = 0; for (x in c) k++; s = ""; for (x in p) s = s (s == "" ? "" : "+") x
      printf "%d %d %d %s %d %d\n", t, n, k, (s == "" ? "-" : s), cut, first - s0 }'
}

cli_default=$("$cli" download --help | sed -n 's/.*--jobs.*(default: \([^)]*\)).*/\1/p')
cli_max=$("$cli" download --help | sed -n 's/.*--jobs.*, 1 to \([0-9]*\),.*/\1/p')
cli_max=${cli_max:-64}
label() {
  local kind=${1%%:*} n=${1#*:}
  case $kind:$n in
    cli:def) echo "qqalbum-cli (default: ${cli_default:-?})" ;;
    cli:*) echo "qqalbum-cli --jobs $((n < cli_max ? n : cli_max))" ;;
    *) peer_label "$1" ;;
  esac
}
runners=()
for k in "${kinds[@]}"; do
  runners+=("$k:def")
  for n in "${counts[@]}"; do runners+=("$k:$n"); done
done

echo "warm-up: each scheme and load once with each runner at its default"
for scheme in "${schemes[@]}"; do
  for load in "${loads[@]}"; do
    for k in "${kinds[@]}"; do timed "$k:def" "$scheme" "$load" >/dev/null; done
  done
done


for scheme in "${schemes[@]}"; do
  for load in "${loads[@]}"; do
    declare -A took=() seen=() med=()
    echo
    echo "$scheme, ${photos[$load]} photos of ${bytes[$load]} bytes, $rounds rounds interleaved:"
    for ((round = 1; round <= rounds; round++)); do
      for r in "${runners[@]}"; do
        line=$(timed "$r" "$scheme" "$load")
        read -r ms requests connections protocol cut first <<<"$line"
        took[$r,$round]=$ms
        seen[$r,$round]="$requests req, $connections conn, $protocol, $cut x 499, first at $first"
      done
    done
    printf '  %-30s %8s  %s\n' run "median" "per round: ms (photo requests, connections, protocol, status 499, first photo request at ms)"
    for r in "${runners[@]}"; do
      values=() detail=()
      for ((round = 1; round <= rounds; round++)); do
        values+=("${took[$r,$round]}")
        detail+=("${took[$r,$round]} (${seen[$r,$round]})")
      done
      med[$r]=$(median "${values[@]}")
      printf '  %-30s %8d  %s\n' "$(label "$r")" "${med[$r]}" "$(IFS=';'; echo "${detail[*]}")"
    done
    if [[ -n ${med[cli:def]:-} && -n ${med[curl:def]:-} ]]; then
      echo "  qqalbum-cli / curl, medians:"
      echo "    default: ${med[cli:def]} / ${med[curl:def]} = $(ratio "${med[cli:def]}" "${med[curl:def]}")" \
        "(goal <= $([[ $scheme == https ]] && echo 0.80 || echo 1.00):" \
        "$(verdict "$(ratio "${med[cli:def]}" "${med[curl:def]}")" "$([[ $scheme == https ]] && echo 0.80 || echo 1.00)"))"
      for n in "${counts[@]}"; do
        v=$(ratio "${med[cli:$n]}" "${med[curl:$n]}")
        echo "    at $n: ${med[cli:$n]} / ${med[curl:$n]} = $v$([[ $scheme == http ]] && echo " (goal <= 1.05: $(verdict "$v" 1.05))")"
      done
    fi
    unset took seen med
  done
done
echo
echo "photo requests: each run's count is in its line; the goal is at most photos + 0.5 %"
echo "load average at the end: $(uptime)"
