#!/usr/bin/env bash
# End to end: the engine's own name lookups with the real resolver, in the namespace world.
# The client's network has a DNS server of the test's own (dns1, 192.0.2.53), the public
# resolvers the engine adds are unreachable (the server namespace forwards nothing, so they
# never answer), and a second network's server (dns2, 192.0.2.54) is what resolv.conf moves
# to. A VPN server given by host name must carry every page while the tunnel is up; after a
# disconnect and a move to the second network, the engine's lookups go to dns2.
# Usage: resolver_e2e.sh ORVD_BINARY
set -u
ORVD=$1
here=$(cd "$(dirname "$0")" && pwd)
WORLD_ID=${WORLD_ID:-r$$}
WORLD_ALLOW="sub.test"
source "$here/world/world.sh"
source "$here/world/checks.sh"
DNS1=192.0.2.53
DNS2=192.0.2.54
checks_up "$ORVD"

dnsd_up() {  # ADDRESS LOG
  ip -n "$NS_S" addr add "$1/24" dev "vs$WORLD_ID"
  ip netns exec "$NS_S" python3 -u "$here/world/dnsd.py" "$1" 300 \
    "vpn.test=$VPN_ADDR" "sub.test=$VPN_ADDR" >"$2" 2>&1 &
  WORLD_PIDS+=($!)
  LAST_DNSD=$!
  wait_for 20 ip netns exec "$NS_C" python3 -c "
import socket,struct
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(0.5)
s.sendto(struct.pack('!HHHHHH',7,0x100,1,0,0,0)+b'\x05probe\x04test\x00\x00\x01\x00\x01',('$1',53))
s.recv(512)"
}
queries() { local n; n=$(grep -c -- " $2 " "$1" 2>/dev/null); echo "${n:-0}"; }
dnsd_up "$DNS1" "$WORLD_DIR/dns1.log" || { echo "FAIL: dns1 did not come up"; exit 1; }
DNS1_PID=$LAST_DNSD
dnsd_up "$DNS2" "$WORLD_DIR/dns2.log" || { echo "FAIL: dns2 did not come up"; exit 1; }
printf 'nameserver %s\n' "$DNS1" >"/etc/netns/$NS_C/resolv.conf"

# The VPN server by host name only; the subscription itself by address.
cat >"$WORLD_DIR/sub/named.json" <<JSON
[{"remarks":"Named SOCKS","outbounds":[{"protocol":"socks","tag":"proxy",
  "settings":{"servers":[{"address":"vpn.test","port":1080}]}}]}]
JSON

check "settings are accepted" orvd_call setSettings '{"settings":{"version":1,"routing":{"bypassLan":false}}}'
check "connect to a server given by name" orvd_call connect \
  "{\"subscriptionUrl\":\"http://$VPN_ADDR:8080/named.json\",\"index\":0}"
check "connected" wait_events '"state":"connected"' 1 30
# Every flow reaches the server by its name; the resolvers that never answer cost at most one
# short wait, and the answer is kept for its time to live.
page_ok() { test "$(fetch)" = "hello through the tunnel"; }
check "a first page comes through" wait_for 10 page_ok
asked=$(queries "$WORLD_DIR/dns1.log" vpn.test)
ok_pages=0
for i in 1 2 3 4 5 6; do page_ok && ok_pages=$((ok_pages + 1)); done
check "six of six further pages come through (got $ok_pages)" test "$ok_pages" -eq 6
check "the name was not asked again for every page" \
  test "$(queries "$WORLD_DIR/dns1.log" vpn.test)" -le $((asked + 2))

check "disconnect" orvd_call disconnect
check "disconnected" wait_for 15 bash -c "! ip -n $NS_C link show orvantide0"
check "system DNS back" grep -q "nameserver $DNS1" "/etc/netns/$NS_C/resolv.conf"

# The machine moves to a network whose resolver is dns2; dns1 is gone with the old network.
kill "$DNS1_PID" 2>/dev/null
ip -n "$NS_S" addr del "$DNS1/24" dev "vs$WORLD_ID"
printf 'nameserver %s\n' "$DNS2" >"/etc/netns/$NS_C/resolv.conf"
con_before=$(events_count '"state":"connected"')
start=$SECONDS
check "connect with a subscription host name" orvd_call connect \
  "{\"subscriptionUrl\":\"http://sub.test:8080/named.json\",\"index\":0}"
check "connected through the new network's resolver" \
  wait_events '"state":"connected"' $((con_before + 1)) 30
check "the subscription came within a few seconds ($((SECONDS - start)) s)" \
  test $((SECONDS - start)) -le 10
check "the new network's resolver was asked for the subscription host" \
  test "$(queries "$WORLD_DIR/dns2.log" sub.test)" -ge 1
check "a page comes through" wait_for 10 page_ok
check "disconnect at the end" orvd_call disconnect

checks_done
