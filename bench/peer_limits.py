#!/usr/bin/env python3
"""What peers can make a headless receiver hold or wait for.

1. A flood of 4-byte frames (length field only) against a playout clock at
   1 fps: every frame waits in the playout queue.
2. 40 connections flooding 12-byte frames under --streams 0 (target: at most
   100 MB resident in all), beside the same receiver with 40 idle connections.
3. Many connections, each sending one frame of 12,000,000 bytes.
4. A peer that falls silent with its socket open, against --stall-timeout 1s:
   how long after its last byte the stream is ended (target: the timeout
   plus at most 0.2 s).
5. 1,100 idle connections against a descriptor limit of 1,024, then a real
   stream; and 4,200 idle connections against the cap of 4,096 open streams.

Prints one line per case. Needs build/yux; listens on ports the system picks.
"""
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time
from common import rss_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
YUX = os.path.join(os.environ.get("YUX_BUILD", os.path.join(ROOT, "build")), "yux")
MIB = 1024


def start(streams, *extra, fds=None):
    out = tempfile.NamedTemporaryFile(delete=False)
    err = tempfile.NamedTemporaryFile(delete=False)

    def limit():
        if fds is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))

    proc = subprocess.Popen([YUX, "receiver", "--headless", "--fps", "1", "--initial-queue-depth", "1",
                             "--streams", str(streams), "--listen", "127.0.0.1:0", *extra],
                            stdout=out, stderr=err, preexec_fn=limit)
    for _ in range(1000):
        match = re.search(rb"Listening on 127\.0\.0\.1:(\d+)", open(err.name, "rb").read())
        if match:
            return proc, int(match.group(1)), out.name, err.name
        time.sleep(0.01)
    raise RuntimeError("receiver did not start")


def stop(proc):
    proc.kill()
    proc.wait()


def flood(seconds):
    proc, port, _, _ = start(1)
    base = rss_kib(proc.pid)
    sock = socket.create_connection(("127.0.0.1", port))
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
    stop(proc)
    sock.close()
    print(f"flood of 4-byte frames for {seconds} s: {sent // 4:,} frames accepted by the socket, "
          f"receiver resident memory +{(peak - base) / MIB:.1f} MiB")


def many_flooders(connections, seconds):
    frame = (12).to_bytes(4, "little") + b"\x00" * 8
    chunk = frame * 20000
    proc, port, _, _ = start(0)
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(connections)]
    time.sleep(0.5)
    idle_kib = rss_kib(proc.pid)
    for s in socks:
        s.setblocking(False)
    sent = 0
    peak = idle_kib
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for s in socks:
            try:
                sent += s.send(chunk)
            except BlockingIOError:
                pass
        peak = max(peak, rss_kib(proc.pid))
    stop(proc)
    for s in socks:
        s.close()
    verdict = "within" if peak <= 100 * 1000 * 1000 / 1024 else "ABOVE"
    print(f"{connections} connections flooding 12-byte frames for {seconds} s under --streams 0: "
          f"{sent // 12:,} frames accepted by the sockets; receiver resident {peak / MIB:.1f} MiB at its peak "
          f"({verdict} the 100 MB target), {idle_kib / MIB:.1f} MiB with the same connections idle")


def large_frames(connections):
    proc, port, _, _ = start(0)
    base = rss_kib(proc.pid)
    frame = (12_000_000).to_bytes(4, "little") + b"\x00" * (12_000_000 - 4)
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(frame)
        socks.append(s)
    time.sleep(1)
    grown = rss_kib(proc.pid) - base
    stop(proc)
    for s in socks:
        s.close()
    print(f"{connections} connections with one 12,000,000-byte frame each: receiver resident memory "
          f"+{grown / MIB:.1f} MiB ({grown / connections:.0f} KiB per connection)")


def stall_timeout(timeout_s=1.0):
    proc, port, _, err = start(1, "--stall-timeout", f"{timeout_s}s")
    sock = socket.create_connection(("127.0.0.1", port))
    frame = (100).to_bytes(4, "little") + b"\x00" * 96
    for _ in range(5):
        time.sleep(0.01)
        sock.sendall(frame)
    last_byte = time.monotonic()
    while b"--stall-timeout" not in open(err, "rb").read() and time.monotonic() - last_byte < timeout_s + 10:
        time.sleep(0.005)
    ended_after = time.monotonic() - last_byte
    proc.wait(timeout=10)
    sock.close()
    verdict = "within" if ended_after <= timeout_s + 0.2 else "ABOVE"
    print(f"a peer silent with its socket open, --stall-timeout {timeout_s:g}s: the stream ended "
          f"{ended_after:.3f} s after its last byte ({verdict} the timeout + 0.2 s), receiver status "
          f"{proc.returncode}")


def idle_connections(count, fds, label):
    proc, port, out, err = start(0, fds=fds)
    socks = []
    for _ in range(count):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            break
    time.sleep(1)
    said = open(err, "rb").read().decode(errors="replace")
    accepted = open(out, "rb").read().count(b"Starting stream ")
    for s in socks:
        s.close()
    # A real stream is still served once the idle ones are gone.
    sender = subprocess.run([YUX, "sender", f"127.0.0.1:{port}", "--fps", "100", "--bitrate", "1M", "--frames", "20",
                             "--i-period", "10", "--i-size-multiplier", "3"], capture_output=True, timeout=60)
    # At 1 fps the receiver plays a frame a second: its first line says it is served.
    deadline = time.monotonic() + 10
    while b",ONTIME," not in open(out, "rb").read() and b",DELAYED," not in open(out, "rb").read() \
            and time.monotonic() < deadline:
        time.sleep(0.05)
    served = b",ONTIME," in open(out, "rb").read() or b",DELAYED," in open(out, "rb").read()
    proc.send_signal(2)
    proc.wait(timeout=30)
    said = open(err, "rb").read().decode(errors="replace")
    refused = re.search(r"Refused (\d+) connection", said)
    shortage = "Cannot accept more connections for now" in said
    print(f"{label}: {len(socks)} idle connections made, {accepted} accepted while they were open, "
          f"{refused.group(1) if refused else 0} refused at once, out of descriptors said: {shortage}; "
          f"then a sender of 20 frames is served: {served} (sender status {sender.returncode})")


if __name__ == "__main__":
    flood(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
    many_flooders(40, 10)
    large_frames(int(sys.argv[2]) if len(sys.argv) > 2 else 50)
    stall_timeout()
    idle_connections(1100, 1024, "descriptor limit 1,024")
    idle_connections(4200, 20000, "cap of 4,096 open streams")
