# shellcheck shell=bash
# Helpers shared by the command-line benchmarks (run_cli_bench.sh, run_web_bench.sh);
# sourced, not run.

# Installs the Debian packages named (through sudo when not root); nothing when none.
install_missing() {
  (($# > 0)) || return 0
  echo "installing $*"
  local sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# Wall-clock milliseconds (bash's own clock, no process).
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# The median of the numbers given (the upper one of an even count).
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# $1 / $2 with two decimals; 0 when $2 is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# "met" when $1 <= $2, else "not met".
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "met" : "not met") }'; }

# The label of a peer run "kind:count" (count "def": the peer's own default) for curl,
# aria2 and wget2; returns 1 for any other kind, which the caller labels.
peer_label() {
  local kind=${1%%:*} n=${1#*:}
  case $kind:$n in
    curl:def) echo "curl --parallel (default: 50)" ;;
    curl:*) echo "curl --parallel-max $n" ;;
    aria2:def) echo "aria2c (default: -j 5)" ;;
    aria2:*) echo "aria2c -j $n" ;;
    wget2:def) echo "wget2 (default: 5 threads)" ;;
    wget2:*) echo "wget2 --max-threads $n" ;;
    *) return 1 ;;
  esac
}

# Runs peer "kind:count" (curl, aria2 or wget2) on the inputs made for `folder`
# (folder.curl, folder.aria2, folder.wget2), writing into it; $2, when given, is a CA
# file aria2c and wget2 are told to trust (curl takes CURL_CA_BUNDLE). Returns 1 for any
# other kind.
run_peer() {
  local kind=${1%%:*} n=${1#*:} folder=$2 ca=()
  local flag=()
  [[ -n ${3:-} ]] && ca=(--ca-certificate="$3")
  case $kind in
    curl)
      [[ $n == def ]] || flag=(--parallel-max "$n")
      curl -sS --no-progress-meter --fail --create-dirs --parallel "${flag[@]}" -K "$folder.curl" ;;
    aria2)
      [[ $n == def ]] || flag=(-j "$n")
      aria2c -q "${flag[@]}" "${ca[@]}" --allow-overwrite=true --auto-file-renaming=false \
        -i "$folder.aria2" ;;
    wget2)
      [[ $n == def ]] || flag=(--max-threads "$n")
      wget2 -q "${flag[@]}" "${ca[@]}" -P "$folder" -i "$folder.wget2" ;;
    *) return 1 ;;
  esac
}
