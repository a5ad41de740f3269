#!/usr/bin/env python3
"""Stop signals against a headless run with thresholds.

Three kinds of run, each a headless receiver with --max-freezes 1000 (a
threshold every stream here passes) and one sender of 120 frames at 60 fps:

- timeout: the receiver runs under `timeout --preserve-status -s INT T`, T spread from 0.2 s
  (before the sender's first frame) to 2.4 s (after its last), so that the
  signal falls in every phase of a run;
- double: once 5 frame lines are out, two SIGINTs 1 ms apart;
- reference: no signal, the run ends with its one stream (--streams 1).

Every run must print a SUMMARY line for each stream it started, then its
VERDICT, and exit with the status README documents: 0 when a stream was
measured and passed, 3 (VERDICT,fail) when the signal came before any
stream with thresholds set. The wrap-up time is from the (first) signal,
or from the sender's end for the reference, to the receiver's exit.

    bench/signals.py [RUNS]     (default 100 of each signalled kind, 20 references)

Needs build/yux; every receiver listens on a port the system picks.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from common import log, percentile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
YUX = os.path.join(os.environ.get("YUX_BUILD", os.path.join(ROOT, "build")), "yux")
RECEIVER = ["receiver", "--headless", "--fps", "60", "--initial-queue-depth", "1", "--listen", "127.0.0.1:0",
            "--max-freezes", "1000"]
FRAMES = "120"


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def port_of(err_path, proc):
    found = []

    def listening():
        match = re.search(r"Listening on 127\.0\.0\.1:(\d+)", open(err_path).read())
        if match:
            found.append(int(match.group(1)))
        return bool(found) or proc.poll() is not None

    wait_for(listening, 10)
    return found[0] if found else None


def frame_lines(text):
    return len(re.findall(r"^0,(?:ONTIME|DELAYED),", text, re.M))


def judge(out, status, must_measure):
    """Whether a run's output and status are what README documents; the reason when not."""
    started = len(re.findall(r"^Starting stream \d+ from ", out, re.M))
    summaries = len(re.findall(r"^\d+,SUMMARY,", out, re.M))
    if summaries != started:
        return f"{summaries} SUMMARY lines for {started} streams"
    verdict = re.findall(r"^VERDICT,(pass|fail)$", out, re.M)
    if len(verdict) != 1 or not out.rstrip("\n").split("\n")[-1].startswith(("VERDICT,", "VIOLATION,")):
        return "no VERDICT line at the end"
    measured = re.search(r"^\d+,SUMMARY,frames=([1-9]\d*),", out, re.M) is not None
    if must_measure and not measured:
        return "no frame measured"
    expected = 0 if measured else 3
    if verdict[0] != ("pass" if measured else "fail"):
        return f"VERDICT,{verdict[0]} with {'frames' if measured else 'nothing'} measured"
    if status != expected:
        return f"status {status}, documented {expected}"
    return None


def one_run(kind, at_s):
    out = tempfile.NamedTemporaryFile(delete=False)
    err = tempfile.NamedTemporaryFile(delete=False)
    argv = [YUX, *RECEIVER] if kind != "reference" else [YUX, *RECEIVER, "--streams", "1"]
    if kind == "timeout":
        # Without --preserve-status, timeout exits 124 whatever the run said.
        argv = ["timeout", "--preserve-status", "-s", "INT", f"{at_s:.3f}", *argv]
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdout=out, stderr=err)
    sender = None
    try:
        port = port_of(err.name, proc)
        if port is not None:
            sender = subprocess.Popen([YUX, "sender", f"127.0.0.1:{port}", "--fps", "60", "--bitrate", "1M",
                                       "--frames", FRAMES, "--i-period", "60", "--i-size-multiplier", "4"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kind == "double":
            wait_for(lambda: frame_lines(open(out.name).read()) >= 5, 10)
            proc.send_signal(signal.SIGINT)
            signalled = time.monotonic()
            time.sleep(0.001)
            proc.send_signal(signal.SIGINT)
        elif kind == "reference":
            sender.wait(10)
            signalled = time.monotonic()
        else:
            signalled = started + at_s
        status = proc.wait(15)
        wrap_up_s = time.monotonic() - signalled
    finally:
        if proc.poll() is None:
            proc.kill()
        if sender is not None:
            try:
                sender.wait(10)
            except subprocess.TimeoutExpired:
                sender.kill()
    text = open(out.name).read()
    os.unlink(out.name)
    os.unlink(err.name)
    # A signal at 0.2 s may come before the first frame; the others follow frames.
    must_measure = kind != "timeout" or at_s >= 0.5
    return judge(text, status, must_measure), status, max(0.0, wrap_up_s)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    references = max(1, runs // 5)
    plans = [("timeout", runs), ("double", runs), ("reference", references)]
    results = {}
    for kind, count in plans:
        failures, statuses, wrap_ups = [], {}, []
        for i in range(count):
            # 0.2 s to 2.4 s: before the first frame to after the last one (2 s of frames).
            at_s = 0.2 + 2.2 * i / max(1, count - 1)
            why, status, wrap_up_s = one_run(kind, at_s)
            statuses[status] = statuses.get(status, 0) + 1
            wrap_ups.append(wrap_up_s)
            if why:
                failures.append(f"run {i} ({kind}, {at_s:.2f} s): {why}")
                log(failures[-1])
        results[kind] = (count, failures, statuses, wrap_ups)
        log(f"{kind}: {count - len(failures)} of {count} as documented")

    rows = ["| runs | as documented (target: all) | exit statuses | wrap-up p50 / p99 / max (target: max < 5 s) |",
            "|---|---|---|---|"]
    names = {"timeout": "`timeout -s INT` at 0.2 to 2.4 s", "double": "two SIGINTs 1 ms apart",
             "reference": "reference: no signal, the stream ends"}
    for kind, _ in plans:
        count, failures, statuses, wrap_ups = results[kind]
        shown = ", ".join(f"{s}: {n}" for s, n in sorted(statuses.items()))
        rows.append(f"| {names[kind]} | {count - len(failures)} of {count} | {shown} | "
                    f"{percentile(wrap_ups, 50) * 1000:.0f} / {percentile(wrap_ups, 99) * 1000:.0f} / "
                    f"{max(wrap_ups) * 1000:.0f} ms |")
    print("\n".join(rows))
    return 0 if all(not results[k][1] for k, _ in plans) and max(results["double"][3]) < 5 else 1


if __name__ == "__main__":
    sys.exit(main())
