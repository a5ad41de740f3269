#!/usr/bin/env python3
"""`yux analyze` on a long recording: wall time and peak resident memory.

Writes a receiver report of FRAMES frames (default 1,000,000, one stream at
60 fps, recorded with --arrivals at initial queue depth 2: arrival jitter of
up to 5 ms and a 120 ms stall every 5,000 frames), runs `yux analyze` on it
with --json and every threshold, and measures its wall time and peak resident
memory. The reference, measured in the same run on the same file, is `wc -l`:
the cost of reading the bytes once. Figures are medians over --repeats runs.

A second recording holds STREAM_START_BYTES of stream start lines (about
300,000 streams of no frames): `yux analyze` with --json and --html on it
must stay under the same memory target, its report being made a stream at
a time and plotting only some of them.
Needs no network. Prints a Markdown table and writes it to --out (default
bench/results/DATE-analyze.md).
"""
import argparse
import datetime
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("YUX_BUILD", os.path.join(ROOT, "build"))
YUX = os.path.join(BUILD, "yux")

PERIOD_NS = 1_000_000_000 // 60
DEPTH = 2
TARGET_SECONDS = 1.0
TARGET_MB = 200
STREAM_START_BYTES = 12_700_000


def write_recording(path, frames, seed=7):
    """Plays arrivals through the playout clock's rule at DEPTH, as a live run prints them."""
    rng = random.Random(seed)
    arrivals = []
    last = 0
    for n in range(frames):
        t = n * PERIOD_NS + rng.randrange(0, 5_000_000)
        if n % 5000 == 4999:
            t += 120_000_000
        last = max(last, t)
        arrivals.append(last)
    start = arrivals[DEPTH - 1]
    shown = None
    with open(path, "w") as out:
        out.write("streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns\n")
        out.write("Starting stream 0 from 192.0.2.9:50312\n")
        lines = []
        for n, arrival in enumerate(arrivals):
            slot = start + n * PERIOD_NS
            reach = slot if shown is None else max(slot, shown + 20_000)
            if arrival <= reach:
                status, shown = "ONTIME", reach + 15_000
            else:
                status, shown = "DELAYED", arrival + 15_000
            size = 40_000 if n % 60 == 0 else 8_000
            lines.append(f"0,{status},{n + 1},{size},{shown - start},{shown - slot},{arrival - start}\n")
            if len(lines) == 10_000:
                out.writelines(lines)
                lines = []
        out.writelines(lines)


def write_start_lines(path, size_bytes):
    """A receiver's header and then start lines of streams 0, 1, ... up to size_bytes."""
    with open(path, "w") as out:
        out.write("streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n")
        written, n, lines = 0, 0, []
        while written < size_bytes:
            line = f"Starting stream {n} from 10.0.0.2:50312\n"
            lines.append(line)
            written += len(line)
            n += 1
        out.writelines(lines)
    return n


def measure(argv):
    """Wall seconds and peak resident MB of argv, its output discarded."""
    before = time.monotonic()
    with subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as proc:
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - before
    return seconds, usage.ru_maxrss / 1024, proc.returncode


def figures(frames, repeats):
    """Median wall time (s) and peak memory (MB) of analyze and of the reference, and the file's size (MB)."""
    with tempfile.TemporaryDirectory(prefix="yux-analyze-bench-") as work:
        recording = os.path.join(work, "run.csv")
        # Written by a process of its own: a child forked from a large
        # process would count that process's memory as its own peak.
        subprocess.run([sys.executable, __file__, "--write", recording, "--frames", str(frames)], check=True)
        size_mb = os.path.getsize(recording) / 1e6
        json_path = os.path.join(work, "run.json")
        analyze = [YUX, "analyze", recording, "--json", json_path, "--max-delay-p99", "50ms",
                   "--max-delayed", "0.5%", "--max-freezes", "10"]
        runs, references = [], []
        for _ in range(repeats):
            seconds, mb, status = measure(analyze)
            if status not in (0, 3):
                raise RuntimeError(f"yux analyze ended with status {status}")
            runs.append((seconds, mb))
            seconds, mb, _ = measure(["wc", "-l", recording])
            references.append((seconds, mb))

    wall = statistics.median(r[0] for r in runs)
    peak = statistics.median(r[1] for r in runs)
    ref_wall = statistics.median(r[0] for r in references)
    ref_peak = statistics.median(r[1] for r in references)
    return wall, peak, ref_wall, ref_peak, size_mb


def many_streams(size_bytes, repeats):
    """Median wall time (s) and peak memory (MB) of analyze with --json and --html on start lines, and the streams."""
    with tempfile.TemporaryDirectory(prefix="yux-analyze-bench-") as work:
        recording = os.path.join(work, "starts.csv")
        streams = write_start_lines(recording, size_bytes)
        analyze = [YUX, "analyze", recording, "--json", os.path.join(work, "run.json"), "--html",
                   os.path.join(work, "report.html")]
        runs = []
        for _ in range(repeats):
            seconds, mb, status = measure(analyze)
            if status != 0:
                raise RuntimeError(f"yux analyze ended with status {status}")
            runs.append((seconds, mb))
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs), streams


def rows(frames, repeats, start_bytes=STREAM_START_BYTES):
    """The figures as rows of bench/run.py's table."""
    wall, peak, ref_wall, ref_peak, size_mb = figures(frames, repeats)
    many_wall, many_peak, streams = many_streams(start_bytes, repeats)
    return [
        (f"9. analyze --json --html of {streams:,} streams ({start_bytes / 1e6:.1f} MB of start lines): peak "
         f"resident memory", f"{many_peak:.1f} MB in {many_wall:.2f} s", f"< {TARGET_MB} MB", many_peak < TARGET_MB),
        (f"9. analyze of {frames:,} frames ({size_mb:.1f} MB): wall time",
         f"{wall:.3f} s vs `wc -l` {ref_wall:.3f} s", f"< {TARGET_SECONDS:.0f} s", wall < TARGET_SECONDS),
        (f"9. analyze of {frames:,} frames: peak resident memory",
         f"{peak:.1f} MB vs `wc -l` {ref_peak:.1f} MB", f"< {TARGET_MB} MB", peak < TARGET_MB),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out")
    parser.add_argument("--write", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write:
        write_recording(args.write, args.frames)
        return
    if not os.access(YUX, os.X_OK):
        sys.exit(f"{YUX} is missing: build it first (./scripts/build.sh build yux)")

    wall, peak, ref_wall, ref_peak, size_mb = figures(args.frames, args.repeats)
    many_wall, many_peak, streams = many_streams(STREAM_START_BYTES, args.repeats)
    now = datetime.datetime.now()
    table = [
        f"# yux analyze benchmark, {now:%Y-%m-%d %H:%M}",
        "",
        f"Machine: {os.cpu_count()} cores, {platform.system()} {platform.release()}, "
        f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}.",
        f"Recording: {args.frames:,} frames of one stream at 60 fps with arrivals, {size_mb:.1f} MB. "
        f"Median of {args.repeats} runs; reference `wc -l` on the same file in the same run.",
        "",
        "| Figure | Measured | Reference (`wc -l`) | Target | Met |",
        "|---|---|---|---|---|",
        f"| analyze wall time | {wall:.3f} s | {ref_wall:.3f} s (×{wall / ref_wall:.1f}) | < {TARGET_SECONDS:.0f} s "
        f"| {'yes' if wall < TARGET_SECONDS else '**no**'} |",
        f"| analyze peak resident memory | {peak:.1f} MB | {ref_peak:.1f} MB | < {TARGET_MB} MB "
        f"| {'yes' if peak < TARGET_MB else '**no**'} |",
        f"| analyze --json --html of {streams:,} streams ({STREAM_START_BYTES / 1e6:.1f} MB of start lines): peak "
        f"resident memory | {many_peak:.1f} MB ({many_wall:.2f} s) | – | < {TARGET_MB} MB "
        f"| {'yes' if many_peak < TARGET_MB else '**no**'} |",
        "",
    ]
    text = "\n".join(table)
    print(text)
    out = args.out or os.path.join(ROOT, "bench", "results", f"{now:%Y-%m-%d}-analyze.md")
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
