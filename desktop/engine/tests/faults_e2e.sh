#!/usr/bin/env bash
# End to end: the real orvd on a bad disk and with input it must refuse. Its data directory is
# a small tmpfs made in a private mount namespace (the script starts itself again under
# `unshare -m`), so it can be filled without touching the host. Usage: faults_e2e.sh ORVD_BINARY
set -u
if [ -z "${ORV_FAULTS_NS:-}" ]; then
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "skip: no private mount namespace (needs root)"
    exit 0
  fi
  ORV_FAULTS_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
ORVD=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/world/world.sh"
source "$here/world/checks.sh"
mkdir -p "$ENGINE_DATA"
mount -t tmpfs -o size=48m,mode=0700 orvfaults "$ENGINE_DATA" || { echo "FAIL: no tmpfs"; exit 1; }
checks_up "$ORVD"
faults_cleanup() {
  local keep=${KEEP_WORLD:-}
  # The logs are read before the tmpfs goes, which is removed before the world's folder.
  KEEP_WORLD=1
  if [ "$failed" -gt 0 ] || [ -n "$keep" ]; then checks_cleanup; else world_down; fi
  umount -l "$ENGINE_DATA" 2>/dev/null
  [ -n "$keep" ] || rm -rf "$WORLD_DIR"
}
trap faults_cleanup EXIT
resolv() { cat "/etc/netns/$NS_C/resolv.conf"; }
mtu_of_device() { ip -n "$NS_C" link show orvantide0 2>/dev/null | sed -n 's/.* mtu \([0-9]*\).*/\1/p'; }
mtu_is() { [ "$(mtu_of_device)" = "$1" ]; }
device_gone() { ! ip -n "$NS_C" link show orvantide0 >/dev/null 2>&1; }
fill_disk() {
  dd if=/dev/zero of="$ENGINE_DATA/filler" bs=64k 2>/dev/null
  dd if=/dev/zero of="$ENGINE_DATA/filler2" bs=512 2>/dev/null
  ! (echo x >"$ENGINE_DATA/probe") 2>/dev/null
}
mend_disk() { rm -f "$ENGINE_DATA/filler" "$ENGINE_DATA/filler2" "$ENGINE_DATA/probe"; }
connected_count() { events_count '"state":"connected"'; }
connect_and_wait() {  # NAME PARAMS
  local before
  before=$(connected_count)
  orvd_call connect "$2" >/dev/null && wait_events '"state":"connected"' $((before + 1)) 30
}
disconnect_and_wait() { orvd_call disconnect >/dev/null && wait_for 15 device_gone; }

SUB="http://$VPN_ADDR:8080/list.json"
CONNECT="{\"subscriptionUrl\":\"$SUB\",\"index\":0}"
original=$(resolv)
check "settings are accepted" orvd_call setSettings '{"settings":{"version":1,"routing":{"bypassLan":false}}}'

# The system DNS comes back after a disconnect on a full data disk, and stays back.
check "connected" connect_and_wait first "$CONNECT"
check "system DNS points at the tunnel" bash -c "! grep -q 'nameserver $VPN_ADDR' /etc/netns/$NS_C/resolv.conf"
check "the data disk is full" fill_disk
check "disconnected on the full disk" disconnect_and_wait
check "system DNS back on the full disk" test "$(resolv)" = "$original"
# The record's removal freed a page: the disk is filled up again.
check "the data disk is still full" fill_disk
check "connected again on the full disk" connect_and_wait again "$CONNECT"
check "the DNS is left alone without room for its record" test "$(resolv)" = "$original"
check "disconnected again" disconnect_and_wait
check "system DNS still the original" test "$(resolv)" = "$original"
mend_disk
check "connected on the mended disk" connect_and_wait mended "$CONNECT"
check "system DNS points at the tunnel again" test "$(resolv)" != "$original"
check "disconnected on the mended disk" disconnect_and_wait
check "system DNS back for good" test "$(resolv)" = "$original"
check "the restore was logged" grep -q "dns: /etc/resolv.conf restored" "$ENGINE_DATA/logs/orvd.log"

# A settings change that cannot be saved changes nothing that runs, and says why.
check "connected for the settings" connect_and_wait settings "$CONNECT"
mtu_before=$(mtu_of_device)
check "the disk is full again" fill_disk
reply=$(orvd_call setSettings '{"settings":{"version":1,"routing":{"bypassLan":false},"advanced":{"mtu":1400}}}' 2>&1)
check "the unsaved change is refused with the reason" \
  bash -c "grep -q '\"code\":\"failed\"' <<<'$reply' && grep -q 'settings not saved: no space left on device' <<<'$reply'"
check "the device keeps its MTU" test "$(mtu_of_device)" = "$mtu_before"
check "getSettings reports what runs" bash -c "! ip netns exec $NS_C env ORVD_SOCKET=$ENGINE_SOCK $ORVD call getSettings | grep -q '\"mtu\":1400'"
check "no change was applied" test "$(events_count settings-applied)" = 0
mend_disk
check "disconnected before the reconnect" disconnect_and_wait
check "connected again with what ran" connect_and_wait reconnect "$CONNECT"
check "the reconnect runs what ran" test "$(mtu_of_device)" = "$mtu_before"
check "the change is saved once the disk has room" orvd_call setSettings '{"settings":{"version":1,"routing":{"bypassLan":false},"advanced":{"mtu":1400}}}'
check "and applied" wait_for 30 mtu_is 1400
check "disconnected at the end of the settings" disconnect_and_wait

# A list entry the core refuses is refused before anything changes; one already saved is left
# out, with one warning naming it.
check "connected for the lists" connect_and_wait lists "$CONNECT"
reconnecting_before=$(events_count '"state":"reconnecting"')
reply=$(orvd_call setSettings '{"settings":{"version":1,"routing":{"bypassLan":false,"profile":"custom","directList":["regexp:("]}}}' 2>&1)
check "the refused entry is a bad request naming it" \
  bash -c "grep -q '\"code\":\"bad_request\"' <<<'$reply' && grep -q 'directList entry' <<<'$reply'"
check "the tunnel was left alone" test "$(events_count '"state":"reconnecting"')" = "$reconnecting_before"
check "a page still comes through" test "$(fetch)" = "hello through the tunnel"
check "disconnected before the saved entry" disconnect_and_wait
printf '%s' '{"version":1,"routing":{"bypassLan":false,"profile":"custom","directList":["ext:geosite.dat:nosuchtag","198.51.100.0/24"]}}' >"$ENGINE_DATA/settings.json"
check "a saved refused entry still connects" connect_and_wait saved "$CONNECT"
check "a page comes through without the entry" test "$(fetch)" = "hello through the tunnel"
check "one warning names the entry" \
  test "$(grep -c 'directList entry "ext:geosite.dat:nosuchtag" left out' "$ENGINE_DATA/logs/orvd.log")" = 1
check "disconnected at the end of the lists" disconnect_and_wait

# A subscription URL whose scheme is written in capitals passes the allowlist and downloads.
check "an upper-case scheme connects" \
  connect_and_wait upper "{\"subscriptionUrl\":\"HTTP://$VPN_ADDR:8080/list.json\",\"index\":0}"
check "disconnected after the upper-case scheme" disconnect_and_wait

# Servers the core refuses: a switch to one keeps the running tunnel and the saved wish, the
# probes count it as unsupported, and a connect to it says what is wrong in words.
cat >"$WORLD_DIR/sub/refused.json" <<JSON
[{"remarks":"Good","outbounds":[{"protocol":"socks","tag":"proxy",
  "settings":{"servers":[{"address":"$VPN_ADDR","port":1080}]}}]},
 {"remarks":"Transport","transport":{"tcpSettings":{}},"outbounds":[{"protocol":"socks","tag":"proxy",
  "settings":{"servers":[{"address":"$VPN_ADDR","port":1081}]}}]},
 {"remarks":"Fake DNS","dns":{"servers":["fakedns"]},"outbounds":[{"protocol":"socks","tag":"proxy",
  "settings":{"servers":[{"address":"$VPN_ADDR","port":1081}]}}]}]
JSON
printf '%s' '{"version":1,"routing":{"bypassLan":false}}' >"$ENGINE_DATA/settings.json"
REFUSED="http://$VPN_ADDR:8080/refused.json"
check "connected to the good server" connect_and_wait refused "{\"subscriptionUrl\":\"$REFUSED\",\"index\":0}"
for idx in 1 2; do
  failed_before=$(events_count '"action-failed"')
  check "a switch to refused server $idx is accepted" orvd_call connect "{\"subscriptionUrl\":\"$REFUSED\",\"index\":$idx}"
  check "the switch to server $idx fails with action-failed" wait_events '"action-failed"' $((failed_before + 1)) 20
  check "the tunnel stays up after server $idx" test "$(fetch)" = "hello through the tunnel"
  check "the saved wish keeps server 0 after server $idx" grep -q '"index":0' "$ENGINE_DATA/state.json"
done
check "the section is named" grep -q 'раздел \\"transport\\"' "$WORLD_DIR/events.txt"
check "the DNS server is named" grep -q 'DNS-сервер \\"fakedns\\"' "$WORLD_DIR/events.txt"
check "no masked path reaches the user" bash -c "! grep -q '\*\*\*\[0\]' '$WORLD_DIR/events.txt'"
pings=$(orvd_call pingServers "{\"subscriptionUrl\":\"$REFUSED\"}")
check "the probes count the refused servers as unsupported" \
  bash -c "[ \$(grep -o '\"kind\":\"unsupported\"' <<<'$pings' | wc -l) = 2 ]"
check "disconnected from the good server" disconnect_and_wait
err_before=$(events_count '"state":"error"')
check "a connect to a refused server is accepted" orvd_call connect "{\"subscriptionUrl\":\"$REFUSED\",\"index\":1}"
check "and ends in error" wait_events '"state":"error"' $((err_before + 1)) 30
check "whose message names the section" bash -c "grep '\"state\":\"error\"' '$WORLD_DIR/events.txt' | tail -1 | grep -q 'раздел'"

checks_done
