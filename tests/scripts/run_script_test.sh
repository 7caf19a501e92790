#!/usr/bin/env bash
# scripts/run without a window: a stand-in program takes the window's place. With its
# port held by another program, scripts/run stops with a message that names the port
# and the way out, and opens nothing; on a free port it hands the service's address to
# the window, and the service ends with the window.
#   run_script_test.sh ROOT BUILD
set -uo pipefail
root=${1:?usage: run_script_test.sh ROOT BUILD}
build=${2:?usage: run_script_test.sh ROOT BUILD}
sim=$build/tools/album_service/album-service-sim
work=$(mktemp -d)
holder=
cleanup() {
  if [[ -n $holder ]]; then
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The window's stand-in: records its arguments, asks the service for a route reply at
# the address it was given, and exits with status 7.
stub=$work/window
cat >"$stub" <<'STUB'
#!/usr/bin/env bash
printf '%s\n' "$@" >"$STUB_DIR/window.args"
hostport=$2
if exec 3<>"/dev/tcp/${hostport%:*}/${hostport##*:}"; then
  printf 'GET /GetRoute?UIN=10001 HTTP/1.0\r\nHost: %s\r\n\r\n' "$hostport" >&3
  cat <&3 >"$STUB_DIR/window.reply"
fi
exit 7
STUB
chmod +x "$stub"
export STUB_DIR=$work

# scripts/run with the build as it is and the stand-in window; its status, stdout and
# stderr in $work/run.{status,out,err}.
run() {
  rm -f "$work/window.args" "$work/window.reply"
  env QQALBUM_RUN_NO_BUILD=1 QQALBUM_BUILD_DIR="$build" QQALBUM_RUN_WINDOW="$stub" \
    timeout 60 "$root/scripts/run" "$@" >"$work/run.out" 2>"$work/run.err"
  echo $? >"$work/run.status"
}

# Another program holds the port: here another album service, the likeliest holder.
"$sim" --port 0 >"$work/holder.out" 2>&1 &
holder=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|^album-service-sim listening on http://127\.0\.0\.1:\([0-9]\+\)$|\1|p' "$work/holder.out")
  [[ -n $port ]] && break
  sleep 0.1
done
if [[ -z $port ]]; then
  fail "the holder does not start: $(cat "$work/holder.out")"
else
  QQALBUM_DEMO_PORT=$port run
  status=$(cat "$work/run.status")
  err=$(cat "$work/run.err")
  ((status == 1)) || fail "a taken port: status $status, not 1: $err"
  [[ -e $work/window.args ]] && fail "a taken port: the window was opened"
  for part in "did not start on 127.0.0.1:$port" "cannot listen on 127.0.0.1:$port" \
    "another program may hold port $port" "QQALBUM_DEMO_PORT=0 scripts/run"; do
    [[ $err == *"$part"* ]] || fail "a taken port: the message lacks \"$part\": $err"
  done
  kill -0 "$holder" 2>/dev/null || fail "a taken port: the holder was stopped"
fi

# A free port: the window gets the service's address and its own arguments after it;
# its status is the run's; the service is gone once the window has closed.
QQALBUM_DEMO_PORT=0 run --extra
status=$(cat "$work/run.status")
((status == 7)) || fail "a free port: status $status, not the window's 7: $(cat "$work/run.err")"
if [[ -f $work/window.args ]]; then
  mapfile -t args <"$work/window.args"
  address=${args[1]:-}
  if [[ ${args[0]:-} != --route-host || ! $address =~ ^127\.0\.0\.1:[0-9]+$ ||
    ${args[2]:-} != --page-host || ${args[3]:-} != "$address" || ${args[4]:-} != --extra ]]; then
    fail "a free port: the window's arguments: ${args[*]}"
  fi
  grep -q '<p>' "$work/window.reply" 2>/dev/null ||
    fail "a free port: no route reply while the window ran: $(cat "$work/window.reply" 2>/dev/null)"
  if [[ $address =~ :([0-9]+)$ ]] && (exec 3<>"/dev/tcp/127.0.0.1/${BASH_REMATCH[1]}") 2>/dev/null; then
    fail "a free port: the service still listens on $address after the window closed"
  fi
else
  fail "a free port: the window was not opened: $(cat "$work/run.err")"
fi

# A port that is no port: refused before anything starts.
QQALBUM_DEMO_PORT=80a run
status=$(cat "$work/run.status")
((status == 1)) || fail "port 80a: status $status, not 1"
grep -q 'QQALBUM_DEMO_PORT is not a port' "$work/run.err" || fail "port 80a: $(cat "$work/run.err")"
[[ -e $work/window.args ]] && fail "port 80a: the window was opened"

if ((failures > 0)); then
  exit 1
fi
echo "scripts/run: a taken port stops it with its message; a free one reaches the window"
