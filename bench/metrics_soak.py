#!/usr/bin/env python3
"""A receiver scraped for a long time while streams come and go keeps its
memory and its series count flat.

Two headless receivers with --streams 0 run side by side for the same
minutes, each fed the same churn of short streams (each connects, sends 10
frames of 100 bytes and the end-of-stream marker, and closes): one with
--metrics, scraped every second by a client of ours, and one without, the
reference. Every 10 s both resident memories are read, and the series count
of the scraped one (its exposition's sample lines).

A headless run keeps about 0.3 KB of figures per ended stream for its end
(README), so both receivers grow by that; what --metrics adds on top must not
grow. Targets, after the warm-up (the first 2 minutes):
- the scraped receiver's growth per stream at most the reference's + 16 bytes;
- its series count never above the warm-up's by more than 10 %.

    bench/metrics_soak.py [--minutes 10] [--per-minute 3000] [--warm-up 120] [--out FILE]

Needs build/yux; the receivers listen on ports the system picks. The clients
spread their connections over loopback addresses 127.0.0.2 to 127.0.0.251,
so that their ports in TIME_WAIT never run out.
"""
import argparse
import datetime
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from common import log, rss_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
YUX = os.path.join(os.environ.get("YUX_BUILD", os.path.join(ROOT, "build")), "yux")
FRAME = (100).to_bytes(4, "little") + b"YUXF" + b"\x00" * 92
STREAM = FRAME * 10 + b"\x00\x00\x00\x00"
WARM_UP_S = 120
SAMPLE_EVERY_S = 10


class Receiver:
    def __init__(self, metrics):
        self.out = tempfile.NamedTemporaryFile(delete=False)
        self.err = tempfile.NamedTemporaryFile(delete=False)
        argv = [YUX, "receiver", "--headless", "--fps", "1000", "--initial-queue-depth", "1", "--streams", "0",
                "--listen", "127.0.0.1:0"]
        if metrics:
            argv += ["--metrics", "127.0.0.1:0"]
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err)
        self.port = int(self.wait_for(r"Listening on 127\.0\.0\.1:(\d+)"))
        self.url = "http://" + self.wait_for(r"Metrics on http://([\d.:]+/metrics)") if metrics else None
        self.sent = 0

    def wait_for(self, pattern):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = re.search(pattern, open(self.err.name).read())
            if found:
                return found.group(1)
            time.sleep(0.01)
        raise RuntimeError(f"the receiver never said {pattern!r}")

    def feed(self, per_minute, until):
        """Short streams at per_minute a minute until the monotonic time until."""
        interval = 60 / per_minute
        next_at = time.monotonic()
        while time.monotonic() < until:
            sock = socket.socket()
            sock.bind((f"127.0.0.{2 + self.sent % 250}", 0))
            try:
                sock.connect(("127.0.0.1", self.port))
                sock.sendall(STREAM)
            finally:
                sock.close()
            self.sent += 1
            next_at += interval
            time.sleep(max(0, next_at - time.monotonic()))

    def series(self):
        with urllib.request.urlopen(self.url, timeout=10) as answer:
            text = answer.read().decode()
        return sum(1 for line in text.splitlines() if line and not line.startswith("#"))

    def summaries(self):
        with open(self.out.name, "rb") as f:
            return f.read().count(b",SUMMARY,")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.unlink(self.out.name)
        os.unlink(self.err.name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--per-minute", type=int, default=3000, help="short streams a minute, per receiver")
    parser.add_argument("--warm-up", type=float, default=WARM_UP_S, help="seconds before the figures count")
    parser.add_argument("--out", help="write the results here")
    args = parser.parse_args()

    scraped, reference = Receiver(True), Receiver(False)
    samples = []  # (seconds, streams summed up by each, rss of each, series)
    stop_scraping = threading.Event()
    scrape_failures = []

    def scrape():
        while not stop_scraping.wait(1):
            try:
                scraped.series()
            except OSError as error:
                scrape_failures.append(str(error))

    try:
        started = time.monotonic()
        until = started + args.minutes * 60
        feeders = [threading.Thread(target=r.feed, args=(args.per_minute, until), daemon=True)
                   for r in (scraped, reference)]
        for t in feeders:
            t.start()
        threading.Thread(target=scrape, daemon=True).start()
        while time.monotonic() < until:
            time.sleep(SAMPLE_EVERY_S)
            sample = (time.monotonic() - started, scraped.summaries(), reference.summaries(),
                      rss_kib(scraped.proc.pid), rss_kib(reference.proc.pid), scraped.series())
            samples.append(sample)
            log(f"{sample[0]:.0f} s: streams {sample[1]} / {sample[2]}, RSS {sample[3]} / {sample[4]} KiB, "
                f"series {sample[5]}")
        for t in feeders:
            t.join()
        stop_scraping.set()
    finally:
        scraped.close()
        reference.close()

    warm = next(s for s in samples if s[0] >= args.warm_up)
    end = samples[-1]
    growth_scraped = (end[3] - warm[3]) * 1024 / max(1, end[1] - warm[1])
    growth_reference = (end[4] - warm[4]) * 1024 / max(1, end[2] - warm[2])
    after = [s[5] for s in samples if s[0] >= args.warm_up]
    memory_ok = growth_scraped <= growth_reference + 16
    series_ok = max(after) <= warm[5] * 1.1
    rows = [
        "| Figure | Scraped (--metrics) | Reference (no --metrics) | Target | Met |",
        "|---|---|---|---|---|",
        f"| streams taken in {args.minutes:g} min | {end[1]} | {end[2]} | {args.per_minute}/min each | |",
        f"| resident memory at {warm[0]:.0f} s, at the end | {warm[3] / 1024:.1f} MiB, {end[3] / 1024:.1f} MiB | "
        f"{warm[4] / 1024:.1f} MiB, {end[4] / 1024:.1f} MiB | | |",
        f"| growth per stream after the warm-up | {growth_scraped:.0f} bytes | {growth_reference:.0f} bytes | "
        f"≤ reference + 16 bytes | {'yes' if memory_ok else '**no**'} |",
        f"| series at {warm[0]:.0f} s; fewest and most after | {warm[5]}; {min(after)}, {max(after)} | | "
        f"≤ warm-up's + 10 % | {'yes' if series_ok else '**no**'} |",
        f"| failed scrapes | {len(scrape_failures)} | | 0 | {'yes' if not scrape_failures else '**no**'} |",
    ]
    header = (f"# Metrics soak, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC\n\n"
              f"{os.uname().nodename}, {os.cpu_count()} processors; `bench/metrics_soak.py --minutes {args.minutes:g} "
              f"--per-minute {args.per_minute}`: two receivers side by side, scraped every second; "
              f"samples every {SAMPLE_EVERY_S} s.\n\n")
    curve = "\n\nSamples (s, streams, RSS KiB scraped / reference, series):\n\n" + "\n".join(
        f"    {s[0]:.0f} {s[1]} {s[3]} / {s[4]} {s[5]}" for s in samples) + "\n"
    text = header + "\n".join(rows) + "\n" + curve
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    return 0 if memory_ok and series_ok and not scrape_failures else 1


if __name__ == "__main__":
    sys.exit(main())
