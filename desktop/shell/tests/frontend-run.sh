#!/usr/bin/env bash
# Runs a desktop test of the real front end in private network and mount namespaces: the
# fake account service answers HTTPS on 127.0.0.1:443 with a certificate from a test CA,
# and the account host names resolve to it through a private /etc/hosts. Then the test runs
# under tests/xvfb-run.sh. Needs root (unshare, mount).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
web=$(cd "$here/../../../web" && pwd)
if [ "${ORV_FRONTEND_NS:-}" != 1 ]; then
  exec env ORV_FRONTEND_NS=1 unshare --net --mount --propagation private -- "$0" "$@"
fi
ip link set lo up
# The web view reports a network only when a default route exists; this one leads nowhere
# (a documentation address on a veth pair inside this namespace); test traffic stays on
# loopback.
ip link add orvweb0 type veth peer name orvweb1
ip addr add 192.0.2.1/24 dev orvweb0
ip link set orvweb0 up
ip link set orvweb1 up
ip route add default via 192.0.2.254 dev orvweb0
tmp=$(mktemp -d /tmp/orv-frontend.XXXXXX)
fake=
cleanup() {
  if [ -n "$fake" ]; then
    kill "$fake" 2>/dev/null
    wait "$fake" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Orvantide test CA" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "/CN=cabinet.orvantide.com" \
  >/dev/null 2>&1
printf 'subjectAltName=DNS:cabinet.orvantide.com\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 \
  -extfile ext >/dev/null 2>&1
printf '127.0.0.1 localhost\n127.0.0.1 cabinet.orvantide.com\n::1 localhost\n' >hosts
mount --bind hosts /etc/hosts
node "$web/fake/server.mjs" --port 443 --tls-cert srv.pem --tls-key srv.key >fake.log 2>&1 &
fake=$!
for _ in $(seq 100); do
  grep -q '^listening' fake.log && break
  kill -0 "$fake" 2>/dev/null || { cat fake.log; exit 1; }
  sleep 0.1
done
grep -q '^listening' fake.log || { echo "the fake account service did not start"; exit 1; }
export ORV_TEST_CA_FILE="$tmp/ca.pem" ORV_FAKE_LOG_URL="https://cabinet.orvantide.com/__fake/log"
"$here/xvfb-run.sh" "$@" || {
  echo "fake service requests:"
  curl -s --cacert ca.pem "$ORV_FAKE_LOG_URL" | head -c 3000
  echo
  exit 1
}
# What the service saw: a device session through the program's HTTP client, then calls with
# the bearer token and this computer's device id.
node -e '
  const log = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const session = log.filter((r) => r.path === "/api/cabinet/auth/device/session");
  const authed = log.filter((r) => (r.headers.authorization || "").startsWith("Bearer "));
  if (session.length !== 1) throw new Error("device sessions: " + session.length);
  if (authed.length < 3) throw new Error("authorised calls: " + authed.length);
  if (!authed.every((r) => r.headers["x-device-id"] === session[0].body.device_id)) throw new Error("device header");
  console.log("fake service: device session and " + authed.length + " authorised calls");
' < <(curl -sf --cacert ca.pem "$ORV_FAKE_LOG_URL")
