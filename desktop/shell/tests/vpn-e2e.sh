#!/usr/bin/env bash
# End to end: the real program and the real orvd in the namespace world. In the client
# namespace, a private mount namespace gets a /run of its own (so orvd listens on its fixed
# socket path without touching the host's /run) and an /etc/hosts that sends the account
# host to the fake account service on loopback (HTTPS with the world's test CA). The service
# hands out the world's subscription link; the program runs under tests/xvfb-run.sh.
# Usage: vpn-e2e.sh ORVD_BINARY TEST_BINARY [SHOT_DIR]. Needs root.
# ORV_E2E_WORLD=reuse runs in a world that is already up (the demo's: WORLD_ID, WORLD_DIR and
# the addresses set, no engine of its own left running in it) and leaves it up;
# ORV_E2E_ONLY=connect runs only the connect scenario. The program gets its own Xvfb, except
# in a reused world with a DISPLAY, where it shows there.
set -u
ORVD=$1
TEST_BIN=$2
SHOTS=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
web=$(cd "$here/../../../web" && pwd)

if [ "${ORV_VPN_E2E_INNER:-}" = 1 ]; then
  # Inside the client namespace and a private mount namespace.
  set -e
  unset ORVD_SOCKET
  trap 'exit 1' INT TERM
  mount -t tmpfs -o mode=0755 tmpfs /run
  pki=$WORLD_DIR/pki
  cd "$WORLD_DIR"
  openssl req -newkey rsa:2048 -nodes -keyout acc.key -out acc.csr -subj "/CN=cabinet.orvantide.com" \
    >/dev/null 2>&1
  printf 'subjectAltName=DNS:cabinet.orvantide.com\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >acc.ext
  openssl x509 -req -in acc.csr -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -out acc.pem \
    -days 2 -extfile acc.ext >/dev/null 2>&1
  printf '127.0.0.1 localhost\n127.0.0.1 cabinet.orvantide.com\n::1 localhost\n' >hosts
  mount --bind hosts /etc/hosts
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done' EXIT
  SSL_CERT_FILE="$pki/ca.pem" ORVD_DATA_DIR="$ENGINE_DATA" "$ORVD" run >"$WORLD_DIR/orvd.out" 2>&1 &
  pids+=($!)
  # A fresh account service for each run: each run is a new computer to it.
  fake_up() {
    [ -n "${fake:-}" ] && { kill "$fake" 2>/dev/null; wait "$fake" 2>/dev/null || true; }
    node "$web/fake/server.mjs" --port 443 --tls-cert acc.pem --tls-key acc.key >fake.log 2>&1 &
    fake=$!
    pids+=($fake)
    for _ in $(seq 100); do
      grep -q '^listening' fake.log && return 0
      sleep 0.1
    done
    echo "FAIL: the fake account service did not start"
    cat fake.log
    return 1
  }
  fake_up
  for _ in $(seq 150); do
    [ -S /run/orvantide-vpn.sock ] && break
    sleep 0.1
  done
  [ -S /run/orvantide-vpn.sock ] || { echo "FAIL: orvd did not listen"; cat orvd.out; exit 1; }
  # A few tries: a service just restarted on a busy machine may not take the first one, and a
  # refusal must say so (set -e would end the run without a word).
  scenario() {
    for _ in 1 2 3 4 5; do
      curl -sf --max-time 5 --cacert "$pki/ca.pem" -X POST -H 'Content-Type: application/json' \
        -d "$1" https://cabinet.orvantide.com/__fake/scenario >/dev/null && return 0
      sleep 1
    done
    echo "FAIL: the fake account service did not take the scenario $1"
    tail -n 20 fake.log
    return 1
  }
  export ORV_TEST_CA_FILE=$pki/ca.pem
  export ORV_E2E_FETCH="curl -sf --max-time 30 --limit-rate 1500k -o /dev/null http://$WEB_ADDR/big.bin"
  export ORV_E2E_PAGE="curl -sf --max-time 10 http://$WEB_ADDR/ | grep -q 'hello through the tunnel'"
  # The engine asked over its socket (quicker than a start of the sanitizer-built binary).
  # "ORV_E2E_STATUS MODE [INDEX]": the engine is connected in that mode (on that server).
  export ORV_E2E_STATUS="python3 $WORLD_DIR/engine.py status"
  export ORV_E2E_DOWN="python3 $WORLD_DIR/engine.py status disconnected"
  # "ORV_E2E_SETTINGS": the engine keeps the page's routing change and the world's LAN setting.
  export ORV_E2E_SETTINGS="python3 $WORLD_DIR/engine.py settings"
  cat >"$WORLD_DIR/engine.py" <<'PY'
import json, socket, sys, time

def call(method):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect("/run/orvantide-vpn.sock")
        s.sendall(json.dumps({"id": "e2e", "method": method, "params": {}}).encode() + b"\n")
        buf = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("the engine closed the connection")
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                m = json.loads(line) if line.strip() else {}
                if m.get("id") == "e2e":  # event lines carry no id
                    return m.get("result", m)

def status(want, index):
    end = time.time() + 8
    last = None
    while time.time() < end:
        try:
            last = call("getStatus")
        except (OSError, ValueError) as e:
            last = e
        if isinstance(last, dict):
            if want == "disconnected" and last.get("state") == "disconnected":
                return 0
            if last.get("state") == "connected" and last.get("mode") == want and \
                    (index is None or last.get("activeIndex") == index):
                return 0
        time.sleep(0.3)
    print("engine status:", last, file=sys.stderr)
    return 1

def settings():
    r = call("getSettings")["settings"]["routing"]
    if r.get("quic") != "off" or r.get("bypassLan") is not False:
        print("engine routing settings:", r, file=sys.stderr)
        return 1
    return 0

if sys.argv[1] == "status":
    sys.exit(status(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None))
sys.exit(settings())
PY
  # "ORV_E2E_VIA PORT": a download through the tunnel arrives over the engine's connection to
  # the VPN server's PORT, and over no other server's.
  export ORV_E2E_VIA="python3 $WORLD_DIR/via.py $VPN_ADDR http://$WEB_ADDR/mid.bin"
  cat >"$WORLD_DIR/via.py" <<'PY'
import re, subprocess, sys, time
server, url, want = sys.argv[1], sys.argv[2], sys.argv[3]
def received():
    out = subprocess.run(["ss", "-Htin", "state", "established", "dst", server],
                         capture_output=True, text=True, timeout=5).stdout
    got, key = {}, None
    for line in out.splitlines():
        m = re.search(r"\S+:(\d+)\s+\S+:(\d+)\s*$", line)
        if m and not line[:1].isspace():
            key = (m.group(1), m.group(2))
            got[key] = 0
        elif key:
            b = re.search(r"bytes_received:(\d+)", line)
            got[key] = int(b.group(1)) if b else 0
    return got
start = received()
grown = {}
dl = subprocess.Popen(["curl", "-sf", "--max-time", "20", "--limit-rate", "1500k", "-o", "/dev/null", url])
while dl.poll() is None:
    for (local, port), n in received().items():
        grown[(local, port)] = max(grown.get((local, port), 0), n - start.get((local, port), 0))
    time.sleep(0.1)
by_port = {}
for (_, port), n in grown.items():
    by_port[port] = by_port.get(port, 0) + n
ok = dl.returncode == 0 and by_port.get(want, 0) > 2000000 and \
    all(n < 500000 for port, n in by_port.items() if port != want)
if not ok:
    print("download exit", dl.returncode, "bytes by server port:", by_port, file=sys.stderr)
sys.exit(0 if ok else 1)
PY
  # No LAN bypass: the world's addresses are private ones to the core's rules.
  "$ORVD" call setSettings '{"settings":{"version":1,"routing":{"bypassLan":false}}}' >/dev/null
  rc=0
  scenario "{\"subscriptionUrl\":\"http://$VPN_ADDR:8080/list.json\",\"backupUrl\":\"http://$VPN_ADDR:8080/three.json\"}"
  run_x() {
    if [ -n "${ORV_E2E_DISPLAY:-}" ]; then
      DISPLAY=$ORV_E2E_DISPLAY dbus-run-session -- "$@"
    else
      "$here/xvfb-run.sh" "$@"
    fi
  }
  ORV_SHOT=${SHOTS:+$SHOTS/vpn_e2e_connected.png} ORV_SHOT_SETTINGS=${SHOTS:+$SHOTS/vpn_e2e_settings.png} \
    ORV_SHOT_FAIL=${SHOTS:+$SHOTS/vpn_e2e_failed.png} \
    run_x "$TEST_BIN" --gtest_filter='*ConnectsCarriesTraffic*' || rc=1
  [ "${ORV_E2E_ONLY:-}" = connect ] && exit $rc
  # The own subscription is out of reach: the account service fails its subscription calls.
  fake_up
  scenario "{\"backupUrl\":\"http://$VPN_ADDR:8080/three.json\",\"failing\":[\"/cabinet/subscription\",\"/cabinet/subscription/connection-link\"]}"
  ORV_SHOT_BACKUP=${SHOTS:+$SHOTS/vpn_e2e_backup.png} ORV_SHOT_FAIL=${SHOTS:+$SHOTS/vpn_e2e_backup_failed.png} \
    "$here/xvfb-run.sh" "$TEST_BIN" --gtest_filter='*Backup*' || rc=1
  # The account's link names a list the subscription server does not have yet: the page
  # explains the failed list; once the list is there, its retry brings the servers.
  fake_up
  rm -f "$WORLD_DIR/sub/later.json"
  scenario "{\"subscriptionUrl\":\"http://$VPN_ADDR:8080/later.json\"}"
  ORV_E2E_LIST_BACK="cp $WORLD_DIR/sub/list.json $WORLD_DIR/sub/later.json" \
    ORV_SHOT_LIST=${SHOTS:+$SHOTS/vpn_e2e_list_failed.png} ORV_SHOT_FAIL=${SHOTS:+$SHOTS/vpn_e2e_list_failed_fail.png} \
    "$here/xvfb-run.sh" "$TEST_BIN" --gtest_filter='*FailedList*' || rc=1
  exit $rc
fi

WORLD_ID=${WORLD_ID:-d$$}
source "$here/../../engine/tests/world/world.sh"
reuse=0
[ "${ORV_E2E_WORLD:-}" = reuse ] && reuse=1
cleanup() {
  local rc=$?
  # Whatever the run left in the client namespace (a killed run leaves its children).
  ip netns pids "$NS_C" 2>/dev/null | xargs -r kill 2>/dev/null
  sleep 0.5
  ip netns pids "$NS_C" 2>/dev/null | xargs -r kill -9 2>/dev/null
  [ $reuse = 1 ] || world_down
  if [ "$rc" -ne 0 ]; then
    echo "--- orvd log"; tail -n 60 "$ENGINE_DATA/logs/orvd.log" 2>/dev/null
    echo "--- web log"; tail -n 20 "$WORLD_DIR/web.log" 2>/dev/null
  fi
  [ $reuse = 1 ] || rm -rf "$WORLD_DIR"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
if [ $reuse = 0 ]; then
  world_up || { echo "FAIL: world did not come up"; exit 1; }
fi
head -c 12000000 /dev/zero >"$WORLD_DIR/www/big.bin"
head -c 4000000 /dev/zero >"$WORLD_DIR/www/mid.bin"
mkdir -p "$ENGINE_DATA"
echo "$VPN_ADDR" >"$ENGINE_DATA/allowed-hosts.txt"
printf '{"checkHost":"%s","speedTestHost":"%s"}\n' "$WEB_ADDR" "$WEB_ADDR" >"$ENGINE_DATA/engine.json"
chmod 0755 "$WORLD_DIR"
ip netns exec "$NS_C" env ORV_VPN_E2E_INNER=1 WORLD_DIR="$WORLD_DIR" ENGINE_DATA="$ENGINE_DATA" \
  VPN_ADDR="$VPN_ADDR" WEB_ADDR="$WEB_ADDR" ORV_E2E_ONLY="${ORV_E2E_ONLY:-}" \
  ORV_E2E_DISPLAY="$([ $reuse = 1 ] && echo "${DISPLAY:-}")" \
  unshare --mount --propagation private -- timeout -k 5 240 bash "$0" "$ORVD" "$TEST_BIN" "$SHOTS"
rc=$?
# The pages came from the destination through the VPN server, never from the client directly.
if [ $rc -eq 0 ] && ! grep -q "GET /big.bin" "$WORLD_DIR/web.log"; then
  echo "FAIL: the destination saw no download"
  rc=1
fi
if [ $rc -eq 0 ] && [ "${ORV_E2E_ONLY:-}" = connect ]; then
  echo "ok: signed in, connected, traffic and disconnect through the real program"
elif [ $rc -eq 0 ]; then
  echo "ok: connect, traffic, disconnect, the backup VPN and a failed list through the real program"
fi
exit $rc
