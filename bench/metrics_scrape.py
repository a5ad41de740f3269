#!/usr/bin/env python3
"""A scrape costs the playout clocks nothing.

A headless receiver plays 9 streams at 60 fps from 9 `yux sender`s on
loopback, twice in each repeat: with --metrics, scraped every 100 ms by a
client of ours (the scraped run), and without --metrics (the reference, in
the same invocation, alternating). Compared: the DELAYED frames, and the late
share (frames whose report line says more than 1 ms after the slot). Target:
no more DELAYED frames than the reference, a late share within the
reference's + 0.2 percentage points. Also said: how long a scrape took and
its size.

    bench/metrics_scrape.py [--frames N] [--repeats R] [--out FILE]

Needs build/yux; everything listens on ports the system picks.
"""
import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from common import log, medians

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
YUX = os.path.join(os.environ.get("YUX_BUILD", os.path.join(ROOT, "build")), "yux")
STREAMS = 9
FPS = 60
SCRAPE_EVERY_S = 0.1


def wait_for_stderr(path, pattern, timeout_s=10):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        found = re.search(pattern, open(path).read())
        if found:
            return found.group(1)
        time.sleep(0.01)
    raise RuntimeError(f"the receiver never said {pattern!r}")


def one_run(frames, scraped):
    out = tempfile.NamedTemporaryFile(delete=False)
    err = tempfile.NamedTemporaryFile(delete=False)
    argv = [YUX, "receiver", "--headless", "--fps", str(FPS), "--initial-queue-depth", "3", "--streams",
            str(STREAMS), "--listen", "127.0.0.1:0"]
    if scraped:
        argv += ["--metrics", "127.0.0.1:0"]
    proc = subprocess.Popen(argv, stdout=out, stderr=err)
    scrapes = []
    stop = threading.Event()
    try:
        port = wait_for_stderr(err.name, r"Listening on 127\.0\.0\.1:(\d+)")
        if scraped:
            url = "http://" + wait_for_stderr(err.name, r"Metrics on http://([\d.:]+/metrics)")

            def scrape():
                next_at = time.monotonic()
                while not stop.is_set():
                    started = time.monotonic()
                    try:
                        with urllib.request.urlopen(url, timeout=5) as answer:
                            size = len(answer.read())
                        scrapes.append((time.monotonic() - started, size))
                    except OSError:
                        pass
                    next_at += SCRAPE_EVERY_S
                    time.sleep(max(0, next_at - time.monotonic()))

            threading.Thread(target=scrape, daemon=True).start()
        senders = [subprocess.Popen([YUX, "sender", f"127.0.0.1:{port}", "--fps", str(FPS), "--bitrate", "4M",
                                     "--i-period", "60", "--i-size-multiplier", "5", "--i-index", str(7 * i),
                                     "--frames", str(frames)], stdout=subprocess.DEVNULL)
                   for i in range(STREAMS)]
        for s in senders:
            s.wait(timeout=frames / FPS + 60)
        proc.wait(timeout=60)
    finally:
        stop.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = [l.split(",") for l in open(out.name).read().splitlines()]
    os.unlink(out.name)
    os.unlink(err.name)
    played = [f for f in lines if len(f) == 6 and f[1] in ("ONTIME", "DELAYED")]
    figures = {
        "frames": len(played),
        "delayed": sum(1 for f in played if f[1] == "DELAYED"),
        "late_share": sum(1 for f in played if int(f[5]) > 1_000_000) / max(1, len(played)),
    }
    if scraped:
        times = sorted(t for t, _ in scrapes)
        figures["scrapes"] = len(scrapes)
        figures["scrape_p50_ms"] = statistics.median(times) * 1000 if times else 0
        figures["scrape_max_ms"] = times[-1] * 1000 if times else 0
        figures["scrape_bytes"] = max((s for _, s in scrapes), default=0)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=1800, help="frames per stream (default 1800: 30 s)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--out", help="append the results table to this file")
    args = parser.parse_args()

    runs = {True: [], False: []}
    for repeat in range(args.repeats):
        for scraped in (True, False):
            runs[scraped].append(one_run(args.frames, scraped))
            log(f"repeat {repeat + 1}, {'scraped' if scraped else 'reference'}: {runs[scraped][-1]}")
    mine, ref = medians(runs[True]), medians(runs[False])
    expected = STREAMS * args.frames
    complete = mine["frames"] == expected and ref["frames"] == expected
    late_ok = mine["late_share"] <= ref["late_share"] + 0.002
    delayed_ok = mine["delayed"] <= ref["delayed"]
    rows = [
        "| Figure | Scraped every 100 ms | Reference (no --metrics) | Target | Met |",
        "|---|---|---|---|---|",
        f"| frames reported of {STREAMS} streams × {args.frames} | {mine['frames']:.0f} | {ref['frames']:.0f} | all "
        f"| {'yes' if complete else '**no**'} |",
        f"| DELAYED frames | {mine['delayed']:.0f} | {ref['delayed']:.0f} | ≤ reference | "
        f"{'yes' if delayed_ok else '**no**'} |",
        f"| late share (line delay > 1 ms) | {100 * mine['late_share']:.3f} % | {100 * ref['late_share']:.3f} % | "
        f"≤ reference + 0.2 pt | {'yes' if late_ok else '**no**'} |",
        f"| scrapes per run; time p50, max; size | {mine['scrapes']:.0f}; {mine['scrape_p50_ms']:.2f} ms, "
        f"{mine['scrape_max_ms']:.2f} ms; {mine['scrape_bytes'] / 1024:.1f} KiB | | | |",
    ]
    text = "\n".join(rows) + "\n"
    header = (f"# Metrics scrapes against the playout clocks, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} "
              f"UTC\n\n{os.uname().nodename}, {os.cpu_count()} processors; `bench/metrics_scrape.py --frames "
              f"{args.frames} --repeats {args.repeats}` (medians of {args.repeats}).\n\n")
    print(header + text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(header + text)
    return 0 if complete and late_ok and delayed_ok else 1


if __name__ == "__main__":
    sys.exit(main())
