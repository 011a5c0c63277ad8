#!/usr/bin/env bash
# End to end: the server list and latency probes, the automatic pick, the health checker's
# repair of a dead server, switches and settings changes on a running tunnel, and the
# network-change path, with the real orvd in the namespace world (two VPN servers, one dead
# entry, an HTTPS probe endpoint with the test CA). Usage: supervision_e2e.sh ORVD_BINARY
set -u
ORVD=$1
here=$(cd "$(dirname "$0")" && pwd)
WORLD_ID=${WORLD_ID:-l$$}
source "$here/world/world.sh"
source "$here/world/checks.sh"
checks_up "$ORVD"
# json EXPR: evaluates a Python expression over the reply's "result" (r) read from stdin.
json() { python3 -c "import json,sys; r=json.load(sys.stdin)['result']; print($1)"; }
page_loads() { test "$(fetch)" = "hello through the tunnel"; }
page_loads_within() {  # SECONDS
  local end=$((SECONDS + $1))
  until page_loads; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.5
  done
}
ifindex() { ip -n "$NS_C" -o link show orvantide0 2>/dev/null | cut -d: -f1; }
routes() { ip -n "$NS_C" route show table all dev orvantide0 2>/dev/null | sort; }
orvd_state_is() { orvd_call getStatus | json 'r["state"]' | grep -qx "$1"; }
export -f orvd_state_is orvd_call json
export NS_C ENGINE_SOCK ORVD
active_index() { orvd_call getStatus | json 'r["activeIndex"]'; }
settings_doc() {  # MTU BLOCKLIST-JSON
  echo "{\"settings\":{\"version\":1,\"routing\":{\"bypassLan\":false,\"blockList\":$2},\"advanced\":{\"mtu\":$1}}}"
}

THREE="http://$VPN_ADDR:8080/three.json"
check "settings are accepted" orvd_call setSettings "$(settings_doc 1500 '[]')"

# The list: three servers in order, none of them a stub.
list=$(orvd_call listServers "{\"subscriptionUrl\":\"$THREE\"}")
check "listServers names the three servers" \
  test "$(echo "$list" | json '",".join(s["name"] + ":" + s["protocol"] + ":" + str(s["stub"]) for s in r["servers"])')" \
  = "Alpha:socks:False,Beta:socks:False,Dead:socks:False"
check "listServers refuses a host outside the allowlist" \
  bash -c "! ip netns exec $NS_C env ORVD_SOCKET=$ENGINE_SOCK $ORVD call listServers '{\"subscriptionUrl\":\"http://198.51.100.7/x\"}' | grep -q result"

# Latencies through the probe core: a "ping" event per server, the dead one as a timeout.
ping=$(orvd_call pingServers "{\"subscriptionUrl\":\"$THREE\"}")
check "pingServers: two probes and a timeout" \
  test "$(echo "$ping" | json '",".join(x["kind"] for x in r["results"])')" = "probe,probe,timeout"
check "pingServers: the dead one at -1, the others positive" \
  test "$(echo "$ping" | json 'r["results"][2]["latencyMs"] == -1 and all(x["latencyMs"] > 0 for x in r["results"][:2])')" = True
check "a ping event per server" wait_events '"event":"ping"' 3 5
check "the dead server's event is a timeout" \
  grep -q '"data":{"index":2,"kind":"timeout","latencyMs":-1}' "$WORLD_DIR/events.txt"
check "the probe endpoint saw the probes" grep -q "HEAD /generate_204" "$WORLD_DIR/probe.log"

# The probe core cannot start without file descriptors for its inbounds: TCP connects stand in.
pid=$ENGINE_PID  # ip netns exec and env exec into orvd
fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
cat >"$WORLD_DIR/sub/many.json" <<JSON
[$(for i in $(seq 1 200); do printf '{"remarks":"M%d","outbounds":[{"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"%s","port":1080}]}}]},' "$i" "$VPN_ADDR"; done)
 {"remarks":"Dead","outbounds":[{"protocol":"socks","tag":"proxy","settings":{"servers":[{"address":"$VPN_ADDR","port":1999}]}}]}]
JSON
soft=$(prlimit --pid "$pid" --nofile --noheadings --output SOFT)
prlimit --pid "$pid" --nofile=$((fds + 25)):
approx=$(orvd_call pingServers "{\"subscriptionUrl\":\"http://$VPN_ADDR:8080/many.json\"}")
prlimit --pid "$pid" --nofile="${soft// /}":
check "without the probe core the latencies are approximate" \
  test "$(echo "$approx" | json 'all(x["kind"] == "approx" for x in r["results"][:200]) and r["results"][200]["kind"] == "timeout"')" = True
check "the fallback was logged" grep -q "probe: the temporary core did not start, falling back to TCP connect" "$ENGINE_DATA/logs/orvd.log"
check "approx events" wait_events '"kind":"approx"' 200 10

# Connect with index -1: the fastest live server, never the dead one.
check "connect to the fastest" orvd_call connect "{\"subscriptionUrl\":\"$THREE\",\"index\":-1}"
check "connected" wait_events '"state":"connected"' 1 30
first=$(active_index)
check "the pick is a live server" test "$first" = 0 -o "$first" = 1
check "the pick was logged" grep -q "auto-pick: server $first" "$ENGINE_DATA/logs/orvd.log"
check "a page comes through" page_loads_within 10

# A switch while up replaces the proxy core alone: the same device, the same routes.
dev=$(ifindex)
rts=$(routes)
other=$((1 - first))
soft=$(events_count '"event":"soft-restart"')
check "switch to the other server" orvd_call connect "{\"subscriptionUrl\":\"$THREE\",\"index\":$other}"
check "soft restart for the user's switch" wait_events '"detail":"user-switch"' 1 20
check "the switch lands on the other server" test "$(active_index)" = "$other"
check "same device after the switch" test "$(ifindex)" = "$dev"
check "same routes after the switch" test "$(routes)" = "$rts"
check "a page comes through after the switch" page_loads_within 10
check "the same server again changes nothing" orvd_call connect "{\"subscriptionUrl\":\"$THREE\",\"index\":$other}"
check "nothing to do was logged" wait_for 10 grep -q "hot switch: the same server, nothing to do" "$ENGINE_DATA/logs/orvd.log"

# Settings: "core" keeps the device, "tun" rebuilds it.
check "a core-level change" orvd_call setSettings "$(settings_doc 1500 '["blocked.invalid"]')"
check "settings-applied core" wait_events '"detail":"core","event":"settings-applied"' 1 20
check "core level keeps the device" test "$(ifindex)" = "$dev"
check "a page after the core-level change" page_loads_within 10
check "a tun-level change" orvd_call setSettings "$(settings_doc 1400 '["blocked.invalid"]')"
check "settings-applied tun" wait_events '"detail":"tun","event":"settings-applied"' 1 30
check "tun level rebuilds the device" test -n "$(ifindex)" -a "$(ifindex)" != "$dev"
check "the new MTU is on the device" bash -c "ip -n $NS_C link show orvantide0 | grep -q 'mtu 1400'"
check "a page after the tun-level change" page_loads_within 10
check "the server is kept" test "$(active_index)" = "$other"

# A connect with index -1 while up: the engine's own pick, no longer pinned.
check "connect with -1 while up" orvd_call connect "{\"subscriptionUrl\":\"$THREE\",\"index\":-1}"
check "the running tunnel picked again" \
  wait_for 15 bash -c "[ \$(grep -c 'auto-pick: server' '$ENGINE_DATA/logs/orvd.log') -ge 2 ]"
check "connected after the pick" wait_for 15 bash -c "orvd_state_is connected"
check "a page after the pick" page_loads_within 10

# The server in use dies. The link goes down and up: the network-change path soft-restarts
# the proxy core and asks the checker for a probe; the probes fail, the checker restarts the
# core, then switches to the live server, and pages load again without a request.
inuse=$(active_index)
if [ "$inuse" = 0 ]; then kill "$VPN1_PID"; else kill "$VPN2_PID"; fi
check "the page fails with the server dead" bash -c "! ip netns exec $NS_C curl -s --max-time 3 http://$WEB_ADDR/ >/dev/null"
ip -n "$NS_C" link set "vc$WORLD_ID" down
sleep 3
ip -n "$NS_C" link set "vc$WORLD_ID" up
ip -n "$NS_C" route replace default via "$VPN_ADDR"
check "network notice" wait_events '"event":"network"' 1 20
check "the network change was logged" wait_for 5 grep -q "network: network-restored" "$ENGINE_DATA/logs/orvd.log"
check "soft restart for the network change" wait_events '"detail":"network-restored","event":"soft-restart"' 1 20
check "the first failed probe" wait_events '"detail":"trigger x1","event":"probe-failed"' 1 40
check "soft restart from the checker" wait_events '"detail":"health:trigger","event":"soft-restart"' 1 20
check "the second failed probe" wait_events '"detail":"trigger x2","event":"probe-failed"' 1 40
check "a server-switch notice" wait_events '"event":"server-switch"' 1 20
# The switch goes round the list in order, so it may pass the dead entry first.
live=$((1 - inuse))
check "switched to the live server" wait_for 60 bash -c "[ \"\$(orvd_call getStatus | json 'r[\"activeIndex\"]')\" = $live ]"
check "a page comes through again" page_loads_within 30
check "the checker saw the recovery" wait_events '"event":"recovered"' 1 40

# Another subscription that cannot be reached keeps the running tunnel.
dev=$(ifindex)
check "switch to an unreachable subscription" orvd_call connect "{\"subscriptionUrl\":\"http://$VPN_ADDR:8099/none.json\",\"index\":0}"
check "action-failed" wait_events '"event":"action-failed"' 1 90
check "the tunnel stayed" test "$(ifindex)" = "$dev"
check "a page still comes through" page_loads_within 10

check "disconnect" orvd_call disconnect
check "device gone" wait_for 15 bash -c "! ip -n $NS_C link show orvantide0"

checks_done
