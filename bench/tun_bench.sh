#!/usr/bin/env bash
# The TUN path against the plain veth path, in namespaces made here: iperf3 with one and
# with four streams at MTU 8500 and 1500, through a TUN instance with a freedom outbound and
# straight over the veth, in the same run; then the instance's CPU seconds and its RSS with
# 1,000 idle connections. Prints the figures and the ratios; never part of the tests.
# Goals: one stream >= 50 % of the veth path, four streams >= 70 %, RSS <= 40 MB.
# Usage (root): bench/tun_bench.sh [core_test binary]   A Release build gives real figures:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/release core_test
set -euo pipefail
bin=$(realpath "${1:-build/release/desktop/engine/core/core_test}")
secs=${TUN_BENCH_SECONDS:-5}
id=$$
C=orvbc$id S=orvbs$id VC=obc$id VS=obs$id
work=$(mktemp -d)
hpid="" ipid="" idlepid=""

cleanup() {
  for p in $hpid $ipid $idlepid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$S" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$C"
ip netns add "$S"
ip link add "$VC" type veth peer name "$VS"
ip link set "$VC" netns "$C"
ip link set "$VS" netns "$S"
ip -n "$C" link set lo up
ip -n "$S" link set lo up
ip -n "$C" addr add 192.0.2.1/24 dev "$VC"
ip -n "$S" addr add 192.0.2.2/24 dev "$VS"
ip -n "$S" addr add 198.51.100.10/32 dev lo
ip -n "$C" link set "$VC" up
ip -n "$S" link set "$VS" up
ip -n "$C" route add default via 192.0.2.2

ip netns exec "$S" iperf3 -s -B 198.51.100.10 >/dev/null 2>&1 &
ipid=$!

config() {
  cat <<EOF
{"log":{"loglevel":"warning","access":"none"},"stats":{},
 "policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true},"levels":{"0":{"handshake":8,"connIdle":300}}},
 "inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"orvb0","mtu":$1,
   "gateway":["198.18.0.1/30"],"autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1"],"autoOutboundsInterface":"auto","userLevel":0}}],
 "outbounds":[{"tag":"direct","protocol":"freedom"}]}
EOF
}

# Mbit/s received by the server, from iperf3's summary.
mbps() {
  local out
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if out=$(ip netns exec "$C" iperf3 -c 198.51.100.10 -t "$secs" -P "$1" -f m 2>&1); then
      echo "$out" | awk '/receiver/ {v=$(NF-2)} END {print v}'
      return
    fi
    sleep 0.3  # the server is still busy with the last run
  done
  echo 0
}

cpu_seconds() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) / t}' "/proc/$1/stat"; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

runs=0
start_tun() {
  runs=$((runs + 1))
  local in="$work/in.$runs" out="$work/out.$runs"
  mkfifo "$in"
  ORV_TUN_HELPER_NS=$C ORV_TUN_HELPER_CONFIG=$(config "$1") "$bin" --gtest_filter=TunHelper.Run \
    <"$in" >"$out" 2>&1 &
  hpid=$!
  exec 7>"$in"
  for _ in $(seq 200); do
    grep -q '^ready' "$out" && return
    if grep -q '^error' "$out"; then
      grep '^error' "$out" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "tun instance did not start" >&2
  exit 1
}

stop_tun() {
  echo close >&7
  exec 7>&-
  wait "$hpid" 2>/dev/null || true
  hpid=""
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f %%", 100 * a / b; else print "n/a" }'; }

for mtu in 8500 1500; do
  ip -n "$C" link set "$VC" mtu "$mtu"
  ip -n "$S" link set "$VS" mtu "$mtu"
  veth1=$(mbps 1)
  veth4=$(mbps 4)
  start_tun "$mtu"
  cpu0=$(cpu_seconds "$hpid")
  tun1=$(mbps 1)
  tun4=$(mbps 4)
  cpu1=$(cpu_seconds "$hpid")
  stop_tun
  echo "MTU $mtu: veth 1 stream $veth1 Mbit/s, 4 streams $veth4 Mbit/s"
  echo "MTU $mtu: tun  1 stream $tun1 Mbit/s ($(ratio "$tun1" "$veth1") of veth, goal 50 %)," \
    "4 streams $tun4 Mbit/s ($(ratio "$tun4" "$veth4") of veth, goal 70 %)"
  echo "MTU $mtu: tun instance CPU $(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN {printf "%.2f", b - a}') s" \
    "for $((2 * secs)) s of traffic"
done

# RSS with 1,000 idle connections through the device (python3 holds the server side).
if command -v python3 >/dev/null; then
  ip netns exec "$S" python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.51.100.10", 7000)); s.listen(4096); held = []
s.settimeout(60)
try:
    while True: held.append(s.accept()[0])
except Exception: pass
' &
  idlepid=$!
  sleep 0.5
  start_tun 1500
  rss0=$(rss_mb "$hpid")
  ip netns exec "$C" python3 -c '
import socket, time
held = [socket.create_connection(("198.51.100.10", 7000), timeout=10) for _ in range(1000)]
print("connected", flush=True)
time.sleep(5)
' >"$work/idle.out" &
  cpid=$!
  for _ in $(seq 300); do
    grep -q connected "$work/idle.out" && break
    sleep 0.1
  done
  sleep 1
  rss1=$(rss_mb "$hpid")
  wait "$cpid" || true
  stop_tun
  echo "RSS: $rss0 MB idle, $rss1 MB with 1,000 connections (goal 40 MB)"
else
  echo "RSS: skipped (no python3 to hold 1,000 connections)"
fi
