#!/usr/bin/env python3
"""The sender's departures against the wire, and what the stamps cost.

- 6 Mbit/s into a 4 Mbit/s link (the network lab's tbf), with reno and with
  bbr: the queue grows for the whole run, so the last frame is the latest.
  The reference is a capture of the receiver's end of the link (tcpdump, the
  kernel's nanosecond stamps): the last frame is as late on the wire as its
  last byte's packet came after its send time. The send times are put on the
  capture's clock by the first frame, which leaves at once on an idle link:
  its first packet's time less the elapsed time the sender logged for it is
  the stream's start. Target: the sender's `left_late_max_ns` within one
  frame period of that.
- The sender's CPU per stream (benchmark 4's load: 61 fps of 62.5 kB frames
  into a headless receiver on the loopback) with the transmit stamps, against
  the same run without them (YUX_TRANSMIT_STAMPS=off). Target: ≤ 1.2 ×.

Needs root, tcpdump and iproute2 for the first part. Usable on its own or as
benchmark 11 of bench/run.py.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from common import Workdir, log, medians

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "netlab"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
BUILD = os.environ.get("YUX_BUILD", os.path.join(ROOT, "build"))
YUX = os.path.join(BUILD, "yux")

import netlab  # noqa: E402
import netlab_bench  # noqa: E402
import netlab_test  # noqa: E402

NS_PER_S = 1_000_000_000
CONGESTION = ["reno", "bbr"]
OVERLOAD = {"rate": 4_000_000, "fps": 30, "bitrate": "6M", "i_period": 30, "i_mult": 11, "i_index": 10}
CPU_STREAMS = 1
# Figures per run: one per congestion control, then the CPU row.
FIGURES = len(CONGESTION) + 1


def summary_of(lines):
    """The fields of the sender's SUMMARY line."""
    for line in reversed(lines):
        if line.startswith("SUMMARY,"):
            return {k: int(v) for k, v in (f.split("=", 1) for f in line.split(",")[1:])}
    raise ValueError("the sender printed no summary")


def first_elapsed_ns(lines):
    """The elapsed time the sender logged for its first frame."""
    for line in lines:
        if line.startswith("sending frame,1,"):
            text = line.rsplit(",", 1)[1]
            for unit, scale in (("ns", 1), ("µs", 1_000), ("ms", 1_000_000), ("s", NS_PER_S)):
                if text.endswith(unit):
                    return round(float(text[:-len(unit)]) * scale)
    raise ValueError("the sender logged no first frame")


def overload_run(congestion, frames, work):
    period = NS_PER_S // OVERLOAD["fps"]
    capture_path = os.path.join(work, f"overload-{congestion}.pcap")
    receiver_argv = [YUX, "receiver", "--headless", "--fps", str(OVERLOAD["fps"]), "--initial-queue-depth", "2",
                     "--arrivals", "--streams", "1", "--listen", f"{netlab.RECEIVER_ADDRESS}:4462"]
    sender_argv = [YUX, "sender", f"{netlab.RECEIVER_ADDRESS}:4462", "--fps", str(OVERLOAD["fps"]), "--bitrate",
                   OVERLOAD["bitrate"], "--i-period", str(OVERLOAD["i_period"]), "--i-size-multiplier",
                   str(OVERLOAD["i_mult"]), "--i-index", str(OVERLOAD["i_index"]), "--frames", str(frames)]
    with netlab.Lab(OVERLOAD["rate"], burst_bytes=netlab_test.BURST_BYTES, congestion=congestion) as lab:
        receiver = lab.popen("receiver", receiver_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lab.wait_listening(4462, receiver)
        capture = netlab_test.start_capture(lab, capture_path)
        sender = lab.popen("sender", sender_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        timeout = frames / OVERLOAD["fps"] * 3 + 30
        sender_out, sender_err = sender.communicate(timeout=timeout)
        receiver_out, receiver_err = receiver.communicate(timeout=timeout)
        netlab_test.stop_capture(capture)
    if sender.returncode != 0:
        raise RuntimeError(f"sender status {sender.returncode}: {sender_err}")
    sender_lines = sender_out.splitlines()
    received, _, _, _ = netlab_test.parse_receiver(receiver_out.splitlines())
    sizes = [f["size"] for f in received]
    if len(sizes) != frames:
        raise RuntimeError(f"the receiver reported {len(sizes)} of {frames} frames: {receiver_err}")
    packets = netlab_bench.read_pcap(capture_path)
    wire = netlab_bench.wire_arrivals(packets, sizes)
    first_data = min(stamp for stamp, _, payload, _ in packets if payload > 0)
    start = first_data - first_elapsed_ns(sender_lines)
    wire_last_late = wire[-1] - (start + (frames - 1) * period)
    summary = summary_of(sender_lines)
    return {"left_late_max_ns": summary["left_late_max_ns"], "wire_last_late_ns": wire_last_late,
            "send_late_max_ns": summary["send_late_max_ns"], "unstamped_frames": summary["unstamped_frames"],
            "error_ns": abs(summary["left_late_max_ns"] - wire_last_late)}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_run(stamps, frames, work):
    """CPU of one sender (share of a core over its run) into a headless receiver on the loopback."""
    port = free_port()
    out = open(work.file("cpu-receiver.out"), "w")
    receiver = subprocess.Popen([YUX, "receiver", "--headless", "--fps", "60", "--initial-queue-depth", "3",
                                 "--streams", str(CPU_STREAMS), "--listen", f"127.0.0.1:{port}"],
                                stdout=out, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not open(work.file("cpu-receiver.out")).read().startswith("streams,"):
        if receiver.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("receiver did not start")
        time.sleep(0.01)
    env = {**os.environ, "YUX_TRANSMIT_STAMPS": "kernel" if stamps else "off"}
    started = time.monotonic()
    senders = [subprocess.Popen([YUX, "sender", f"127.0.0.1:{port}", "--fps", "61", "--bitrate", "30.5M", "--frames",
                                 str(frames), "--frame-table", work.flat], stdout=subprocess.DEVNULL, env=env)
               for _ in range(CPU_STREAMS)]
    cpu = []
    for sender in senders:
        _, status, usage = os.wait4(sender.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"sender ended with status {os.waitstatus_to_exitcode(status)}")
        cpu.append(usage.ru_utime + usage.ru_stime)
    wall = time.monotonic() - started
    receiver.wait(timeout=30)
    out.close()
    return statistics.mean(cpu) / wall


def run(smoke, repeats, rows):
    work = tempfile.mkdtemp(prefix="yux-departure-bench-")
    able, why = netlab.can_make_namespaces()
    frames = 60 if smoke else 300
    try:
        for congestion in CONGESTION:
            name = (f"11. sender, 6 Mbit/s into a 4 Mbit/s link ({congestion}, {frames} frames): left_late_max_ns "
                    f"against the wire's lateness of the last frame")
            if not able:
                rows.append((name + " (skipped)", why, "", None))
                continue
            runs = [overload_run(congestion, frames, work) for _ in range(repeats)]
            m = medians(runs)
            period = NS_PER_S // OVERLOAD["fps"]
            rows.append((name, f"{m['left_late_max_ns'] / 1e6:.1f} ms vs wire {m['wire_last_late_ns'] / 1e6:.1f} ms "
                               f"(apart by {m['error_ns'] / 1e6:.3f} ms; send_late_max "
                               f"{m['send_late_max_ns'] / 1e6:.1f} ms)",
                         f"≤ one period ({period / 1e6:.1f} ms)",
                         all(r["error_ns"] <= period and r["unstamped_frames"] == 0 for r in runs)))
            log(f"departures {congestion}: {runs}")
    finally:
        subprocess.run(["rm", "-rf", work])
    cpu_frames = 120 if smoke else 1200
    with_stamps, without = [], []
    cpu_work = Workdir()
    try:
        for _ in range(repeats):
            without.append(cpu_run(False, cpu_frames, cpu_work))
            with_stamps.append(cpu_run(True, cpu_frames, cpu_work))
    finally:
        cpu_work.close()
    mine, reference = statistics.median(with_stamps), statistics.median(without)
    ratio = mine / reference if reference else float("inf")
    rows.append((f"11. sender CPU, {CPU_STREAMS} stream of 61 fps at 30.5 Mbit/s, with transmit stamps against "
                 f"without", f"{mine * 100:.2f} % vs {reference * 100:.2f} % of a core (×{ratio:.2f})",
                 "≤ 1.2 × without", ratio <= 1.2))
    log(f"sender cpu with stamps {with_stamps}, without {without}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rows = []
    run(args.smoke, args.repeats, rows)
    for row in rows:
        print(" | ".join(str(x) for x in row))


if __name__ == "__main__":
    main()
