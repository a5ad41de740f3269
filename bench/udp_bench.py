#!/usr/bin/env python3
"""Video over UDP against TCP, in one run on loopback: the receiver's CPU per
stream for one 100 Mbit/s stream and for nine 60 fps streams, each carried
once over TCP and once over UDP, and the datagrams the UDP receive buffer
dropped before yux read them (SO_RXQ_OVFL; target: none at these rates).

Every figure is the median of --runs runs. The receivers listen on ports the
system picks.

    bench/udp_bench.py [--runs 3] [--seconds 10] [--out FILE] [--smoke]
"""
import argparse
import datetime
import os
import platform
import re
import statistics
import subprocess
import sys
import time

from common import LISTEN_ANY_PORT, listening_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("YUX_BUILD", os.path.join(ROOT, "build"))
YUX = os.path.join(BUILD, "yux")


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def wait4(proc, timeout):
    """Waits for proc; (status, cpu seconds of user + system)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError(f"{proc.args[:3]} did not end in {timeout} s")
        time.sleep(0.01)


def run(transport, streams, fps, bitrate, seconds):
    """One receiver and its streams' senders; the receiver's CPU seconds, its
    frames, LOST frames, lost packets and buffer overruns."""
    udp = ["--udp"] if transport == "udp" else []
    frames = int(fps * seconds)
    receiver = subprocess.Popen([YUX, "receiver", *udp, "--headless", "--fps", str(fps), "--initial-queue-depth", "2",
                                 "--streams", str(streams), *LISTEN_ANY_PORT],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The "Listening on" line comes once the socket is bound.
    port = listening_port(receiver.stderr)
    senders = [subprocess.Popen([YUX, "sender", *udp, f"127.0.0.1:{port}", "--fps", str(fps), "--bitrate", bitrate,
                                 "--i-period", str(fps), "--i-size-multiplier", "4", "--i-index", str(i * 7),
                                 "--frames", str(frames)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
               for i in range(streams)]
    for sender in senders:
        if sender.wait(timeout=seconds + 60) != 0:
            raise RuntimeError("sender failed: " + sender.stderr.read().decode())
    out_text = []
    # Read while waiting, so that a full pipe never holds the receiver.
    import threading
    reader = threading.Thread(target=lambda: out_text.append(receiver.stdout.read()))
    reader.start()
    status, cpu = wait4(receiver, seconds + 60)
    reader.join()
    err = receiver.stderr.read()
    if status != 0:
        raise RuntimeError(f"receiver status {status}: {err}")
    out = out_text[0]
    summaries = [dict(f.split("=", 1) for f in line.split(",")[2:]) for line in out.splitlines()
                 if ",SUMMARY," in line]
    overran = re.search(r"dropped (\d+) datagrams", err)
    return {
        "cpu_per_stream_s": cpu / streams,
        "frames": sum(int(s["frames"]) for s in summaries),
        "lost": sum(int(s.get("lost", 0)) for s in summaries),
        "packets_lost": sum(int(s.get("packets_lost", 0)) for s in summaries),
        "overruns": int(overran.group(1)) if overran else 0,
    }


LOADS = [("one 100 Mbit/s stream at 30 fps", 1, 30, "100M"), ("9 x 60 fps streams of 4 Mbit/s", 9, 60, "4M")]
# Figures rows() gives: per load, UDP's CPU against TCP's and the overruns.
FIGURES = 2 * len(LOADS)


def measure(runs, seconds):
    """[(load name, {transport: median figures})] of every load over TCP and over UDP."""
    measured = []
    for name, streams, fps, bitrate in LOADS:
        figures = {}
        for transport in ("tcp", "udp"):
            results = []
            for i in range(runs):
                log(f"{name} over {transport}, run {i + 1}")
                results.append(run(transport, streams, fps, bitrate, seconds))
            figures[transport] = {k: statistics.median(r[k] for r in results) for k in results[0]}
        measured.append((name, figures))
    return measured


def rows(smoke, repeats):
    """bench/run.py's rows: (figure, measured, target, met)."""
    runs = repeats or (1 if smoke else 3)
    result = []
    for name, figures in measure(runs, 1 if smoke else 10):
        tcp, udp = figures["tcp"], figures["udp"]
        result.append((f"13. UDP receiver CPU per stream, {name}",
                       f"{udp['cpu_per_stream_s'] * 1000:.0f} ms ({udp['cpu_per_stream_s'] / tcp['cpu_per_stream_s']:.2f} x"
                       f" TCP's {tcp['cpu_per_stream_s'] * 1000:.0f} ms, same run)", "reported against TCP", None))
        result.append((f"13. UDP receive-buffer overruns, {name}",
                       f"{udp['overruns']:.0f} ({udp['packets_lost']:.0f} packets, {udp['lost']:.0f} of "
                       f"{udp['frames']:.0f} frames LOST)", "0", udp["overruns"] == 0))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--smoke", action="store_true", help="one short run of each: checks the figures come")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.smoke:
        args.runs, args.seconds = 1, 1
    table = []
    for name, figures in measure(args.runs, args.seconds):
        tcp, udp = figures["tcp"], figures["udp"]
        table.append(f"| {name} | {tcp['cpu_per_stream_s'] * 1000:.0f} ms | {udp['cpu_per_stream_s'] * 1000:.0f} ms | "
                     f"{udp['cpu_per_stream_s'] / tcp['cpu_per_stream_s']:.2f} | {udp['overruns']:.0f} (target 0) | "
                     f"{udp['packets_lost']:.0f} | {udp['lost']:.0f} of {udp['frames']:.0f} |")
    text = "\n".join([
        f"# Video over UDP against TCP ({datetime.date.today()}, {platform.node()}, {os.cpu_count()} cores)",
        "",
        f"Loopback, {args.seconds:g} s of streaming per run, median of {args.runs} runs; the receiver's CPU (user +"
        " system) over the whole run divided by its streams.",
        "",
        "| Load | TCP CPU per stream | UDP CPU per stream | UDP / TCP | receive-buffer overruns | packets lost |"
        " frames LOST |",
        "|---|---|---|---|---|---|---|",
        *table,
        "",
    ])
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
