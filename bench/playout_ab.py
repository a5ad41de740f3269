#!/usr/bin/env python3
"""The receiver of two builds side by side: headless runs of 1 and 9 streams
at 60 fps (margins 200 µs), one build's run after the other's, alternating in
one invocation; the receiver's task switches per frame, its CPU per stream
and its ONTIME p99 for each. Prints a Markdown table.

    python3 bench/playout_ab.py BEFORE_BUILD AFTER_BUILD [--runs N] [--frames N]

Each build folder holds the yux that runs both the receiver and its senders.
Port 4462 is used: run it inside `unshare -n` with lo up."""
import argparse
import os
import statistics

import run
from common import Workdir, log


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--frames", type=int, default=600)
    args = parser.parse_args()
    work = Workdir()
    builds = {"before": args.before, "after": args.after}
    figures = {(name, streams): [] for name in builds for streams in (1, 9)}
    try:
        for _ in range(args.runs):
            for streams in (1, 9):
                for name, folder in builds.items():
                    run.YUX = os.path.join(folder, "yux")
                    figures[(name, streams)].append(run.playout_run(streams, args.frames, (200_000, 200_000), work))
                    log(f"{name}, {streams} stream(s) done")
    finally:
        work.close()
    print("| Receiver | task switches per frame | CPU per stream | ONTIME p99 |")
    print("|---|---|---|---|")
    for (name, streams), runs in sorted(figures.items(), key=lambda item: (item[0][1], item[0][0] != "before")):
        switches = ", ".join(f"{r['receiver_switches']:.1f}" for r in runs)
        cpu = ", ".join(f"{r['receiver_cpu'] * 100:.2f} %" for r in runs)
        p99 = ", ".join(f"{r['p99_ns'] / 1000:.1f} µs" for r in runs)
        print(f"| {name}, {streams} stream(s) | {switches} (median "
              f"{statistics.median(r['receiver_switches'] for r in runs):.1f}) | {cpu} (median "
              f"{statistics.median(r['receiver_cpu'] for r in runs) * 100:.2f} %) | {p99} |")


if __name__ == "__main__":
    main()
