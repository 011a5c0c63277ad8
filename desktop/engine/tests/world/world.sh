# A small world in network namespaces for end-to-end runs of the real orvd (sourced).
#   client namespace: orvd owns orvantide0; veth 192.0.2.1/24, default route via 192.0.2.2
#   server namespace: veth 192.0.2.2/24 (VPN server, subscription server), veth
#                     203.0.113.1/24 towards the web namespace; forwards nothing, so the
#                     client reaches the web only through the VPN server
#   web namespace:    veth 203.0.113.10/24 (the destination, an HTTP server, and an HTTPS
#                     probe endpoint: "/generate_204" and "/__down?bytes=N" with the test CA)
#   a second VPN server (SOCKS on 192.0.2.2:1081) runs in the server namespace as a process
#   of its own, so either can be killed (VPN1_PID, VPN2_PID)
# world_up makes it, world_down removes everything; every wait is bounded.

WORLD_ID=${WORLD_ID:-$$}
NS_C=orvc$WORLD_ID
NS_S=orvs$WORLD_ID
NS_W=orvw$WORLD_ID
WORLD_DIR=${WORLD_DIR:-$(mktemp -d /tmp/orv-world.XXXXXX)}
WORLD_PIDS=()
VPN_ADDR=192.0.2.2
CLIENT_ADDR=192.0.2.1
WEB_ADDR=203.0.113.10
WEB_GW=203.0.113.1
DOH_ADDR=203.0.113.11
VLESS_ID=6f2a1d3e-8c4b-4e7a-9d2f-1b3c5a7e9f01

world_log() { echo "world: $*" >&2; }

# wait_for SECONDS CMD...: polls CMD every 0.1 s until it succeeds or the time is up.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

world_up() {
  mkdir -p "$WORLD_DIR"
  ip netns add "$NS_C"
  ip netns add "$NS_S"
  ip netns add "$NS_W"
  ip link add "vc$WORLD_ID" netns "$NS_C" type veth peer name "vs$WORLD_ID" netns "$NS_S"
  ip -n "$NS_C" addr add "$CLIENT_ADDR/24" dev "vc$WORLD_ID"
  ip -n "$NS_S" addr add "$VPN_ADDR/24" dev "vs$WORLD_ID"
  ip link add "ww$WORLD_ID" netns "$NS_W" type veth peer name "ws$WORLD_ID" netns "$NS_S"
  ip -n "$NS_W" addr add "$WEB_ADDR/24" dev "ww$WORLD_ID"
  ip -n "$NS_S" addr add "$WEB_GW/24" dev "ws$WORLD_ID"
  for ns in "$NS_C" "$NS_S" "$NS_W"; do ip -n "$ns" link set lo up; done
  ip -n "$NS_W" link set "ww$WORLD_ID" up
  ip -n "$NS_S" link set "ws$WORLD_ID" up
  ip -n "$NS_W" route add default via "$WEB_GW"
  ip -n "$NS_C" link set "vc$WORLD_ID" up
  ip -n "$NS_S" link set "vs$WORLD_ID" up
  ip -n "$NS_C" route add default via "$VPN_ADDR"
  ip netns exec "$NS_S" sysctl -qw net.ipv4.ip_forward=0
  # The client namespace gets a resolv.conf of its own (ip netns exec bind-mounts it).
  mkdir -p "/etc/netns/$NS_C"
  printf 'nameserver %s\n' "$VPN_ADDR" >"/etc/netns/$NS_C/resolv.conf"

  # The web destination logs each client address.
  mkdir -p "$WORLD_DIR/www"
  echo "hello through the tunnel" >"$WORLD_DIR/www/index.html"
  ip netns exec "$NS_W" python3 -u -m http.server 80 --bind "$WEB_ADDR" \
    --directory "$WORLD_DIR/www" >"$WORLD_DIR/web.log" 2>&1 &
  WORLD_PIDS+=($!)
  # A test CA and the VPN server's certificate (name vpn.test and its address).
  local pki=$WORLD_DIR/pki
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvantide test CA" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null || return 1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=vpn.test" \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null || return 1
  printf 'subjectAltName=DNS:vpn.test,IP:%s\n' "$VPN_ADDR" >"$pki/san.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/san.ext" -out "$pki/server.pem" 2>/dev/null || return 1
  WORLD_CA=$pki/ca.pem
  # The probe endpoint's certificate, for the web address.
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$WEB_ADDR" \
    -keyout "$pki/probe.key" -out "$pki/probe.csr" 2>/dev/null || return 1
  printf 'subjectAltName=IP:%s\n' "$WEB_ADDR" >"$pki/probe.ext"
  openssl x509 -req -in "$pki/probe.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/probe.ext" -out "$pki/probe.pem" 2>/dev/null || return 1
  cat >"$WORLD_DIR/probe_server.py" <<'PY'
import http.server, socketserver, ssl, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        sys.stderr.write("%s %s\n" % (self.command, self.path))
    def answer(self, body):
        u = urllib.parse.urlparse(self.path)
        if u.path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif u.path == "/__down":
            n = int(urllib.parse.parse_qs(u.query).get("bytes", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            if body:
                self.wfile.write(b"x" * n)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
    def do_HEAD(self):
        self.answer(False)
    def do_GET(self):
        self.answer(True)
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
srv = S((sys.argv[1], int(sys.argv[2])), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
PY
  ip netns exec "$NS_W" python3 -u "$WORLD_DIR/probe_server.py" "$WEB_ADDR" 443 \
    "$pki/probe.pem" "$pki/probe.key" >"$WORLD_DIR/probe.log" 2>&1 &
  WORLD_PIDS+=($!)
  # The VPN server: v2ray with a SOCKS inbound and VLESS over TLS, both to freedom.
  # A DNS-over-HTTPS resolver (unbound, HTTP/2) on an address of its own on the web side.
  if command -v unbound >/dev/null 2>&1; then
    ip -n "$NS_W" addr add "$DOH_ADDR/24" dev "ww$WORLD_ID"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$DOH_ADDR" \
      -keyout "$pki/doh.key" -out "$pki/doh.csr" 2>/dev/null || return 1
    printf 'subjectAltName=IP:%s\n' "$DOH_ADDR" >"$pki/doh.ext"
    openssl x509 -req -in "$pki/doh.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
      -CAcreateserial -days 2 -extfile "$pki/doh.ext" -out "$pki/doh.pem" 2>/dev/null || return 1
    cat >"$WORLD_DIR/unbound.conf" <<CONF
server:
  interface: $DOH_ADDR@443
  https-port: 443
  tls-service-key: "$pki/doh.key"
  tls-service-pem: "$pki/doh.pem"
  http-endpoint: "/dns-query"
  access-control: 0.0.0.0/0 allow
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$WORLD_DIR"
  pidfile: ""
  use-syslog: no
  logfile: "$WORLD_DIR/unbound.log"
  log-queries: yes
  do-ip6: no
  module-config: "iterator"
  local-zone: "example.test." static
  local-data: "doh.example.test. 300 IN A $WEB_ADDR"
remote-control:
  control-enable: no
CONF
    ip netns exec "$NS_W" unbound -d -c "$WORLD_DIR/unbound.conf" >"$WORLD_DIR/unbound.out" 2>&1 &
    WORLD_PIDS+=($!)
    wait_for 30 ip netns exec "$NS_S" bash -c "exec 3<>/dev/tcp/$DOH_ADDR/443" || return 1
  fi
  cat >"$WORLD_DIR/v2ray.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"$VPN_ADDR","port":1080,"protocol":"socks",
              "settings":{"auth":"noauth","udp":true,"ip":"$VPN_ADDR"}},
             {"listen":"$VPN_ADDR","port":8443,"protocol":"vless",
              "settings":{"clients":[{"id":"$VLESS_ID"}],"decryption":"none"},
              "streamSettings":{"network":"tcp","security":"tls",
                "tlsSettings":{"certificates":[{"certificateFile":"$pki/server.pem",
                                                "keyFile":"$pki/server.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  ip netns exec "$NS_S" v2ray -config "$WORLD_DIR/v2ray.json" >"$WORLD_DIR/v2ray.log" 2>&1 &
  VPN1_PID=$!
  WORLD_PIDS+=($VPN1_PID)
  cat >"$WORLD_DIR/v2ray2.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"$VPN_ADDR","port":1081,"protocol":"socks",
              "settings":{"auth":"noauth","udp":true,"ip":"$VPN_ADDR"}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  ip netns exec "$NS_S" v2ray -config "$WORLD_DIR/v2ray2.json" >"$WORLD_DIR/v2ray2.log" 2>&1 &
  VPN2_PID=$!
  WORLD_PIDS+=($VPN2_PID)
  # The subscription server.
  mkdir -p "$WORLD_DIR/sub"
  cat >"$WORLD_DIR/sub/list.json" <<JSON
[{"remarks":"Test SOCKS","outbounds":[{"protocol":"socks","tag":"proxy",
  "settings":{"servers":[{"address":"$VPN_ADDR","port":1080}]}}]},
 {"remarks":"Test SOCKS 2","outbounds":[{"protocol":"socks","tag":"proxy",
  "settings":{"servers":[{"address":"$VPN_ADDR","port":1081}]}}]},
 {"remarks":"Test VLESS TLS","outbounds":[{"protocol":"vless","tag":"proxy",
  "settings":{"vnext":[{"address":"$VPN_ADDR","port":8443,
                        "users":[{"id":"$VLESS_ID","encryption":"none"}]}]},
  "streamSettings":{"network":"tcp","security":"tls",
                    "tlsSettings":{"serverName":"vpn.test"}}}]}]
JSON
  # Three servers, the last one dead (nothing listens on its port).
  cat >"$WORLD_DIR/sub/three.json" <<JSON
[{"remarks":"Alpha","outbounds":[{"protocol":"socks","tag":"proxy",
  "settings":{"servers":[{"address":"$VPN_ADDR","port":1080}]}}]},
 {"remarks":"Beta","outbounds":[{"protocol":"socks","tag":"proxy",
  "settings":{"servers":[{"address":"$VPN_ADDR","port":1081}]}}]},
 {"remarks":"Dead","outbounds":[{"protocol":"socks","tag":"proxy",
  "settings":{"servers":[{"address":"$VPN_ADDR","port":1999}]}}]}]
JSON
  ip netns exec "$NS_S" python3 -u -m http.server 8080 --bind "$VPN_ADDR" \
    --directory "$WORLD_DIR/sub" >"$WORLD_DIR/sub.log" 2>&1 &
  WORLD_PIDS+=($!)
  wait_for 30 ip netns exec "$NS_C" bash -c "exec 3<>/dev/tcp/$VPN_ADDR/8080" || return 1
  wait_for 30 ip netns exec "$NS_C" bash -c "exec 3<>/dev/tcp/$VPN_ADDR/1080" || return 1
  wait_for 30 ip netns exec "$NS_C" bash -c "exec 3<>/dev/tcp/$VPN_ADDR/8443" || return 1
  wait_for 30 ip netns exec "$NS_C" bash -c "exec 3<>/dev/tcp/$VPN_ADDR/1081" || return 1
  wait_for 30 ip netns exec "$NS_S" bash -c "exec 3<>/dev/tcp/$WEB_ADDR/443" || return 1
  wait_for 30 ip netns exec "$NS_S" bash -c "exec 3<>/dev/tcp/$WEB_ADDR/80" || return 1
  # Without the tunnel the client must not reach the destination.
  ! ip netns exec "$NS_C" bash -c "timeout 1 bash -c 'exec 3<>/dev/tcp/$WEB_ADDR/80'" 2>/dev/null
}

world_down() {
  for p in "${WORLD_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${WORLD_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  WORLD_PIDS=()
  ip netns del "$NS_C" 2>/dev/null
  ip netns del "$NS_S" 2>/dev/null
  ip netns del "$NS_W" 2>/dev/null
  rm -rf "/etc/netns/$NS_C"
}

# The engine in the client namespace, on its own socket and data directory.
ENGINE_SOCK=$WORLD_DIR/orvd.sock
ENGINE_DATA=$WORLD_DIR/data
engine_up() {
  local bin=$1
  mkdir -p "$ENGINE_DATA"
  echo "$VPN_ADDR" >"$ENGINE_DATA/allowed-hosts.txt"
  # More subscription hosts a script needs (host names, one a line).
  [ -z "${WORLD_ALLOW:-}" ] || printf '%s\n' $WORLD_ALLOW >>"$ENGINE_DATA/allowed-hosts.txt"
  chmod 0644 "$ENGINE_DATA/allowed-hosts.txt"
  # The probes go to the world's own HTTPS endpoint, never to a public host.
  printf '{"checkHost":"%s","speedTestHost":"%s"}\n' "$WEB_ADDR" "$WEB_ADDR" >"$ENGINE_DATA/engine.json"
  [ -f "$(dirname "$bin")/geoip.dat" ] || true
  # The engine trusts the world's test CA (OpenSSL honours SSL_CERT_FILE).
  ip netns exec "$NS_C" env ORVD_SOCKET="$ENGINE_SOCK" ORVD_DATA_DIR="$ENGINE_DATA" \
    SSL_CERT_FILE="$WORLD_CA" \
    ${ORVD_WRAP:-} "$bin" run >"$WORLD_DIR/orvd.out" 2>&1 &
  ENGINE_PID=$!
  WORLD_PIDS+=($ENGINE_PID)
  wait_for 30 test -S "$ENGINE_SOCK"
}
orvd_call() { ip netns exec "$NS_C" env ORVD_SOCKET="$ENGINE_SOCK" "$ORVD" call "$@"; }
