#!/usr/bin/env bash
# album-service-sim as a program: --help on standard output with status 0 and every
# option it names listed in the man page; each bad command line refused with one line
# and a hint to --help on standard error, status 2; a taken port refused with status 1.
#   program_test.sh SIM MAN_PAGE_SOURCE
set -uo pipefail
sim=${1:?usage: program_test.sh SIM MAN_PAGE_SOURCE}
man_page=${2:?usage: program_test.sh SIM MAN_PAGE_SOURCE}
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

for flag in --help -h; do
  "$sim" "$flag" >"$work/out" 2>"$work/err"
  rc=$?
  ((rc == 0)) || fail "$flag exits $rc"
  [[ -s $work/err ]] && fail "$flag writes to standard error: $(cat "$work/err")"
  head -n 1 "$work/out" | grep -q '^usage: album-service-sim ' ||
    fail "$flag does not start with the usage line: $(head -n 1 "$work/out")"
  # Every option of the help, in the man page's OPTIONS (as groff writes "\-").
  options=$(grep -oE -- '--[a-z-]+' "$work/out" | sort -u)
  [[ -n $options ]] || fail "$flag names no option"
  for option in $options; do
    grep -qF -- "${option//-/\\-}" "$man_page" || fail "the man page lacks $option"
  done
  grep -qF -- '--help' "$work/out" || fail "$flag does not list --help"
done

# argument | part of the first line
cases=$(
  cat <<'TABLE'
--bogus|unknown argument: --bogus
--port|--port needs a value
--port 70000|--port takes 0 to 65535, not: 70000
--port -1|--port takes 0 to 65535
--port 12x|--port takes 0 to 65535
--port ''|--port takes 0 to 65535
--host|--host needs a value
--advertise ''|--advertise needs HOST:PORT
--keep-alive extra|unknown argument: extra
--picture-host 127.0.0.1:80|--picture-host needs scheme://host:port
--picture-host http://127.0.0.1:80/|--picture-host needs scheme://host:port
TABLE
)
while IFS='|' read -r args fragment; do
  [[ -n $args ]] || continue
  eval "set -- $args"
  timeout 10 "$sim" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  ((rc == 2)) || fail "$args: status $rc, not 2"
  [[ -s $work/out ]] && fail "$args: writes to standard output: $(cat "$work/out")"
  mapfile -t lines <"$work/err"
  if ((${#lines[@]} != 2)); then
    fail "$args: ${#lines[@]} lines on standard error, not 2: $(cat "$work/err")"
    continue
  fi
  [[ ${lines[0]} == "album-service-sim: "*"$fragment"* ]] || fail "$args: first line: ${lines[0]}"
  [[ ${lines[1]} == "Try 'album-service-sim --help' for more information." ]] ||
    fail "$args: second line: ${lines[1]}"
done <<<"$cases"

# A port another process holds: refused at once, with the address in the message.
"$sim" --port 0 >"$work/holder.out" 2>&1 &
holder=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|^album-service-sim listening on http://127\.0\.0\.1:\([0-9]\+\)$|\1|p' "$work/holder.out")
  [[ -n $port ]] && break
  sleep 0.1
done
if [[ -z $port ]]; then
  fail "the first service does not start: $(cat "$work/holder.out")"
else
  timeout 10 "$sim" --port "$port" >"$work/out" 2>"$work/err"
  rc=$?
  ((rc == 1)) || fail "a taken port: status $rc, not 1"
  grep -qx "album-service-sim: cannot listen on 127.0.0.1:$port" "$work/err" ||
    fail "a taken port: $(cat "$work/err")"
  grep -q 'listening on' "$work/out" && fail "a taken port: claims to listen: $(cat "$work/out")"
fi

if ((failures > 0)); then
  exit 1
fi
echo "album-service-sim: help, bad arguments and a taken port as expected"
