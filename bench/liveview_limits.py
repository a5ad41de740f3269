#!/usr/bin/env python3
"""What one local client can make the live view hold.

1. WebSocket messages of growing size on the page's event socket: whether the
   connection survives, how long the answer takes, how much the receiver
   prints and how much resident memory it grows by.
2. Header floods: one connection that sends header lines without end, and
   many connections that each stop half-way through a request (a full header,
   or a header and a large body), held open while memory is measured.

Prints one line per case. Needs build/yux; its receiver listens for streams
on a port the system picks.
"""
import base64
import os
import socket
import subprocess
import sys
import tempfile
import time

from peer_limits import YUX, rss_kib


class LiveView:
    """A receiver with its live view and no browser; stdout goes to a file."""

    def __init__(self):
        self.out = tempfile.NamedTemporaryFile(delete=False)
        self.err = tempfile.NamedTemporaryFile(delete=False)
        self.proc = subprocess.Popen([YUX, "receiver", "--no-browser", "--fps", "60", "--initial-queue-depth", "1",
                                      "--listen", "127.0.0.1:0"],
                                     stdout=self.out, stderr=self.err)
        for _ in range(500):
            text = open(self.err.name).read()
            if "http://" in text:
                self.port = int(text.split("http://127.0.0.1:")[1].split()[0])
                return
            time.sleep(0.01)
        raise RuntimeError("the live view did not start")

    def rss_kib(self):
        return rss_kib(self.proc.pid)

    def out_bytes(self):
        return os.path.getsize(self.out.name)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        os.unlink(self.out.name)
        os.unlink(self.err.name)


def ws_connect(port):
    sock = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("no handshake answer")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(answer.split(b"\r\n")[0].decode())
    return sock


def ws_text_frame(payload):
    """A masked, final text frame (the mask is zero: the payload goes as is)."""
    n = len(payload)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\x00\x00\x00\x00" + payload


def closed_within(sock, seconds):
    """True when the server closes sock (or sends a close frame) within seconds."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            data = sock.recv(65536)
            if not data:
                return True
            # A close frame from the server: opcode 8.
            if data[0] & 0x0F == 0x8:
                return True
    except (socket.timeout, ConnectionResetError):
        return isinstance(sys.exc_info()[1], ConnectionResetError)
    return False


def ws_messages(sizes):
    for size in sizes:
        live = LiveView()
        try:
            sock = ws_connect(live.port)
            time.sleep(0.3)
            base_rss, base_out = live.rss_kib(), live.out_bytes()
            # Settings with a long tag, exactly size bytes.
            head, tail = b'{"fps":60,"tag":"', b'"}'
            payload = head + b"x" * (size - len(head) - len(tail)) + tail
            start = time.monotonic()
            peak = base_rss
            try:
                sock.sendall(ws_text_frame(payload))
            except (BrokenPipeError, ConnectionResetError):
                pass
            # Until the receiver has printed the message or closed the socket.
            closed = False
            deadline = start + 20
            while time.monotonic() < deadline:
                peak = max(peak, live.rss_kib())
                if live.out_bytes() - base_out >= size:
                    break
                if closed_within(sock, 0.05):
                    closed = True
                    break
            took = time.monotonic() - start
            time.sleep(0.2)
            peak = max(peak, live.rss_kib())
            print(f"WebSocket message of {size:,} bytes: connection {'closed' if closed else 'kept'}, "
                  f"{took * 1000:.0f} ms, {live.out_bytes() - base_out:,} bytes printed, "
                  f"resident memory +{(peak - base_rss) / 1024:.1f} MiB")
            sock.close()
        finally:
            live.stop()


def endless_header():
    live = LiveView()
    try:
        sock = socket.create_connection(("127.0.0.1", live.port))
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        sent = 0
        line = b"X-Flood: " + b"a" * 1000 + b"\r\n"
        sock.settimeout(5)
        try:
            while sent < 100 * 1024 * 1024:
                sock.sendall(line)
                sent += len(line)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
        answer = b""
        try:
            answer = sock.recv(200)
        except (ConnectionResetError, socket.timeout):
            pass
        status = answer.split(b"\r\n")[0].decode() or "no answer"
        print(f"endless header: connection ended after {sent:,} header bytes were accepted ({status})")
        sock.close()
    finally:
        live.stop()


def held_requests(connections, body_bytes):
    live = LiveView()
    try:
        base = live.rss_kib()
        socks = []
        header = b"POST / HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: " + b"a" * 7000 + b"\r\n"
        header += f"Content-Length: {body_bytes + 1}\r\n\r\n".encode() if body_bytes else b""
        for _ in range(connections):
            s = socket.create_connection(("127.0.0.1", live.port))
            s.sendall(header)
            if body_bytes:
                s.settimeout(2)
                try:
                    s.sendall(b"b" * body_bytes)
                except (BrokenPipeError, ConnectionResetError, socket.timeout):
                    pass
            socks.append(s)
        time.sleep(1)
        grown = live.rss_kib() - base
        # Is the page still served?
        start = time.monotonic()
        page = socket.create_connection(("127.0.0.1", live.port))
        page.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        page.settimeout(5)
        first = page.recv(100).split(b"\r\n")[0].decode()
        took = time.monotonic() - start
        page.close()
        for s in socks:
            s.close()
        what = f"a 7 kB header and {body_bytes:,} body bytes" if body_bytes else "an unfinished 7 kB header"
        print(f"{connections} connections holding {what}: resident memory +{grown / 1024:.1f} MiB "
              f"({grown / connections:.0f} KiB each); the page meanwhile: {first} in {took * 1000:.0f} ms")
    finally:
        live.stop()


if __name__ == "__main__":
    ws_messages([1_000, 64 * 1024, 64 * 1024 + 1, 1024 * 1024, 16 * 1024 * 1024, 16 * 1024 * 1024 + 1])
    endless_header()
    held_requests(500, 0)
    held_requests(500, 1024 * 1024 - 1)
