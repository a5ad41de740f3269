#!/usr/bin/env python3
"""What a headless receiver keeps per stream that has ended.

A receiver with --streams 0 (no limit) takes N short streams, one after the
other: each connects, sends one 100-byte frame and the end-of-stream
marker, and closes. Its resident memory is read after the first 1,000
(everything allocated once is there by then) and after the last; the growth
between, per stream, is what a run keeps of a stream that has ended. The
reference in the same run is the growth over the first 1,000.

    bench/short_streams.py [N]        (default 100000)

Needs build/yux; the receiver listens on a port the system picks. The client
spreads its connections over loopback addresses 127.0.0.2 to 127.0.0.251,
so that the client's ports in TIME_WAIT never run out.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

from common import log, rss_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
YUX = os.path.join(os.environ.get("YUX_BUILD", os.path.join(ROOT, "build")), "yux")
WARM_UP = 1_000
FRAME = (100).to_bytes(4, "little") + b"YUXF" + b"\x00" * 92
MARKER = b"\x00\x00\x00\x00"


def count_lines(path, word):
    with open(path, "rb") as f:
        return f.read().count(word)


def run(streams):
    out = tempfile.NamedTemporaryFile(delete=False)
    err = tempfile.NamedTemporaryFile(delete=False)
    proc = subprocess.Popen([YUX, "receiver", "--headless", "--fps", "1000", "--initial-queue-depth", "1",
                             "--streams", "0", "--listen", "127.0.0.1:0"], stdout=out, stderr=err)
    try:
        port = None
        for _ in range(500):
            found = re.search(r"Listening on 127\.0\.0\.1:(\d+)", open(err.name).read())
            if found:
                port = int(found.group(1))
                break
            time.sleep(0.01)
        if port is None:
            raise RuntimeError("the receiver did not listen")
        rss = {}
        started = time.monotonic()
        for i in range(streams):
            sock = socket.socket()
            sock.bind((f"127.0.0.{2 + i % 250}", 0))
            sock.connect(("127.0.0.1", port))
            sock.sendall(FRAME + MARKER)
            sock.close()
            if i + 1 in (WARM_UP, streams):
                # Every stream so far has been summed up before memory is read.
                deadline = time.monotonic() + 60
                while count_lines(out.name, b",SUMMARY,") < i + 1 and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)
                rss[i + 1] = rss_kib(proc.pid)
        took = time.monotonic() - started
        per_stream = (rss[streams] - rss[WARM_UP]) * 1024 / (streams - WARM_UP)
        first = rss[WARM_UP]
        return {"streams": streams, "per_stream_bytes": per_stream, "rss_after_warm_up_kib": first,
                "rss_end_kib": rss[streams], "seconds": took}
    finally:
        proc.kill()
        proc.wait()
        os.unlink(out.name)
        os.unlink(err.name)


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    figures = run(n)
    log(figures)
    met = figures["per_stream_bytes"] <= 512
    print(f"| short streams under --streams 0: resident memory per ended stream, over streams "
          f"{WARM_UP:,}..{n:,} | {figures['per_stream_bytes']:.0f} bytes ({figures['rss_after_warm_up_kib'] / 1024:.1f} "
          f"MiB after {WARM_UP:,}, {figures['rss_end_kib'] / 1024:.1f} MiB after {n:,}) | ≤ 512 bytes | "
          f"{'yes' if met else '**no**'} |")
    sys.exit(0 if met else 1)
