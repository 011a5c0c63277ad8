#!/usr/bin/env bash
# The TUN path against the plain veth path, in namespaces made here, in the same run: iperf3
# with one and with four streams, upload and download (-R), at MTU 8500 and 1500, through a
# TUN instance with a freedom outbound and straight over the veth. Every stream has its own
# iperf3 server process, so the veth baseline is not capped by one server's core. CPU seconds
# per gigabit count every process on the path (iperf3 clients and servers, and the TUN
# instance). Then the RSS of 1,000 idle connections through the device against Debian's v2ray
# carrying the same connections. Never part of the tests.
# Goals: one stream >= 50 % of veth, four streams >= 70 %, CPU s/Gbit within 2x of veth, RSS
# with the 1,000 connections <= 0.5x v2ray's.
# Usage (root): bench/tun_bench.sh [core_test binary]   A Release build gives real figures:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_DESKTOP=OFF
#   ninja -C build/release core_test
# Environment: TUN_BENCH_SECONDS (per iperf3 run, default 5), TUN_BENCH_MTUS ("8500 1500"),
# TUN_BENCH_DIRS ("up down"), TUN_BENCH_RSS (1: measure the idle-connection RSS, default 1).
# Each TUN run also prints how many of the device's queue readers and event loops did its work.
set -euo pipefail
bin=$(realpath "${1:-build/release/desktop/engine/core/core_test}")
secs=${TUN_BENCH_SECONDS:-5}
mtus=${TUN_BENCH_MTUS:-8500 1500}
dirs=${TUN_BENCH_DIRS:-up down}
id=$$
C=orvbc$id S=orvbs$id VC=obc$id VS=obs$id
work=$(mktemp -d)
hpid="" idlepid="" helper_out="" spids=()
for t in iperf3 jq; do command -v $t >/dev/null || { echo "tun_bench: $t is missing" >&2; exit 1; }; done

cleanup() {
  for p in $hpid $idlepid "${spids[@]}"; do kill "$p" 2>/dev/null || true; done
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

# One server process per stream: a single iperf3 server runs all its streams on one thread.
for i in 0 1 2 3; do
  ip netns exec "$S" iperf3 -s -B 198.51.100.10 -p $((5201 + i)) >/dev/null 2>&1 &
  spids+=($!)
done

config() {
  cat <<EOF
{"log":{"loglevel":"warning","access":"none"},"stats":{},
 "policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true},"levels":{"0":{"handshake":8,"connIdle":300}}},
 "inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"orvb0","mtu":$1,
   "gateway":["198.18.0.1/30"],"autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1"],"autoOutboundsInterface":"auto","userLevel":0}}],
 "outbounds":[{"tag":"direct","protocol":"freedom"}]}
EOF
}

cpu_seconds() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) / t}' "/proc/$1/stat"; }
# CPU ticks of each thread of a process: "<tid> <name> <ticks>" lines.
thread_ticks() {
  local t
  for t in /proc/$1/task/*; do
    echo "${t##*/} $(tr ' ' _ <"$t/comm") $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null || echo 0)"
  done
}
# How a run spread over the instance's threads: the device's queue readers and the event
# loops that did at least 0.1 s of work, with their CPU seconds.
spread() {
  join <(sort "$1") <(sort "$2") | awk -v t="$(getconf CLK_TCK)" '
    { d = ($5 - $3) / t; if (d < 0.1) next
      if ($2 ~ /^orv-tun-q/) { nq++; q = q sprintf(" %.1f", d) }
      else if ($2 ~ /^orv-loop/) { nl++; l = l sprintf(" %.1f", d) } }
    END { printf "%d queue reader(s) (%s s), %d loop(s) (%s s)", nq, substr(q, 2), nl, substr(l, 2) }'
}
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# run <streams> <up|down>: prints "<Mbit/s> <cpu seconds of clients and servers> <Gbit>".
# Each stream is its own client against its own server, all at once.
run() {
  local n=$1 rev="" i
  [ "$2" = down ] && rev=-R
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    local pids=()
    for ((i = 0; i < n; i++)); do
      ip netns exec "$C" iperf3 -c 198.51.100.10 -p $((5201 + i)) -t "$secs" $rev -J \
        >"$work/run.$i" 2>&1 &
      pids+=($!)
    done
    local ok=1
    for p in "${pids[@]}"; do wait "$p" || ok=0; done
    if [ $ok = 1 ]; then
      for ((i = 0; i < n; i++)); do cat "$work/run.$i"; done |
        jq -s -r '[.[] | .end.sum_received.bits_per_second] as $b
          | [.[] | (.end.cpu_utilization_percent.host_total + .end.cpu_utilization_percent.remote_total)
                   / 100 * .end.sum_received.seconds] as $c
          | [.[] | .end.sum_received.bytes * 8 / 1e9] as $g
          | "\(($b | add) / 1e6) \($c | add) \($g | add)"'
      return
    fi
    sleep 0.3  # a server still busy with the last run
  done
  echo "0 0 0"
}

runs=0
start_tun() {
  runs=$((runs + 1))
  local in="$work/in.$runs" out="$work/out.$runs"
  helper_out=$out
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

# Bytes the instance's relays moved with splice(2) so far.
spliced_bytes() {
  local before
  before=$(grep -c '^spliced' "$helper_out" || true)
  echo spliced >&7
  for _ in $(seq 50); do
    if [ "$(grep -c '^spliced' "$helper_out" || true)" -gt "$before" ]; then
      grep '^spliced' "$helper_out" | tail -1 | awk '{print $2}'
      return
    fi
    sleep 0.1
  done
  echo 0
}
pct() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f %%", 100 * a / b; else print "n/a" }'; }
per_gbit() { awk -v c="$1" -v g="$2" 'BEGIN { if (g > 0) printf "%.3f", c / g; else print "n/a" }'; }
times() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && b != "n/a") printf "%.2fx", a / b; else print "n/a" }'; }

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
failed=0
declare -A veth
for mtu in $mtus; do
  ip -n "$C" link set "$VC" mtu "$mtu"
  ip -n "$S" link set "$VS" mtu "$mtu"
  for d in $dirs; do
    for n in 1 4; do veth[$d.$n]=$(run $n "$d"); done
  done
  start_tun "$mtu"
  for d in $dirs; do
    for n in 1 4; do
      cpu0=$(cpu_seconds "$hpid")
      sp0=$(spliced_bytes)
      thread_ticks "$hpid" >"$work/ticks0"
      read -r tm tc tg <<<"$(run $n "$d")"
      thread_ticks "$hpid" >"$work/ticks1"
      sp1=$(spliced_bytes)
      cpu1=$(cpu_seconds "$hpid")
      read -r vm vc vg <<<"${veth[$d.$n]}"
      tc=$(awk -v a="$tc" -v b="$cpu0" -v c="$cpu1" 'BEGIN {print a + c - b}')
      goal=50
      [ $n = 4 ] && goal=70
      vpg=$(per_gbit "$vc" "$vg") tpg=$(per_gbit "$tc" "$tg")
      if awk -v t="$tm" -v v="$vm" 'BEGIN {exit !(t <= 0 || v <= 0)}'; then
        echo "MTU $mtu $d $n stream(s): a side carried nothing (veth $vm, tun $tm Mbit/s)" >&2
        failed=1
      fi
      printf 'MTU %-4s %-4s %d stream(s): veth %8.0f Mbit/s  tun %8.0f Mbit/s  %5s of veth (goal %d %%)\n' \
        "$mtu" "$d" "$n" "$vm" "$tm" "$(pct "$tm" "$vm")" "$goal"
      printf '%30s CPU s/Gbit: veth %s  tun %s  ratio %s (goal <= 2x)\n' "" "$vpg" "$tpg" \
        "$(times "$tpg" "$vpg")"
      printf '%30s spliced: %s of the %s carried\n' "" \
        "$(awk -v b="$sp0" -v c="$sp1" 'BEGIN {printf "%.0f MB", (c - b) / 1e6}')" \
        "$(awk -v g="$tg" 'BEGIN {printf "%.0f MB", g * 1e9 / 8 / 1e6}')"
      printf '%30s threads: %s\n' "" "$(spread "$work/ticks0" "$work/ticks1")"
    done
  done
  stop_tun
done

# RSS with 1,000 idle connections through the device, against Debian's v2ray carrying the
# same load: it has no TUN inbound, so its dokodemo-door takes the same connections from an
# iptables REDIRECT in the client namespace and dials out with a freedom outbound (its own
# sockets carry a mark the rule skips). python3 holds both ends.
# Goal: our RSS with the connections <= 0.5x v2ray's.
idle_rss() {  # <pid>: RSS before, and while 1,000 connections are held
  local before after cpid
  before=$(rss_mb "$1")
  ip netns exec "$C" python3 -c '
import socket, time
held = [socket.create_connection(("198.51.100.10", 7000), timeout=10) for _ in range(1000)]
print("connected", flush=True)
time.sleep(5)
' >"$work/idle.out" 2>&1 &
  cpid=$!
  for _ in $(seq 300); do
    grep -q connected "$work/idle.out" && break
    sleep 0.1
  done
  grep -q connected "$work/idle.out" || { echo "idle connections failed: $(tail -1 "$work/idle.out")" >&2; failed=1; }
  sleep 1
  after=$(rss_mb "$1")
  wait "$cpid" || true
  echo "$before $after"
}

if [ "${TUN_BENCH_RSS:-1}" = 1 ] && command -v python3 >/dev/null; then
  ip netns exec "$S" python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.51.100.10", 7000)); s.listen(4096); held = []
s.settimeout(120)
try:
    while True: held.append(s.accept()[0])
except Exception: pass
' &
  idlepid=$!
  sleep 0.5
  start_tun 1500
  read -r ours0 ours1 <<<"$(idle_rss "$hpid")"
  stop_tun
  echo "RSS ours:  $ours0 MB idle, $ours1 MB with 1,000 connections"
  if command -v v2ray >/dev/null && command -v iptables >/dev/null; then
    cat >"$work/v2ray.json" <<'EOF2'
{"log":{"loglevel":"warning"},
 "inbounds":[{"port":12345,"listen":"0.0.0.0","protocol":"dokodemo-door","settings":{"network":"tcp","followRedirect":true}}],
 "outbounds":[{"protocol":"freedom","streamSettings":{"sockopt":{"mark":255}}}]}
EOF2
    ip netns exec "$C" iptables -t nat -A OUTPUT -p tcp -d 198.51.100.10 --dport 7000 \
      -m mark ! --mark 255 -j REDIRECT --to-ports 12345
    ip netns exec "$C" v2ray -config "$work/v2ray.json" >"$work/v2ray.log" 2>&1 &
    vpid=$!
    hpid=$vpid  # killed by cleanup
    for _ in $(seq 100); do
      ip netns exec "$C" ss -ltn 2>/dev/null | grep -q ':12345 ' && break
      sleep 0.1
    done
    read -r v0 v1 <<<"$(idle_rss "$vpid")"
    kill "$vpid" 2>/dev/null || true
    wait "$vpid" 2>/dev/null || true
    hpid=""
    echo "RSS v2ray: $v0 MB idle, $v1 MB with 1,000 connections"
    awk -v a="$ours1" -v b="$v1" 'BEGIN { if (b > 0) printf "RSS with 1,000 connections: ours %.2fx v2ray'"'"'s (goal <= 0.5x)\n", a / b }'
  else
    echo "RSS v2ray: skipped (v2ray or iptables missing)"
  fi
fi
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $failed
