#!/usr/bin/python3
"""A test server for the "xhttp" transport, written from that transport's public description:
a session id in the request path; a GET streams the download; the upload comes as one
streaming POST ("stream-up"), as numbered POSTs "<id>/<seq>" ("packet-up"), or together with
the download in one POST to the bare path ("stream-one"). Every request carries padding in its
Referer ("x_padding", 100 to 1000 bytes). Speaks HTTP/1.1 and HTTP/2 (Python's h2), with TLS
when given a certificate. Behind each session: an echo, or a VLESS server (TCP to IPv4).
Test code only.

usage: xhttp_server.py PORT PATH (echo|vless) [CERT KEY]
"""
import asyncio
import socket
import ssl
import sys
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.exceptions

UUID = bytes.fromhex("b831381d63244d53ad4f8cda48b30811")
PATH = "/"
MODE = "echo"
sessions = {}
log = []


class Session:
    def __init__(self):
        self.up = asyncio.Queue()  # bytes, None at the end
        self.down = asyncio.Queue()
        self.packets = {}
        self.next = 0
        self.task = asyncio.ensure_future(self.run())

    def packet(self, seq, data):
        self.packets[seq] = data
        while self.next in self.packets:
            self.up.put_nowait(self.packets.pop(self.next))
            self.next += 1

    async def read_up(self, n_at_least):
        buf = b""
        while len(buf) < n_at_least:
            d = await self.up.get()
            if d is None:
                return buf, True
            buf += d
        return buf, False

    async def run(self):
        try:
            if MODE == "echo":
                while True:
                    d = await self.up.get()
                    if d is None:
                        break
                    self.down.put_nowait(d)
                return
            buf, end = await self.read_up(18)
            if buf[0] != 0 or buf[1:17] != UUID:
                return
            need = 18 + buf[17] + 8
            if len(buf) < need:
                more, end = await self.read_up(need - len(buf))
                buf += more
            p = 18 + buf[17]
            port = int.from_bytes(buf[p + 1:p + 3], "big")
            host = socket.inet_ntoa(buf[p + 4:p + 8])
            r, w = await asyncio.open_connection(host, port)
            w.write(buf[p + 8:])
            self.down.put_nowait(b"\x00\x00")

            async def pump_up():
                while True:
                    d = await self.up.get()
                    if d is None:
                        break
                    w.write(d)
                    await w.drain()
                w.write_eof()

            t = asyncio.ensure_future(pump_up())
            while True:
                d = await r.read(65536)
                if not d:
                    break
                self.down.put_nowait(d)
            t.cancel()
            w.close()
        except Exception as e:  # the test reads the log on failure
            print("session: %r" % e, flush=True)
        finally:
            self.down.put_nowait(None)


def route(method, target, headers):
    """(kind, session id, seq) or an HTTP status for a refused request."""
    u = urllib.parse.urlsplit(target)
    ref = headers.get("referer", "")
    pad = urllib.parse.parse_qs(urllib.parse.urlsplit(ref).query).get("x_padding", [""])[0]
    if not 100 <= len(pad) <= 1000:
        return 400
    if not u.path.startswith(PATH):
        return 404
    rest = u.path[len(PATH):].strip("/")
    parts = rest.split("/") if rest else []
    if method == "POST" and not parts:
        return ("one", None, None)
    if method == "GET" and len(parts) == 1:
        return ("down", parts[0], None)
    if method == "POST" and len(parts) == 1:
        return ("up", parts[0], None)
    if method == "POST" and len(parts) == 2 and parts[1].isdigit():
        return ("packet", parts[0], int(parts[1]))
    return 404


def session(sid):
    if sid is None:
        return Session()
    if sid not in sessions:
        sessions[sid] = Session()
    return sessions[sid]


# ---- HTTP/1.1 ----

async def read_head(r):
    head = await r.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for ln in lines[1:]:
        if ":" in ln:
            k, v = ln.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return method, target, headers


async def body_pieces(r, headers):
    if "chunked" in headers.get("transfer-encoding", "").lower():
        while True:
            line = await r.readuntil(b"\r\n")
            n = int(line.split(b";")[0], 16)
            if n == 0:
                while (await r.readuntil(b"\r\n")) != b"\r\n":
                    pass
                return
            d = await r.readexactly(n)
            await r.readexactly(2)
            yield d
    else:
        n = int(headers.get("content-length", "0"))
        if n:
            yield await r.readexactly(n)


async def stream_down(w, s):
    w.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Accel-Buffering: no\r\n"
            b"Cache-Control: no-store\r\nContent-Type: text/event-stream\r\n\r\n")
    while True:
        d = await s.down.get()
        if d is None:
            break
        w.write(b"%x\r\n%s\r\n" % (len(d), d))
        await w.drain()
    w.write(b"0\r\n\r\n")
    await w.drain()


async def serve_h1(r, w):
    while True:
        try:
            method, target, headers = await read_head(r)
        except Exception:
            break
        print("h1 %s %s" % (method, target), flush=True)
        rt = route(method, target, headers)
        if isinstance(rt, int):
            w.write(b"HTTP/1.1 %d No\r\nContent-Length: 0\r\n\r\n" % rt)
            await w.drain()
            continue
        kind, sid, seq = rt
        s = session(sid)
        if kind == "down":
            await stream_down(w, s)
            break
        if kind == "one":
            async def feed():
                async for d in body_pieces(r, headers):
                    s.up.put_nowait(d)
                s.up.put_nowait(None)
            t = asyncio.ensure_future(feed())
            await stream_down(w, s)
            t.cancel()
            break
        if kind == "up":
            async for d in body_pieces(r, headers):
                s.up.put_nowait(d)
            s.up.put_nowait(None)
        else:
            data = b""
            async for d in body_pieces(r, headers):
                data += d
            s.packet(seq, data)
        w.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        await w.drain()
    w.close()


# ---- HTTP/2 ----

class H2Server:
    def __init__(self, r, w, first):
        self.r, self.w = r, w
        self.c = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.first = first
        self.streams = {}  # id -> session for requests whose body feeds a session
        self.window = asyncio.Event()

    def flush(self):
        self.w.write(self.c.data_to_send())

    async def send(self, sid, data):
        while data:
            n = min(len(data), self.c.local_flow_control_window(sid), self.c.max_outbound_frame_size)
            if n <= 0:
                self.window.clear()
                await self.window.wait()
                continue
            self.c.send_data(sid, data[:n])
            data = data[n:]
            self.flush()
            await self.w.drain()

    async def down(self, stream, s):
        try:
            self.c.send_headers(stream, [(":status", "200"), ("x-accel-buffering", "no"),
                                         ("cache-control", "no-store"),
                                         ("content-type", "text/event-stream")])
            self.flush()
            while True:
                d = await s.down.get()
                if d is None:
                    break
                await self.send(stream, d)
            self.c.end_stream(stream)
            self.flush()
        except Exception:
            pass

    def answer(self, stream, status):
        # The client may have reset the stream in the same read that ended its request (a
        # tunnel dropped right after its upload): there is no one left to answer.
        try:
            self.c.send_headers(stream, [(":status", str(status)), ("content-length", "0")],
                                end_stream=True)
        except h2.exceptions.ProtocolError:
            return
        self.flush()

    async def run(self):
        self.c.initiate_connection()
        self.flush()
        data = self.first
        try:
            while True:
                if not data:
                    data = await self.r.read(65536)
                    if not data:
                        break
                for ev in self.c.receive_data(data):
                    self.event(ev)
                data = b""
                self.flush()
        except Exception as e:
            # Closed rather than left open and deaf, so the client sees the failure.
            print("h2 connection failed: %r" % e, flush=True)
        self.w.close()

    def event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            hd = dict(ev.headers)
            print("h2 %s %s" % (hd.get(":method"), hd.get(":path")), flush=True)
            rt = route(hd.get(":method"), hd.get(":path"), hd)
            if isinstance(rt, int):
                self.answer(ev.stream_id, rt)
                return
            kind, sid, seq = rt
            s = session(sid)
            if kind == "down":
                asyncio.ensure_future(self.down(ev.stream_id, s))
            elif kind == "one":
                self.streams[ev.stream_id] = (kind, s, seq, [])
                asyncio.ensure_future(self.down(ev.stream_id, s))
            else:
                self.streams[ev.stream_id] = (kind, s, seq, [])
        elif isinstance(ev, h2.events.DataReceived):
            self.c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            st = self.streams.get(ev.stream_id)
            if st:
                if st[0] == "packet":
                    st[3].append(ev.data)
                else:
                    st[1].up.put_nowait(ev.data)
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.pop(ev.stream_id, None)
            if st:
                if st[0] == "packet":
                    st[1].packet(st[2], b"".join(st[3]))
                else:
                    st[1].up.put_nowait(None)
                if st[0] != "one":
                    self.answer(ev.stream_id, 200)
        elif isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.window.set()
        elif isinstance(ev, h2.events.StreamReset):
            st = self.streams.pop(ev.stream_id, None)
            if st and st[0] != "packet":
                st[1].up.put_nowait(None)


async def handle(r, w):
    sslobj = w.get_extra_info("ssl_object")
    if sslobj is not None:
        if sslobj.selected_alpn_protocol() == "h2":
            await H2Server(r, w, b"").run()
        else:
            await serve_h1(r, w)
        return
    first = await r.read(24)
    if first.startswith(b"PRI * HTTP/2.0"):
        await H2Server(r, w, first).run()
    else:
        await serve_h1(Prefixed(first, r), w)


class Prefixed:
    """A reader that gives back bytes already read first."""
    def __init__(self, data, r):
        self.buf, self.r = data, r

    async def _more(self):
        d = await self.r.read(65536)
        if not d:
            raise asyncio.IncompleteReadError(self.buf, None)
        self.buf += d

    async def readuntil(self, sep):
        while sep not in self.buf:
            await self._more()
        i = self.buf.index(sep) + len(sep)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    async def readexactly(self, n):
        while len(self.buf) < n:
            await self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


async def main():
    global PATH, MODE
    port, PATH, MODE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if not PATH.endswith("/"):
        PATH += "/"
    ctx = None
    if len(sys.argv) > 5:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[4], sys.argv[5])
        ctx.set_alpn_protocols(["h2", "http/1.1"])
    srv = await asyncio.start_server(handle, "127.0.0.1", port, ssl=ctx)
    print("ready", flush=True)
    try:
        async with srv:
            await srv.serve_forever()
    finally:
        print("\n".join(log), flush=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
