#!/usr/bin/env bash
# End to end: requests sent together take effect in the order they were sent, and the saved
# wish names the tunnel that runs, with the real orvd in the namespace world.
# Usage: control_e2e.sh ORVD_BINARY
set -u
ORVD=$1
here=$(cd "$(dirname "$0")" && pwd)
WORLD_ID=${WORLD_ID:-k$$}
source "$here/world/world.sh"
source "$here/world/checks.sh"
checks_up "$ORVD"
SUB="http://$VPN_ADDR:8080/list.json"

PY=$(command -v /usr/bin/python3 || command -v python3)
cat >"$WORLD_DIR/ctl.py" <<'PY'
# pipeline SOCK LINE...: one write of every line on one connection; waits for every reply.
# settle SOCK: asks getStatus until the state holds, and not a passing one, for two seconds;
# prints "state activeIndex".
import json, socket, sys, time
def conn(path):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    s.connect(path)
    return s
def replies(s, want):
    buf, got = b"", []
    while len(got) < want:
        d = s.recv(65536)
        if not d:
            sys.exit(1)
        buf += d
        *done, buf = buf.split(b"\n")
        got += [o for o in (json.loads(l) for l in done if l.strip()) if "id" in o]
    return got
cmd, path = sys.argv[1], sys.argv[2]
s = conn(path)
if cmd == "pipeline":
    lines = sys.argv[3:]
    s.sendall(("\n".join(lines) + "\n").encode())
    replies(s, len(lines))
    sys.exit(0)
last, since, end = None, time.time(), time.time() + 60
while time.time() < end:
    s.sendall(b'{"id":0,"method":"getStatus"}\n')
    r = replies(s, 1)[0]["result"]
    now = (r["state"], r["activeIndex"])
    if now != last:
        last, since = now, time.time()
    elif now[0] not in ("connecting", "reconnecting") and time.time() - since >= 2:
        print(now[0], now[1])
        sys.exit(0)
    time.sleep(0.2)
print("unsettled", last)
sys.exit(1)
PY
pipeline() { "$PY" "$WORLD_DIR/ctl.py" pipeline "$ENGINE_SOCK" "$@"; }
connect_req() {  # ID URL INDEX [MODE]
  echo "{\"id\":$1,\"method\":\"connect\",\"params\":{\"subscriptionUrl\":\"$2\",\"index\":$3,\"mode\":\"${4:-main}\"}}"
}
simple_req() { echo "{\"id\":$1,\"method\":\"$2\"}"; }
saved() { "$PY" -c "import json; d=json.load(open('$ENGINE_DATA/state.json')); print(' '.join(str(d.get(k)) for k in '$*'.split()))"; }
has_device() { ip -n "$NS_C" link show orvantide0 >/dev/null 2>&1; }
# ends STATE WANTED [INDEX]: the final state, the saved wish and the device agree with it.
ends() {
  local now d=no
  now=$("$PY" "$WORLD_DIR/ctl.py" settle "$ENGINE_SOCK") || { echo "  $now"; return 1; }
  has_device && d=yes
  echo "  state/index: $now; saved wanted/index: $(saved wanted index); device: $d"
  set -- "$@" ""
  [ "${now% *}" = "$1" ] && [ "$(saved wanted)" = "$2" ] || return 1
  if [ "$1" = connected ]; then
    [ $d = yes ] || return 1
    [ -z "$3" ] || { [ "${now#* }" = "$3" ] && [ "$(saved index)" = "$3" ]; }
  else
    wait_for 10 bash -c "! ip -n $NS_C link show orvantide0"
  fi
}

check "settings are accepted" orvd_call setSettings '{"settings":{"version":1,"routing":{"bypassLan":false}}}'

# Resume then disconnect in one write once ended connected: resume read the saved wish before
# it took its turn.
for round in 1 2 3; do
  check "connect ($round)" orvd_call connect "{\"subscriptionUrl\":\"$SUB\",\"index\":0}"
  check "connected ($round)" ends connected True 0
  check "pause ($round)" orvd_call pause
  check "paused ($round)" ends paused True
  check "resume, disconnect ($round)" pipeline "$(simple_req 1 resume)" "$(simple_req 2 disconnect)"
  check "resume, disconnect ends disconnected ($round)" ends disconnected False
done

# connect 0, disconnect, connect 1 once ended disconnected.
for round in 1 2 3; do
  check "connect 0, disconnect, connect 1 ($round)" pipeline "$(connect_req 1 "$SUB" 0)" \
    "$(simple_req 2 disconnect)" "$(connect_req 3 "$SUB" 1)"
  check "ends connected on server 1 ($round)" ends connected True 1
  check "disconnect ($round)" orvd_call disconnect
  check "disconnected ($round)" ends disconnected False
done

# 200 connect/disconnect pairs in one write, then on alternate rounds one connect more.
for round in 1 2 3 4; do
  lines=()
  for i in $(seq 1 200); do lines+=("$(connect_req $((2 * i)) "$SUB" 0)" "$(simple_req $((2 * i + 1)) disconnect)"); done
  if [ $((round % 2)) = 0 ]; then
    lines+=("$(connect_req 9999 "$SUB" 1)")
    check "200 pairs and a connect ($round)" pipeline "${lines[@]}"
    check "ends connected on server 1 ($round)" ends connected True 1
  else
    check "200 pairs ($round)" pipeline "${lines[@]}"
    check "ends disconnected ($round)" ends disconnected False
  fi
done
check "disconnect after the pairs" orvd_call disconnect
check "disconnected after the pairs" ends disconnected False

# The saved wish after a switch of a running tunnel names the tunnel that runs: it once named
# an unreachable subscription, or mode "backup" while "main" ran, and after a restart the
# wrong tunnel came back.
ifindex() { ip -n "$NS_C" -o link show orvantide0 2>/dev/null | cut -d: -f1; }
log_count() { grep -c -- "$1" "$ENGINE_DATA/logs/orvd.log"; }
check "connect for the switches" orvd_call connect "{\"subscriptionUrl\":\"$SUB\",\"index\":0}"
check "connected for the switches" ends connected True 0
dev=$(ifindex)
failed_before=$(events_count '"event":"action-failed"')
check "switch to an unreachable subscription" orvd_call connect \
  "{\"subscriptionUrl\":\"http://$VPN_ADDR:8099/none.json\",\"index\":1}"
check "action-failed" wait_events '"event":"action-failed"' $((failed_before + 1)) 90
check "the tunnel stayed" test "$(ifindex)" = "$dev"
check "the saved wish is still the running subscription and server" \
  test "$(saved sub index)" = "$SUB 0"
same_before=$(log_count "hot switch: the same server, nothing to do")
check "the same server in mode backup" orvd_call connect "{\"subscriptionUrl\":\"$SUB\",\"index\":0,\"mode\":\"backup\"}"
check "nothing to do" wait_for 20 bash -c "[ \$(grep -c 'hot switch: the same server, nothing to do' '$ENGINE_DATA/logs/orvd.log') -gt $same_before ]"
check "the saved mode is still main" test "$(saved subMode)" = main
check "server 1" orvd_call connect "{\"subscriptionUrl\":\"$SUB\",\"index\":1}"
check "runs and saves server 1" ends connected True 1
# An index past the end of the three-server list is the first server, as at a launch.
check "index 99" orvd_call connect "{\"subscriptionUrl\":\"$SUB\",\"index\":99}"
check "runs, reports and saves server 0" ends connected True 0
check "the same device throughout" test "$(ifindex)" = "$dev"
check "disconnect after the switches" orvd_call disconnect
check "disconnected after the switches" ends disconnected False

# A settings change that cannot be saved ("settings.json" replaced by a directory, as on a full
# or read-only disk) is refused and changes nothing that runs; an entry the core would refuse
# is refused before anything changes. Both once answered "applied" and then ran something else.
mtu() { ip -n "$NS_C" -o link show orvantide0 2>/dev/null | sed -n 's/.* mtu \([0-9]*\) .*/\1/p'; }
socks_port() {  # the proxy core's SOCKS inbound, the engine's only loopback listener
  ip netns exec "$NS_C" ss -Hltn | awk '$4 ~ /^127\.0\.0\.1:/ {sub(/.*:/, "", $4); print $4}' | sort -u
}
refused() {  # CODE TEXT METHOD PARAMS: the call fails with that code and a message holding TEXT
  local out
  out=$(orvd_call "$3" "$4") && return 1
  echo "$out"
  grep -qF "\"code\":\"$1\"" <<<"$out" && grep -qF -- "$2" <<<"$out"
}
check "connect for the settings" orvd_call connect "{\"subscriptionUrl\":\"$SUB\",\"index\":0}"
check "connected for the settings" ends connected True 0
check "the tunnel carries before the changes" test "$(fetch)" = "hello through the tunnel"
port=$(socks_port)
mtu_before=$(mtu)
echo "  SOCKS port: $port; MTU: $mtu_before"
applied=$(events_count '"event":"settings-applied"')
mv "$ENGINE_DATA/settings.json" "$WORLD_DIR/settings.kept"
mkdir "$ENGINE_DATA/settings.json"
check "an MTU change that cannot be saved is refused" refused failed "settings not saved" setSettings \
  '{"settings":{"version":1,"routing":{"bypassLan":false},"advanced":{"mtu":1400}}}'
check "connected after the refusal" ends connected True 0
check "the device keeps its MTU" test "$(mtu)" = "$mtu_before"
check "nothing was applied" test "$(events_count '"event":"settings-applied"')" = "$applied"
check "the tunnel carries after the refusal" test "$(fetch)" = "hello through the tunnel"
rmdir "$ENGINE_DATA/settings.json"
mv "$WORLD_DIR/settings.kept" "$ENGINE_DATA/settings.json"

restarts=$(log_count 'proxy core restart, attempt')
check "a direct list entry the core refuses is refused" refused bad_request 'regexp:(' setSettings \
  '{"settings":{"version":1,"routing":{"bypassLan":false,"profile":"custom","directList":["regexp:("]}}}'
check "no restart was tried for it" test "$(log_count 'proxy core restart, attempt')" = "$restarts"
check "connected after the refused entry" ends connected True 0
check "corrected settings" orvd_call setSettings '{"settings":{"version":1,"routing":{"bypassLan":false}}}'
check "connected after the correction" ends connected True
check "on the same SOCKS port" test "$(socks_port)" = "$port"
check "the tunnel carries after the correction" test "$(fetch)" = "hello through the tunnel"
check "disconnect after the settings" orvd_call disconnect
check "disconnected after the settings" ends disconnected False

checks_done
