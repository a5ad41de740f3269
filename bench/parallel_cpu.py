#!/usr/bin/env python3
"""Benchmark 11: N streams from one `yux sender --parallel N` against N
separate `yux sender` processes, in the same run, into `pacing_reader` (not
yux's receiver):

- CPU per stream: user + system time of the one process over N, against the
  separate senders' total over N (each child's own rusage, from wait4);
- pacing: the pooled p99 lateness of the frames as the reader saw them
  arrive, (t_k - t_0) - k × period of each stream less its minimum.

Targets: CPU per stream ≤ the separate senders'; with the streams' starts
spread over a period by --stagger, p99 ≤ 1.5 × the separate senders' + 50 µs
(both are mostly the machine's wake-up noise). Without a stagger every
stream's frame is due at the same moment and the eight writes meet in the
kernel and in the reader: that figure is reported, not judged.

    bench/parallel_cpu.py [--streams 8] [--seconds 10] [--repeats 3] [--smoke]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

from common import Workdir, log

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("YUX_BUILD", os.path.join(ROOT, "build"))
YUX = os.path.join(BUILD, "yux")
READER = os.path.join(BUILD, "pacing_reader")
FPS = 60
BITRATE = "4M"
FIGURES = 3


def wait_cpu(proc, timeout):
    """Waits for proc; its user + system seconds (its own, from wait4)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                raise RuntimeError(f"sender ended with status {code}")
            return usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("sender did not end in time")
        time.sleep(0.01)


def one_run(mode, streams, seconds, work):
    """(CPU seconds per stream, p99 lateness ns) of one run. "parallel" has
    every stream due at the same moments; "staggered" spreads their starts
    over one frame period, as separate senders started by hand are spread."""
    reader = subprocess.Popen([READER, str(streams), str(FPS)], stdout=subprocess.PIPE, text=True)
    word, port = reader.stdout.readline().split()
    assert word == "listening"
    argv = [YUX, "sender", f"127.0.0.1:{port}", "--fps", str(FPS), "--bitrate", BITRATE, "--time", f"{seconds}s",
            "--frame-table", work.flat]
    if mode == "parallel":
        senders = [subprocess.Popen([*argv, "--parallel", str(streams)], stdout=subprocess.DEVNULL)]
    elif mode == "staggered":
        stagger_us = 1_000_000 // FPS // streams
        senders = [subprocess.Popen([*argv, "--parallel", str(streams), "--stagger", f"{stagger_us}us"],
                                    stdout=subprocess.DEVNULL)]
    else:
        senders = [subprocess.Popen(argv, stdout=subprocess.DEVNULL) for _ in range(streams)]
    cpu = sum(wait_cpu(sender, seconds + 30) for sender in senders)
    out, _ = reader.communicate(timeout=30)
    return cpu / streams, json.loads(out)["p99_ns"]


def rows(smoke, repeats, streams=8, seconds=None):
    seconds = seconds or (2 if smoke else 10)
    work = Workdir()
    figures = {"parallel": ([], []), "staggered": ([], []), "separate": ([], [])}
    try:
        for _ in range(repeats):
            # Side by side in each repeat, in turn, so that a change of the
            # machine's load weighs on both.
            for mode in figures:
                cpu, p99 = one_run(mode, streams, seconds, work)
                figures[mode][0].append(cpu)
                figures[mode][1].append(p99)
    finally:
        work.close()
    cpu = {mode: statistics.median(f[0]) for mode, f in figures.items()}
    p99 = {mode: statistics.median(f[1]) for mode, f in figures.items()}
    log("parallel senders done")
    seconds_text = f"{streams} streams, {FPS} fps, {BITRATE}, {seconds} s"
    ratio = cpu["parallel"] / cpu["separate"] if cpu["separate"] else float("inf")
    return [
        (f"11. CPU per stream, --parallel {streams} vs {streams} senders ({seconds_text})",
         f"{100 * cpu['parallel'] / seconds:.2f} % vs {100 * cpu['separate'] / seconds:.2f} % of a core (×{ratio:.2f})",
         "≤ the separate senders'", ratio <= 1.0),
        (f"11. pacing p99 lateness, --parallel {streams} vs {streams} senders ({seconds_text})",
         f"{p99['parallel'] / 1000:.1f} µs vs {p99['separate'] / 1000:.1f} µs",
         "reported: every stream's frame due at the same moment", None),
        (f"11. pacing p99 lateness, --parallel {streams} --stagger (a period over {streams}) vs {streams} senders "
         f"({seconds_text})",
         f"{p99['staggered'] / 1000:.1f} µs vs {p99['separate'] / 1000:.1f} µs",
         "≤ 1.5 × separate + 50 µs", p99["staggered"] <= 1.5 * p99["separate"] + 50_000),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--streams", type=int, default=8)
    parser.add_argument("--seconds", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    result = rows(args.smoke, args.repeats, args.streams, args.seconds or None)
    for name, value, target, met in result:
        print(f"| {name} | {value} | {target} | {'—' if met is None else 'yes' if met else '**no**'} |")
    return 0 if all(met is not False for *_, met in result) else 1


if __name__ == "__main__":
    sys.exit(main())
