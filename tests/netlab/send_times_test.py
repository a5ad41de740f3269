#!/usr/bin/env python3
"""A yux sender's send times across the lab's shaped link (scripts/netlab.py):

- the one-way delay's median against the link model's (link_model.py: the
  moment each frame's last byte leaves the shaper, less its send time), on
  one machine's clock: within 0.2 ms;
- a sender stopped for 50 ms: its DELAYED frames are the sender's;
- frames queued behind the bursts of I-frames on a slow link: the queue's;
- a receiver stopped for 50 ms: no frame DELAYED that the kernel received in time (arrivals are the
  kernel's), but for the few a spurious retransmission touched (see receiver_stop), blamed on it;
- a link that drops every data packet for 300 ms: the frames that waited for TCP's retransmission are
  blamed on it, none on the queue or the receiver.

Needs root for the namespaces; skipped (77) without, failed under CI=true.

    tests/netlab/send_times_test.py [--yux build/yux]
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import link_model  # noqa: E402
import netlab  # noqa: E402

SKIP_STATUS = 77
BURST_BYTES = 16_000
OWD_MEDIAN_ERROR_NS = 200_000


def run(yux, rate, fps, bitrate, frames, depth, i_mult=5, i_index=0, stop=None, drop=None, drops=None):
    """One stream across a fresh lab; stop = (side, after_s, for_s) stops that process a while, drop =
    (after_s, for_s) makes the link drop every data packet a while (their count is appended to drops).
    Returns (receiver lines, sender lines)."""
    receiver_argv = [yux, "receiver", "--headless", "--fps", str(fps), "--initial-queue-depth", str(depth),
                     "--streams", "1", "--listen", f"{netlab.RECEIVER_ADDRESS}:4462"]
    sender_argv = [yux, "sender", f"{netlab.RECEIVER_ADDRESS}:4462", "--fps", str(fps), "--bitrate", bitrate,
                   "--i-period", str(fps), "--i-size-multiplier", str(i_mult), "--i-index", str(i_index),
                   "--frames", str(frames)]
    with netlab.Lab(rate, burst_bytes=BURST_BYTES) as lab:
        receiver = lab.popen("receiver", receiver_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lab.wait_listening(4462, receiver)
        sender = lab.popen("sender", sender_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if stop:
            side, after_s, for_s = stop
            target = sender if side == "sender" else receiver
            time.sleep(after_s)
            os.killpg(target.pid, signal.SIGSTOP)
            time.sleep(for_s)
            os.killpg(target.pid, signal.SIGCONT)
        if drop:
            after_s, for_s = drop
            time.sleep(after_s)
            drops.append(lab.drop_data(for_s))
        timeout = frames / fps + 30
        sender_out, sender_err = sender.communicate(timeout=timeout)
        receiver_out, receiver_err = receiver.communicate(timeout=timeout)
    if sender.returncode != 0 or receiver.returncode != 0:
        raise RuntimeError(f"sender status {sender.returncode}, receiver status {receiver.returncode}:\n"
                           f"{sender_err}{receiver_err}")
    return receiver_out.splitlines(), sender_out.splitlines()


def parse(lines, statuses=None):
    sizes, summary = [], {}
    for line in lines:
        fields = line.split(",")
        if fields[0] != "0":
            continue
        if fields[1] in ("ONTIME", "DELAYED"):
            sizes.append(int(fields[3]))
            if statuses is not None:
                statuses.append(fields[1])
        elif fields[1] == "SUMMARY":
            summary = {k: int(v) if v.lstrip("-").isdigit() else v
                       for k, v in (field.split("=", 1) for field in fields[2:])}
    return sizes, summary


def causes(summary):
    return {cause: summary.get("delayed_" + cause, 0) for cause in ("sender", "retransmission", "queue", "receiver")}


def owd_against_model(yux):
    # Frames of 29 kB on an 8 Mbit/s link with a 16 kB bucket: each waits
    # about 13 ms in the shaper, a little more or less as the bucket refills.
    rate, fps, frames = 8_000_000, 30, 120
    receiver_lines, sender_lines = run(yux, rate, fps, "7M", frames, depth=2, i_mult=1)
    sizes, summary = parse(receiver_lines)
    send_times = link_model.sender_send_times(sender_lines)
    if len(sizes) != frames or len(send_times) != frames:
        return [f"{len(sizes)} frames reported, {len(send_times)} sent"], summary
    arrivals = link_model.link_arrivals(send_times, sizes, rate, BURST_BYTES)
    latency = [a - s for a, s in zip(arrivals, send_times)]
    model_ns = statistics.median(latency)
    error_ns = summary["owd_p50_ns"] - model_ns
    # The rise above the least delay, at its 99th percentile (nearest rank).
    rise = sorted(x - min(latency) for x in latency)
    model_var_p99_ns = rise[max(-(-len(rise) * 99 // 100), 1) - 1]
    packet_ns = (link_model.MSS_BYTES + link_model.HEADER_BYTES) * 8 * 1_000_000_000 // rate
    var_error_ns = summary["owd_var_p99_ns"] - model_var_p99_ns
    text = (f"owd p50 {summary['owd_p50_ns'] / 1e6:.3f} ms, the model {model_ns / 1e6:.3f} ms; variation p99 "
            f"{summary['owd_var_p99_ns'] / 1e6:.3f} ms, the model {model_var_p99_ns / 1e6:.3f} ms")
    problems = []
    if model_ns < 1_000_000:
        problems.append("the model's median delay is under 1 ms: the scenario tests nothing")
    if abs(error_ns) > OWD_MEDIAN_ERROR_NS:
        problems.append(f"owd p50 {error_ns / 1e6:+.3f} ms off the model's")
    if abs(var_error_ns) > packet_ns:
        problems.append(f"variation p99 {var_error_ns / 1e6:+.3f} ms off the model's, more than a packet time")
    return problems, text


def sender_stop(yux):
    # The sender's own log says which frames it wrote late: those of them
    # that were DELAYED are the sender's, and no other frame is.
    fps = 30
    receiver_lines, sender_lines = run(yux, 100_000_000, fps, "1M", 90, depth=2, stop=("sender", 1.0, 0.05))
    statuses = []
    _, summary = parse(receiver_lines, statuses)
    period = 1_000_000_000 // fps
    late = [t - k * period for k, t in enumerate(link_model.sender_send_times(sender_lines))]
    written_late = sum(1 for status, ns in zip(statuses, late) if status == "DELAYED" and ns >= 5_000_000)
    found = causes(summary)
    problems = []
    if written_late == 0:
        problems.append("the sender's stop made no frame DELAYED")
    if found["sender"] != written_late:
        problems.append(f"{written_late} DELAYED frames written late, blamed {found}")
    return problems, f"delayed {summary['delayed']}, {written_late} written late, {found}"


def bottleneck_bursts(yux):
    # I-frames 11 times the P-frames' size take longer than a period on a
    # 4 Mbit/s link: the frames behind them wait in its queue.
    _, summary = parse(run(yux, 4_000_000, 30, "2M", 90, depth=2, i_mult=11, i_index=10)[0])
    found = causes(summary)
    problems = []
    if summary["delayed"] == 0:
        problems.append("no frame DELAYED behind the bursts")
    if found["queue"] != summary["delayed"]:
        problems.append(f"DELAYED {summary['delayed']}, blamed {found}")
    return problems, f"delayed {summary['delayed']}, {found}"


def receiver_stop(yux):
    # A stopped receiver must change no frame's class by itself: whatever
    # the kernel stamped in time plays ONTIME. What a stop still does (seen
    # with tcpdump and ss in this lab, stops of 100 to 150 ms): with nobody
    # reading, the receiving kernel holds back its acknowledgement of a
    # frame's last, short segment (it goes out when the data is read, else
    # after the delayed-ACK timer, 40 ms), so the sender's tail loss probe
    # (about 2 round trips, some 10 to 20 ms here) sends that segment again
    # and gets a D-SACK: a spurious retransmission. Meanwhile later packets
    # join the queued one, and the frame read after the stop carries the
    # receive time of the last packet read with it, not its own: it looks
    # late by the stop and is blamed on the retransmission (1 or 2 frames of
    # 90 on a loaded machine). One blamed on the receiver (stamped in time,
    # played late) would be yux's own delay reported as the link's.
    _, summary = parse(run(yux, 100_000_000, 30, "1M", 90, depth=2, stop=("receiver", 1.2, 0.05))[0])
    found = causes(summary)
    problems = []
    if summary["delayed"] != found["retransmission"]:
        problems.append(f"{summary['delayed']} DELAYED: {found}")
    if found["retransmission"] > 3:
        problems.append(f"{found['retransmission']} frames late through retransmissions after a 50 ms stop")
    return problems, f"delayed {summary['delayed']}, {found}"


def link_loss(yux):
    # The link drops every data packet for 300 ms: TCP's probe and its first
    # retransmission after the timeout (at least 200 ms) are lost too, so the
    # stream stalls about half a second and the frames written meanwhile wait
    # behind the lost bytes. Each of them is late through a retransmission
    # (or, on a loaded machine, the sender's own lateness); none is the
    # queue's or the receiver's. Nothing waits in a queue at 100 Mbit/s.
    drops = []
    _, summary = parse(run(yux, 100_000_000, 30, "1M", 90, depth=2, drop=(1.0, 0.3), drops=drops)[0])
    found = causes(summary)
    problems = []
    if not drops or drops[0] == 0:
        problems.append("the link dropped no packet")
    if found["retransmission"] < 5:
        problems.append(f"{found['retransmission']} frames late through a retransmission, not the 9 or more written "
                        "while the link dropped")
    if summary.get("sender_retransmissions", 0) == 0:
        problems.append("the sender's TCP retransmitted nothing")
    if found["queue"] or found["receiver"]:
        problems.append(f"frames blamed on the queue or the receiver: {found}")
    return problems, (f"dropped {drops[0] if drops else 0} packets, delayed {summary.get('delayed')}, "
                      f"retransmissions {summary.get('sender_retransmissions')}, {found}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--yux", default=os.path.join(ROOT, "build", "yux"))
    args = parser.parse_args()
    able, why = netlab.can_make_namespaces()
    if not able:
        if os.environ.get("CI") == "true":
            print(f"network lab: {why}; under CI the lab's tests must run", file=sys.stderr)
            return 1
        print(f"network lab: skipped: {why}")
        return SKIP_STATUS
    failed = 0
    for name, check in (("one-way delay against the model", owd_against_model), ("a sender's stop", sender_stop),
                        ("bottleneck bursts", bottleneck_bursts), ("a receiver's stop", receiver_stop),
                        ("a loss on the link", link_loss)):
        try:
            problems, figures = check(args.yux)
        except Exception as error:  # noqa: BLE001 - each check is reported with the others
            problems, figures = [repr(error)], ""
        print(("FAIL " if problems else "ok   ") + f"{name}: {figures}")
        for problem in problems:
            print("  " + problem)
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
