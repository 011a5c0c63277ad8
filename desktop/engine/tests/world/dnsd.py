#!/usr/bin/env python3
# A small DNS server for the namespace world: answers A queries for the names it is given
# (UDP and TCP), NODATA for other types of those names, NXDOMAIN for the rest, and logs one
# line per query ("A vpn.test 192.0.2.1") so a test can count who asked what.
# Usage: dnsd.py ADDRESS TTL NAME=IP...
import socket
import struct
import sys
import threading

addr, ttl = sys.argv[1], int(sys.argv[2])
table = dict(a.split("=", 1) for a in sys.argv[3:])
TYPES = {1: "A", 28: "AAAA", 16: "TXT"}


def parse_name(msg, off):
    labels = []
    while msg[off]:
        n = msg[off]
        labels.append(msg[off + 1:off + 1 + n].decode("ascii", "replace"))
        off += 1 + n
    return ".".join(labels).lower(), off + 1


def answer(q, peer):
    if len(q) < 12:
        return None
    qid, flags, qd = struct.unpack("!HHH", q[:6])
    if qd != 1:
        return None
    name, off = parse_name(q, 12)
    qtype, qclass = struct.unpack("!HH", q[off:off + 4])
    question = q[12:off + 4]
    print("%s %s %s" % (TYPES.get(qtype, qtype), name, peer), flush=True)
    rcode, answers = 0, b""
    ip = table.get(name)
    if ip is None:
        rcode = 3
    elif qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, ttl, 4) + socket.inet_aton(ip)
    count = 1 if answers else 0
    head = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, count, 0, 0)
    return head + question + answers


def serve_udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        q, peer = s.recvfrom(4096)
        try:
            r = answer(q, peer[0])
        except Exception:
            r = None
        if r:
            s.sendto(r, peer)


def serve_tcp_conn(c, peer):
    with c:
        while True:
            head = c.recv(2)
            if len(head) < 2:
                return
            n = struct.unpack("!H", head)[0]
            q = b""
            while len(q) < n:
                part = c.recv(n - len(q))
                if not part:
                    return
                q += part
            r = answer(q, peer[0])
            if not r:
                return
            c.sendall(struct.pack("!H", len(r)) + r)


def serve_tcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 53))
    s.listen(16)
    while True:
        c, peer = s.accept()
        threading.Thread(target=serve_tcp_conn, args=(c, peer), daemon=True).start()


threading.Thread(target=serve_tcp, daemon=True).start()
serve_udp()
