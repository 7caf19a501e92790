#!/usr/bin/env bash
# The 25 ms link of the latency benchmarks, sourced by their scripts: the local album
# service behind a delay, in a network namespace of our own joined by a veth pair with
# netem on both ends, or, where the kernel has no netem, behind latency_proxy on
# loopback. The caller sets `work` (a scratch folder), `sim` and `proxy` (the
# programs), `delay` (ms each way), `link` (auto | netem | proxy) and the array
# `sim_flags`, calls start_latency_link, and take_down_link when done. Afterwards
# `address` is the service's HOST:PORT as the clients reach it and `used` says which
# link it is.
sim_pid=
proxy_pid=
ns=
host_if=
address=
used=
stop_pid() {
  if [[ -n $1 ]]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
take_down_link() {
  stop_pid "$sim_pid"
  stop_pid "$proxy_pid"
  sim_pid= proxy_pid=
  if [[ -n $ns ]]; then ip netns del "$ns" 2>/dev/null || true; fi
  if [[ -n $host_if ]]; then ip link del "$host_if" 2>/dev/null || true; fi
  ns= host_if=
}
# Waits for the service's "listening" line; false when it exited first.
wait_for_sim() {
  for _ in $(seq 100); do
    grep -q "listening on" "$work/sim.log" 2>/dev/null && return 0
    kill -0 "$sim_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The netem link: 10.213.0.1 here, 10.213.0.2 in namespace $ns, netem on both ends.
start_netem_link() {
  command -v ip >/dev/null && command -v tc >/dev/null || return 1
  ns=qqalbum-lat-$$
  host_if=qqlat$$h
  local ns_if=qqlat$$n
  ip netns add "$ns" 2>/dev/null || { ns=; host_if=; return 1; }
  ip link add "$host_if" type veth peer name "$ns_if" 2>/dev/null || return 1
  ip link set "$ns_if" netns "$ns" &&
    ip addr add 10.213.0.1/30 dev "$host_if" && ip link set "$host_if" up &&
    ip netns exec "$ns" ip addr add 10.213.0.2/30 dev "$ns_if" &&
    ip netns exec "$ns" ip link set "$ns_if" up &&
    ip netns exec "$ns" ip link set lo up || return 1
  tc qdisc add dev "$host_if" root netem delay "${delay}ms" limit 100000 2>"$work/tc.log" &&
    ip netns exec "$ns" tc qdisc add dev "$ns_if" root netem delay "${delay}ms" limit 100000 \
      2>>"$work/tc.log" || return 1
  : >"$work/sim.log"
  ip netns exec "$ns" "$sim" --host 10.213.0.2 --port 18321 "${sim_flags[@]}" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  wait_for_sim || return 1
  address=10.213.0.2:18321
}

# The relay link: latency_proxy on loopback in front of the service, which names the
# relay in its replies. The service's port is drawn until one is free.
start_proxy_link() {
  local tries sim_port proxy_port
  for tries in $(seq 10); do
    sim_port=$((20000 + RANDOM % 30000))
    : >"$work/proxy.log"
    "$proxy" --listen 0 --target "127.0.0.1:$sim_port" --delay-ms "$delay" >"$work/proxy.log" 2>&1 &
    proxy_pid=$!
    proxy_port=
    for _ in $(seq 100); do
      proxy_port=$(sed -n 's/^latency_proxy listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/proxy.log")
      [[ -n $proxy_port ]] && break
      sleep 0.05
    done
    if [[ -n $proxy_port ]]; then
      : >"$work/sim.log"
      "$sim" --port "$sim_port" --advertise "127.0.0.1:$proxy_port" "${sim_flags[@]}" \
        >"$work/sim.log" 2>&1 &
      sim_pid=$!
      if wait_for_sim; then
        address=127.0.0.1:$proxy_port
        return 0
      fi
      stop_pid "$sim_pid"
      sim_pid=
    fi
    stop_pid "$proxy_pid"
    proxy_pid=
  done
  return 1
}

start_latency_link() {
  if [[ $link != proxy ]]; then
    if start_netem_link; then
      used="netem: namespace $ns over veth, netem delay ${delay} ms on both ends"
    else
      why=$(cat "$work/tc.log" 2>/dev/null || true)
      take_down_link
      [[ $link == netem ]] && { echo "netem link unavailable: ${why:-no network namespace}" >&2; exit 1; }
      echo "netem link unavailable (${why:-no network namespace}); using latency_proxy"
    fi
  fi
  if [[ -z $address ]]; then
    start_proxy_link || { echo "could not start album-service-sim behind latency_proxy" >&2; cat "$work"/*.log >&2; exit 1; }
    used="latency_proxy on loopback: every chunk held ${delay} ms each way, one round trip per new connection"
  fi
}
