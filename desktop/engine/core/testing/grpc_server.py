#!/usr/bin/python3
"""A test server for the "grpc" transport, written from the public description of that
transport: a bidirectional-streaming gRPC call "<service>/Tun" (or "TunMulti") whose messages
are protobufs carrying bytes in field 1. Built on Python's grpcio. It echoes the bytes, or
serves VLESS (TCP requests to IPv4 targets) over them. Test code only.

usage: grpc_server.py PORT SERVICE (echo|vless) [CERT KEY]
"""
import socket
import sys
import threading
from concurrent import futures

import grpc

UUID = bytes.fromhex("b831381d63244d53ad4f8cda48b30811")


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(b, p):
    v = shift = 0
    while True:
        c = b[p]
        p += 1
        v |= (c & 0x7F) << shift
        if not c & 0x80:
            return v, p
        shift += 7


def unpack(msg):
    """The bytes of every field 1 of a Hunk or MultiHunk, joined."""
    out, p = bytearray(), 0
    while p < len(msg):
        key, p = read_varint(msg, p)
        if key & 7 != 2:
            raise ValueError("unexpected wire type")
        n, p = read_varint(msg, p)
        if key >> 3 == 1:
            out += msg[p:p + n]
        p += n
    return bytes(out)


def pack(data, multi):
    if not multi:
        return b"\x0a" + varint(len(data)) + data
    # the multi form may carry several pieces in one message
    half = len(data) // 2
    parts = [data[:half], data[half:]] if half else [data]
    return b"".join(b"\x0a" + varint(len(x)) + x for x in parts)


def echo(multi):
    def handler(requests, context):
        for m in requests:
            yield pack(unpack(m), multi)
    return handler


def vless(multi):
    def handler(requests, context):
        buf = bytearray()
        it = iter(requests)
        while True:
            # version, id, addons, command, port, address type and address
            try:
                buf += unpack(next(it))
            except StopIteration:
                return
            if len(buf) < 18:
                continue
            alen = buf[17]
            need = 18 + alen + 1 + 2 + 1 + 4
            if len(buf) < need:
                continue
            break
        if buf[0] != 0 or bytes(buf[1:17]) != UUID:
            context.abort(grpc.StatusCode.PERMISSION_DENIED, "bad user")
        p = 18 + alen
        cmd, port, atyp = buf[p], int.from_bytes(buf[p + 1:p + 3], "big"), buf[p + 3]
        if cmd != 1 or atyp != 1:
            context.abort(grpc.StatusCode.UNIMPLEMENTED, "only TCP to IPv4")
        host = socket.inet_ntoa(bytes(buf[p + 4:p + 8]))
        rest = bytes(buf[p + 8:])
        up = socket.create_connection((host, port), timeout=10)
        if rest:
            up.sendall(rest)

        def pump():
            try:
                for m in it:
                    up.sendall(unpack(m))
                up.shutdown(socket.SHUT_WR)
            except Exception:
                pass

        threading.Thread(target=pump, daemon=True).start()
        yield pack(b"\x00\x00", multi)
        try:
            while True:
                d = up.recv(65536)
                if not d:
                    break
                yield pack(d, multi)
        finally:
            up.close()
    return handler


def main():
    port, service, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    make = echo if mode == "echo" else vless
    handlers = {
        "Tun": grpc.stream_stream_rpc_method_handler(make(False)),
        "TunMulti": grpc.stream_stream_rpc_method_handler(make(True)),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=128))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(service, handlers),))
    addr = "127.0.0.1:%d" % port
    if len(sys.argv) > 5:
        with open(sys.argv[4], "rb") as f:
            cert = f.read()
        with open(sys.argv[5], "rb") as f:
            key = f.read()
        server.add_secure_port(addr, grpc.ssl_server_credentials([(key, cert)]))
    else:
        server.add_insecure_port(addr)
    server.start()
    print("ready", flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
