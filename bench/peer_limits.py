#!/usr/bin/env python3
"""How much memory one peer can make a headless receiver hold.

1. A flood of 4-byte frames (length field only) against a playout clock at
   1 fps: every frame waits in the playout queue.
2. Many connections, each sending one frame of 12,000,000 bytes.

Prints the receiver's resident memory growth. Needs build/yux; uses port 4462.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
from common import rss_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
YUX = os.path.join(os.environ.get("YUX_BUILD", os.path.join(ROOT, "build")), "yux")


def start(streams):
    out = tempfile.NamedTemporaryFile(delete=False)
    proc = subprocess.Popen([YUX, "receiver", "--headless", "--fps", "1", "--initial-queue-depth", "1",
                             "--streams", str(streams)], stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if open(out.name).read().startswith("streams,"):
            return proc, out.name
        time.sleep(0.01)
    raise RuntimeError("receiver did not start")


def flood(seconds):
    proc, _ = start(1)
    base = rss_kib(proc.pid)
    sock = socket.create_connection(("127.0.0.1", 4462))
    sock.settimeout(0.2)
    chunk = b"\x04\x00\x00\x00" * 262144
    sent = 0
    peak = base
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            sent += sock.send(chunk)
        except socket.timeout:
            pass
        peak = max(peak, rss_kib(proc.pid))
    proc.kill()
    proc.wait()
    sock.close()
    print(f"flood of 4-byte frames for {seconds} s: {sent // 4:,} frames accepted by the socket, "
          f"receiver resident memory +{(peak - base) / 1024:.1f} MiB")


def large_frames(connections):
    proc, _ = start(0)
    base = rss_kib(proc.pid)
    frame = (12_000_000).to_bytes(4, "little") + b"\x00" * (12_000_000 - 4)
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", 4462))
        s.sendall(frame)
        socks.append(s)
    time.sleep(1)
    grown = rss_kib(proc.pid) - base
    proc.kill()
    proc.wait()
    for s in socks:
        s.close()
    print(f"{connections} connections with one 12,000,000-byte frame each: receiver resident memory "
          f"+{grown / 1024:.1f} MiB ({grown / connections:.0f} KiB per connection)")


if __name__ == "__main__":
    flood(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
    large_frames(int(sys.argv[2]) if len(sys.argv) > 2 else 50)
