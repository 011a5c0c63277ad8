#!/usr/bin/env bash
# End to end: the real orvd in a client namespace brings a tunnel up through a real VPN server
# (Debian's v2ray) in a server namespace, and back down. Usage: tunnel_e2e.sh ORVD_BINARY
set -u
ORVD=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/world/world.sh"
source "$here/world/checks.sh"
checks_up "$ORVD"
resolv() { cat "/etc/netns/$NS_C/resolv.conf"; }
has_device() { ip -n "$NS_C" link show orvantide0 >/dev/null 2>&1; }
routes_of_device() { ip -n "$NS_C" route show dev orvantide0 2>/dev/null | wc -l; }

SUB="http://$VPN_ADDR:8080/list.json"
before_resolv=$(resolv)
before_routes=$(ip -n "$NS_C" route show | sort)

# The world lives in documentation ranges, which count as private: route them through the
# tunnel like the rest.
check "settings are accepted" orvd_call setSettings '{"settings":{"version":1,"routing":{"bypassLan":false}}}'
check "connect is accepted" orvd_call connect "{\"subscriptionUrl\":\"$SUB\",\"index\":0}"
check "connecting then connected" wait_events '"state":"connected"' 1 30
check "device is up" has_device
check "a page comes through the tunnel" test "$(fetch)" = "hello through the tunnel"
# The destination sees the VPN server, not the client, as its peer.
check "the server's log shows the VPN server as the client" \
  bash -c "grep -q '^$WEB_GW ' '$WORLD_DIR/web.log' && ! grep -q '^$CLIENT_ADDR' '$WORLD_DIR/web.log'"
check "system DNS points at the tunnel" bash -c "! grep -q 'nameserver $VPN_ADDR' /etc/netns/$NS_C/resolv.conf"
check "stats arrive" wait_events '"event":"stats"' 1 5

check "pause" orvd_call pause
check "paused" wait_events '"state":"paused"' 1 10
check "device gone while paused" wait_for 10 bash -c "! ip -n $NS_C link show orvantide0"
check "resume" orvd_call resume
check "connected again" wait_events '"state":"connected"' 2 30
check "a page comes through again" test "$(fetch)" = "hello through the tunnel"

check "disconnect" orvd_call disconnect
check "two disconnected events" wait_events '"state":"disconnected"' 2 15
check "device gone" wait_for 10 bash -c "! ip -n $NS_C link show orvantide0"
check "system DNS back" test "$(resolv)" = "$before_resolv"
check "routes back" test "$(ip -n "$NS_C" route show | sort)" = "$before_routes"
check "no page without the tunnel" bash -c "! ip netns exec $NS_C curl -s --max-time 2 http://$WEB_ADDR/ >/dev/null"

# The same through VLESS over TLS (server 2 of the list), the certificate checked against
# the world's CA.
con_before=$(events_count '"state":"connected"')
check "connect to the VLESS over TLS server" orvd_call connect "{\"subscriptionUrl\":\"$SUB\",\"index\":2}"
check "connected through VLESS" wait_events '"state":"connected"' $((con_before + 1)) 30
check "a page comes through VLESS over TLS" test "$(fetch)" = "hello through the tunnel"
# The core's resolver set to DNS over HTTPS: a name looked up in the client namespace is
# answered by the world's unbound, which sees the VPN server ask.
if command -v unbound >/dev/null 2>&1; then
  check "DNS over HTTPS is set" orvd_call setSettings \
    "{\"settings\":{\"version\":1,\"routing\":{\"bypassLan\":false},\"dns\":{\"mode\":\"custom\",\"servers\":[\"https://$DOH_ADDR/dns-query\"]}}}"
  lookup_ok() {
    [ "$(ip netns exec "$NS_C" python3 -c "import socket; print(socket.gethostbyname('doh.example.test'))" 2>/dev/null)" = "$WEB_ADDR" ]
  }
  check "a name resolves by DNS over HTTPS through the tunnel" wait_for 20 lookup_ok
  check "the resolver was asked by the VPN server" grep -q "$WEB_GW doh.example.test" "$WORLD_DIR/unbound.log"
else
  echo "skip: unbound is not installed (scripts/install-deps)"
fi
check "disconnect from VLESS" orvd_call disconnect
check "disconnected from VLESS" wait_for 15 bash -c "! ip -n $NS_C link show orvantide0"

# A subscription that answers 404 is final: error, then disconnected, and no wish is kept.
dis_before=$(events_count '"state":"disconnected"')
check "connect to a missing subscription" orvd_call connect "{\"subscriptionUrl\":\"http://$VPN_ADDR:8080/missing.json\"}"
check "error, then disconnected" wait_events '"state":"disconnected"' $((dis_before + 1)) 60
check "the wish is dropped" bash -c "grep -q '\"wanted\":false' '$ENGINE_DATA/state.json'"

# A network failure: with the link down the download fails for a network reason, the engine
# shows "error" and tries again about 5 s after the link is back.
ip -n "$NS_C" link set "vc$WORLD_ID" down
err_before=$(events_count '"state":"error"')
con_before=$(events_count '"state":"connected"')
check "connect without a network" orvd_call connect "{\"subscriptionUrl\":\"$SUB?fresh=1\",\"index\":1}"
check "error for the network failure" wait_events '"state":"error"' $((err_before + 1)) 60
check "the wish is kept while waiting" bash -c "grep -q '\"wanted\":true' '$ENGINE_DATA/state.json'"
ip -n "$NS_C" link set "vc$WORLD_ID" up
ip -n "$NS_C" route replace default via "$VPN_ADDR"
check "connected again after the link came back" wait_events '"state":"connected"' $((con_before + 1)) 60
check "the retry was logged" grep -q "retrying the connection after a network failure" "$ENGINE_DATA/logs/orvd.log"
check "disconnect at the end" orvd_call disconnect

checks_done
