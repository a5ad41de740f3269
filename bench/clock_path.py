#!/usr/bin/env python3
"""Nothing on a playout clock's path waits for anything but the network.

Each figure runs yux twice in the same invocation: once disturbed (a page that
never reads, a reader of standard output that pauses, a peer flooding tiny
frames, a huge initial queue depth) and once undisturbed, the reference. The
disturbed run must measure what the undisturbed one does.

  8a. a page that never reads, against a page that reads
  8b. a reader of standard output that pauses 3 s in every 6, against one that reads steadily
  8c. a flood of 4-byte frames beside two good streams, against the good streams alone
  8d. memory per idle connection, on a fresh receiver and after a stream has ended
  8e. memory under a flood with an initial queue depth of 100,000,000, against a depth of 1

Needs build/yux; its receivers listen on ports the system picks. Usable on
its own or as benchmark 8 of bench/run.py.
"""
import argparse
import base64
import datetime
import fcntl
import os
import re
import socket
import subprocess
import sys
import threading
import time
from common import LISTEN_ANY_PORT, listening_port, Workdir, log, medians, percentile, rss_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("YUX_BUILD", os.path.join(ROOT, "build"))
YUX = os.path.join(BUILD, "yux")
F_SETPIPE_SZ = 1031
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def report(text):
    """(status, delay_ns) of every ONTIME/DELAYED line of text."""
    lines = []
    for line in text.splitlines():
        fields = line.split(",")
        if len(fields) >= 6 and fields[-5] in ("ONTIME", "DELAYED"):
            lines.append((fields[-5], int(fields[-1])))
    return lines


def delay_figures(lines):
    delays = [d for _, d in lines]
    return {
        "frames": len(lines),
        "delayed": sum(1 for s, _ in lines if s == "DELAYED"),
        "late_1ms": sum(1 for d in delays if d > 1_000_000) / max(1, len(delays)),
        "p99_ns": percentile(delays, 99),
    }


def sender(tables, port, fps, frames, bitrate="2M"):
    return subprocess.Popen([YUX, "sender", f"127.0.0.1:{port}", "--fps", str(fps), "--bitrate", bitrate, "--frames",
                             str(frames), "--frame-table", tables.flat],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Headless:
    """A headless receiver whose standard output is read by a thread of ours."""

    def __init__(self, args, pause=None, pipe_bytes=None):
        self.proc = subprocess.Popen([YUX, "receiver", "--headless", *LISTEN_ANY_PORT, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = listening_port(self.proc.stderr)
        if pipe_bytes:
            fcntl.fcntl(self.proc.stdout.fileno(), F_SETPIPE_SZ, pipe_bytes)
        self.chunks = []
        self.pause = pause
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        started = time.monotonic()
        fd = self.proc.stdout.fileno()
        while True:
            if self.pause:
                reading, paused = self.pause
                phase = (time.monotonic() - started) % (reading + paused)
                if phase >= reading:
                    time.sleep(reading + paused - phase)
                    continue
            data = os.read(fd, 4096)
            if not data:
                return
            self.chunks.append(data)

    def wait_for_header(self):
        deadline = time.monotonic() + 10
        while not b"".join(self.chunks).startswith(b"streams,"):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("receiver did not start")
            time.sleep(0.01)

    def finish(self, timeout=120):
        self.proc.wait(timeout=timeout)
        self.reader.join(timeout=timeout)
        return b"".join(self.chunks).decode()

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=10)
        return b"".join(self.chunks).decode()


# 8a. A page that never reads.
class Page:
    """A page's event socket: a raw WebSocket client that reads or does not."""

    def __init__(self, port, reads):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += self.sock.recv(1)
        if not answer.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("handshake refused: " + answer.decode(errors="replace"))
        self.received = 0
        if reads:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                self.received += len(data)
        except OSError:
            return


def page_run(tables, frames, reads):
    proc = subprocess.Popen([YUX, "receiver", "--no-browser", *LISTEN_ANY_PORT, "--fps", "60",
                             "--initial-queue-depth", "3", "--streams", "2"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out = []
    threading.Thread(target=lambda: out.extend(iter(proc.stdout.readline, b"")), daemon=True).start()
    match = re.match(rb"Live view: http://127\.0\.0\.1:(\d+)", proc.stderr.readline())
    if not match:
        proc.kill()
        raise RuntimeError("no live view address")
    page = Page(int(match.group(1)), reads)
    # The page's receiver prints the header once it listens (a probe of the
    # port would count as a stream).
    deadline = time.monotonic() + 10
    while not b"".join(out).startswith(b"streams,"):
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("the page's receiver never listened")
        time.sleep(0.01)
    port = listening_port(proc.stderr)
    senders = [sender(tables, port, 61, frames) for _ in range(2)]
    deadline = time.monotonic() + frames / 61 + 60
    for s in senders:
        s.wait(timeout=max(1, deadline - time.monotonic()))
    while len(report(b"".join(out).decode())) < 2 * frames and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.terminate()
    proc.wait(timeout=10)
    page.sock.close()
    return delay_figures(report(b"".join(out).decode()))


def bench_page(tables, frames, repeats, rows):
    runs = {True: [], False: []}
    for _ in range(repeats):
        for reads in (True, False):
            runs[reads].append(page_run(tables, frames, reads))
    ref, mine = medians(runs[True]), medians(runs[False])
    complete = mine["frames"] == 2 * frames
    rows.append(("8a. page that never reads: frames reported of 2 streams",
                 f"{mine['frames']:.0f} of {2 * frames} (page that reads: {ref['frames']:.0f})",
                 "all", complete))
    rows.append(("8a. page that never reads: delay p99, DELAYED",
                 f"{mine['p99_ns'] / 1e6:.2f} ms, {mine['delayed']:.0f} vs page that reads {ref['p99_ns'] / 1e6:.2f} ms, "
                 f"{ref['delayed']:.0f}", "p99 ≤ 1.5 × reference + 1 ms",
                 complete and mine["p99_ns"] <= 1.5 * ref["p99_ns"] + 1_000_000))
    log("page that never reads done")


# 8b. A reader of standard output that pauses.
def stdout_run(tables, frames, pause):
    receiver = Headless(["--fps", "60", "--initial-queue-depth", "3", "--streams", "4"], pause=pause,
                        pipe_bytes=4096)
    receiver.wait_for_header()
    senders = [sender(tables, receiver.port, 61, frames) for _ in range(4)]
    for s in senders:
        s.wait(timeout=frames / 61 + 60)
    return delay_figures(report(receiver.finish()))


def bench_stdout(tables, frames, repeats, pause, rows):
    runs = {"steady": [], "pausing": []}
    for _ in range(repeats):
        runs["steady"].append(stdout_run(tables, frames, None))
        runs["pausing"].append(stdout_run(tables, frames, pause))
    ref, mine = medians(runs["steady"]), medians(runs["pausing"])
    rows.append((f"8b. stdout read with pauses of {pause[1]} s in every {sum(pause)} s, 4 streams: "
                 "DELAYED, frames > 1 ms late",
                 f"{mine['delayed']:.0f} of {mine['frames']:.0f}, {mine['late_1ms'] * 100:.2f} % vs read steadily "
                 f"{ref['delayed']:.0f}, {ref['late_1ms'] * 100:.2f} %",
                 "> 1 ms late ≤ reference + 0.5 pp, nothing lost",
                 mine["frames"] == 4 * frames and mine["late_1ms"] <= ref["late_1ms"] + 0.005))
    log("stdout pauses done")


# 8c. A flooding peer beside two good streams.
def flood_run(tables, frames, flood):
    receiver = Headless(["--fps", "60", "--initial-queue-depth", "3", "--streams", "3" if flood else "2"])
    receiver.wait_for_header()
    stop = threading.Event()
    flooder = None
    if flood:
        def pour():
            sock = socket.create_connection(("127.0.0.1", receiver.port))
            chunk = b"\x04\x00\x00\x00" * 65536
            sock.settimeout(0.1)
            while not stop.is_set():
                try:
                    sock.send(chunk)
                except socket.timeout:
                    pass
                except OSError:
                    return
            sock.close()
        flooder = threading.Thread(target=pour, daemon=True)
        flooder.start()
        time.sleep(0.5)
    cpu_before = cpu_seconds(receiver.proc.pid)
    started = time.monotonic()
    good = [sender(tables, receiver.port, 61, frames) for _ in range(2)]
    for s in good:
        s.wait(timeout=frames / 61 + 60)
    cpu = (cpu_seconds(receiver.proc.pid) - cpu_before) / (time.monotonic() - started)
    stop.set()
    if flood:
        flooder.join(timeout=10)
        text = receiver.kill()
    else:
        text = receiver.finish()
    good_lines = [line for line in text.splitlines() if not line.startswith("0,")] if flood else text.splitlines()
    # The flood connects first: it is stream 0; the good streams are 1 and 2.
    return {"cpu": cpu, **delay_figures(report("\n".join(good_lines)))}


def bench_flood(tables, frames, repeats, rows):
    runs = {False: [], True: []}
    for _ in range(repeats):
        for flood in (False, True):
            runs[flood].append(flood_run(tables, frames, flood))
    ref, mine = medians(runs[False]), medians(runs[True])
    flood_cpu = mine["cpu"] - ref["cpu"]
    rows.append(("8c. flood of 4-byte frames: receiver CPU it adds",
                 f"{flood_cpu * 100:.1f} % of a core (receiver {mine['cpu'] * 100:.1f} % vs {ref['cpu'] * 100:.1f} % "
                 "without the flood)", "≤ 10 % of a core", flood_cpu <= 0.10))
    rows.append(("8c. flood beside 2 good streams: their delay p99",
                 f"{mine['p99_ns'] / 1e6:.2f} ms vs {ref['p99_ns'] / 1e6:.2f} ms without the flood",
                 "≤ 1.5 × reference (+ 0.2 ms)", mine["p99_ns"] <= 1.5 * ref["p99_ns"] + 200_000))
    log("flood done")


# 8d. Memory per idle connection, fresh and after a stream has ended.
def idle_growth_kib(pid, port, count):
    base = rss_kib(pid)
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    time.sleep(1)
    grown = rss_kib(pid) - base
    return grown / count, socks


def bench_idle(tables, connections, rows):
    receiver = Headless(["--fps", "60", "--initial-queue-depth", "1", "--streams", "0"])
    receiver.wait_for_header()
    fresh, first = idle_growth_kib(receiver.proc.pid, receiver.port, connections)
    # A stream of 400 kB frames, played to its end, then as many idle ones again.
    s = sender(tables, receiver.port, 60, 60, "200M")
    s.wait(timeout=60)
    deadline = time.monotonic() + 30
    while b"SUMMARY" not in b"".join(receiver.chunks) and time.monotonic() < deadline:
        time.sleep(0.05)
    after, second = idle_growth_kib(receiver.proc.pid, receiver.port, connections)
    receiver.kill()
    for sock in first + second:
        sock.close()
    rows.append((f"8d. memory per idle connection ({connections} connections), fresh receiver",
                 f"{fresh:.1f} KiB", "≤ 300 KiB", fresh <= 300))
    rows.append((f"8d. memory per idle connection ({connections} connections), after a stream has ended",
                 f"{after:.1f} KiB", "≤ 300 KiB", after <= 300))
    log("idle connections done")


# 8e. Memory under a flood, with an initial depth that can never fill.
def fill_growth_kib(depth, seconds):
    receiver = Headless(["--fps", "1", "--initial-queue-depth", str(depth)])
    receiver.wait_for_header()
    base = rss_kib(receiver.proc.pid)
    sock = socket.create_connection(("127.0.0.1", receiver.port))
    sock.settimeout(0.1)
    chunk = b"\x04\x00\x00\x00" * 65536
    peak = base
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            sock.send(chunk)
        except socket.timeout:
            pass
        peak = max(peak, rss_kib(receiver.proc.pid))
    receiver.kill()
    sock.close()
    return peak - base


def bench_fill(seconds, rows):
    ref = fill_growth_kib(1, seconds)
    deep = fill_growth_kib(100_000_000, seconds)
    rows.append((f"8e. flood of 4-byte frames for {seconds} s, initial queue depth 100,000,000: memory growth",
                 f"{deep / 1024:.1f} MiB vs {ref / 1024:.1f} MiB at depth 1", "≤ 64 MiB", deep <= 64 * 1024))
    log("fill cap done")


def run(smoke, repeats, rows):
    tables = Workdir("yux-clock-path-")
    try:
        frames = 60 if smoke else 1200
        for name, bench in (
                ("8a", lambda: bench_page(tables, frames, repeats, rows)),
                ("8b", lambda: bench_stdout(tables, 120 if smoke else 1200, repeats,
                                            (0.5, 0.5) if smoke else (3, 3), rows)),
                ("8c", lambda: bench_flood(tables, frames, repeats, rows)),
                ("8d", lambda: bench_idle(tables, 20 if smoke else 300, rows)),
                ("8e", lambda: bench_fill(1 if smoke else 10, rows))):
            try:
                bench()
            except Exception as error:  # noqa: BLE001 - reported in the table
                log(f"benchmark {name} failed: {error!r}")
                rows.append((f"{name}. (benchmark failed)", repr(error)[:120], "", False))
    finally:
        tables.close()


FIGURES = 8


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--repeats", type=int, default=0)
    parser.add_argument("--out")
    args = parser.parse_args()
    rows = []
    started = datetime.datetime.now()
    run(args.smoke, args.repeats or (1 if args.smoke else 3), rows)
    text = [f"# yux clock path benchmarks, {started:%Y-%m-%d %H:%M}", "",
            "| Figure | Measured | Target | Met |", "|---|---|---|---|"]
    text += [f"| {name} | {value} | {target} | {'yes' if met else '**no**'} |" for name, value, target, met in rows]
    table = "\n".join(text) + "\n"
    print(table)
    if args.out:
        with open(args.out, "w") as f:
            f.write(table)
    return 0 if len(rows) == FIGURES and not any(n.endswith("(benchmark failed)") for n, *_ in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
