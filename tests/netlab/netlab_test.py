#!/usr/bin/env python3
"""yux against a real bottleneck: each scenario runs a sender and a headless
receiver across the lab's shaped link (scripts/netlab.py) and checks the
receiver's report against the link model (link_model.py), which shares no
code with yux:

- every frame is reported, in order;
- each frame's class is the model's, apart from ties: frames that the model
  puts within one packet time (plus the process noise measured in the run)
  of the moment the player reached them;
- the link's delay of each DELAYED frame (its arrival after its slot) is the
  model's, within the same tolerance;
- the depth the buffer table needs for no DELAYED frame, the DELAYED count of
  each of its rows from depth 2 on, and the freeze count are the model's.

The model is fed the send times the sender logged, and the moment the
receiver started playing (which must itself be the depth-th frame's arrival).
Frames the receiver stamped more than a tie's width away from the model's
arrival (the process was not running when the bytes came) are left out of
the per-frame comparison and counted; a run where that is most frames fails.

Needs root for the namespaces; without, the test is skipped (status 77),
except under CI=true, where a skip is a failure.

    tests/netlab/netlab_test.py [--yux build/yux] [--only NAME] [--keep DIR]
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
NS_PER_S = 1_000_000_000
# What a process adds on a loaded 2-core machine between the wire and its
# clock, beside a packet time; ties are frames within both of their slot.
PROCESS_NOISE_NS = 500_000
BURST_BYTES = 16_000
# A scenario: the link, the stream and the depths to play it at (the
# model's threshold for no DELAYED frame on the nominal schedule, and one
# below), and the depth the model must find in the run.
SCENARIOS = [
    {"name": "8M-link-30fps-4M", "rate": 8_000_000, "fps": 30, "bitrate": "4M", "i_period": 30, "i_mult": 18,
     "i_index": 5, "frames": 120, "depths": [7, 6], "threshold": 7},
    {"name": "20M-link-60fps-8M", "rate": 20_000_000, "fps": 60, "bitrate": "8M", "i_period": 60, "i_mult": 11,
     "i_index": 20, "frames": 240, "depths": [5, 4], "threshold": 5},
    {"name": "4M-link-30fps-2M", "rate": 4_000_000, "fps": 30, "bitrate": "2M", "i_period": 30, "i_mult": 11,
     "i_index": 10, "frames": 120, "depths": [5, 4], "threshold": 5},
    # More than the link carries: the queue grows for the whole run.
    {"name": "overload-6M-into-4M", "rate": 4_000_000, "fps": 30, "bitrate": "6M", "i_period": 30, "i_mult": 11,
     "i_index": 10, "frames": 90, "depths": [2], "threshold": None},
]


class Failures:
    def __init__(self):
        self.texts = []

    def check(self, ok, text):
        if not ok:
            self.texts.append(text)
        return ok


def run_scenario(yux, scenario, depth, keep_dir=None, capture_path=None):
    """Runs one sender and one receiver across a fresh lab; returns (receiver lines, sender lines,
    packets the bottleneck dropped). With capture_path, the receiver's end of the link is captured
    there (pcap, nanosecond stamps of the kernel)."""
    receiver_argv = [yux, "receiver", "--headless", "--fps", str(scenario["fps"]), "--initial-queue-depth",
                     str(depth), "--arrivals", "--streams", "1", "--listen", f"{netlab.RECEIVER_ADDRESS}:4462"]
    sender_argv = [yux, "sender", f"{netlab.RECEIVER_ADDRESS}:4462", "--fps", str(scenario["fps"]), "--bitrate",
                   scenario["bitrate"], "--i-period", str(scenario["i_period"]), "--i-size-multiplier",
                   str(scenario["i_mult"]), "--i-index", str(scenario["i_index"]), "--frames",
                   str(scenario["frames"])]
    with netlab.Lab(scenario["rate"], burst_bytes=BURST_BYTES) as lab:
        receiver = lab.popen("receiver", receiver_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lab.wait_listening(4462, receiver)
        capture = start_capture(lab, capture_path) if capture_path else None
        sender = lab.popen("sender", sender_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Streaming time, the queue's drain, and room for a loaded machine.
        timeout = scenario["frames"] / scenario["fps"] + 30
        sender_out, sender_err = sender.communicate(timeout=timeout)
        receiver_out, receiver_err = receiver.communicate(timeout=timeout)
        dropped = lab.qdisc_stats()["dropped"]
        if capture:
            stop_capture(capture)
    if keep_dir:
        base = os.path.join(keep_dir, f"{scenario['name']}-depth{depth}")
        for suffix, text in ((".receiver", receiver_out), (".sender", sender_out)):
            with open(base + suffix, "w") as f:
                f.write(text)
    if sender.returncode != 0 or receiver.returncode != 0:
        raise RuntimeError(f"sender status {sender.returncode}, receiver status {receiver.returncode}:\n"
                           f"{sender_err}{receiver_err}")
    return receiver_out.splitlines(), sender_out.splitlines(), dropped


def start_capture(lab, path):
    """tcpdump on the receiver's end of the link, writing the stream's packets' headers to path."""
    capture = lab.popen("receiver", ["tcpdump", "-i", netlab.LINK, "-w", path, "-s", "128", "-U", "--immediate-mode",
                                     "--time-stamp-precision=nano", "tcp", "port", "4462"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # tcpdump says "listening on ..." once its socket takes packets.
    line = capture.stderr.readline()
    if "listening on" not in line:
        raise RuntimeError("tcpdump did not start: " + line + capture.stderr.read())
    return capture


def stop_capture(capture):
    capture.send_signal(signal.SIGINT)
    capture.communicate(timeout=10)


def parse_receiver(lines):
    frames, summary, buffer_rows, needed = [], {}, {}, {}
    for line in lines:
        fields = line.split(",")
        if fields[0] != "0":
            continue
        if fields[1] in ("ONTIME", "DELAYED"):
            frames.append({"status": fields[1], "number": int(fields[2]), "size": int(fields[3]),
                           "time": int(fields[4]), "delay": int(fields[5]), "arrival": int(fields[6])})
        elif fields[1] in ("SUMMARY", "BUFFER", "BUFFER_NEEDED"):
            values = dict(field.split("=", 1) for field in fields[2:])
            if fields[1] == "SUMMARY":
                summary = values
            elif fields[1] == "BUFFER":
                buffer_rows[int(values["depth"])] = int(values["delayed"])
            else:
                needed = values
    return frames, summary, buffer_rows, needed


def count_range(values_with_margin, tie_ns):
    """(least, most) count of negative margins when every margin may move by tie_ns."""
    return (sum(1 for m in values_with_margin if m < -tie_ns), sum(1 for m in values_with_margin if m < tie_ns))


def check_run(scenario, depth, receiver_lines, sender_lines, dropped, failures):
    name = f"{scenario['name']} at depth {depth}"
    period = NS_PER_S // scenario["fps"]
    frames, summary, buffer_rows, needed = parse_receiver(receiver_lines)
    send_times = link_model.sender_send_times(sender_lines)
    failures.check(dropped == 0, f"{name}: the bottleneck dropped {dropped} packets; the model has no loss")
    if not failures.check(len(frames) == scenario["frames"] == len(send_times) and
                          [f["number"] for f in frames] == list(range(1, len(frames) + 1)),
                          f"{name}: {len(frames)} frames reported, {len(send_times)} sent, "
                          f"{scenario['frames']} asked for"):
        return None
    sizes = [f["size"] for f in frames]
    arrivals = link_model.link_arrivals(send_times, sizes, scenario["rate"], BURST_BYTES)
    packet_ns = (link_model.MSS_BYTES + link_model.HEADER_BYTES) * 8 * NS_PER_S // scenario["rate"]
    tie_ns = packet_ns + PROCESS_NOISE_NS

    # The two time lines (the receiver's, from its playout start, and the
    # model's, from the sender's start) differ by one constant: the median
    # difference of the arrivals. Against it, each frame's stamp deviation.
    offset = statistics.median(f["arrival"] - a for f, a in zip(frames, arrivals))
    deviation = [f["arrival"] - a - offset for f, a in zip(frames, arrivals)]
    # Where the receiver started playing, on the model's time line: it must
    # be when the depth-th frame arrived.
    start = -offset
    failures.check(abs(start - max(arrivals[:depth])) <= tie_ns,
                   f"{name}: playout started {(start - max(arrivals[:depth])) / 1e6:.3f} ms from the "
                   f"arrival of frame {depth}")
    played = link_model.play(arrivals, period, depth, start_ns=start)

    def link_late(frame):
        """The link's part of a DELAYED frame's delay: its arrival after its slot
        (the line's delay adds the time the receiver took to show it)."""
        return frame["arrival"] - (frame["number"] - 1) * period

    compared = stamped_late = 0
    mismatches = []
    for frame, (status, margin, _, late), dev in zip(frames, played, deviation):
        if abs(dev) > tie_ns:
            stamped_late += 1
            continue
        # The player's own lateness at an ONTIME frame widens its tie.
        clock_late = frame["delay"] if frame["status"] == "ONTIME" else 0
        if abs(margin) <= tie_ns + abs(dev) + clock_late:
            continue
        compared += 1
        if frame["status"] != status:
            mismatches.append(f"frame {frame['number']}: yux {frame['status']}, model {status} "
                              f"({-margin / 1e6:+.3f} ms from its slot)")
        elif status == "DELAYED" and abs(link_late(frame) - late) > tie_ns + abs(dev):
            mismatches.append(f"frame {frame['number']}: DELAYED by {link_late(frame) / 1e6:.3f} ms of the link, "
                              f"the model {late / 1e6:.3f} ms")
    failures.check(not mismatches, f"{name}: frames unlike the model: " + "; ".join(mismatches[:8]))
    failures.check(stamped_late <= len(frames) // 5,
                   f"{name}: {stamped_late} of {len(frames)} frames stamped more than {tie_ns / 1e6:.2f} ms "
                   f"from the model's arrival")
    failures.check(compared >= len(frames) // 2, f"{name}: only {compared} of {len(frames)} frames outside ties")

    # Counts over the run, each against the model's range when every margin
    # may move by a tie (widened by the largest stamp deviation seen).
    wide_tie = tie_ns + max(abs(d) for d in deviation)
    delayed = sum(1 for f in frames if f["status"] == "DELAYED")
    low, high = count_range([m for _, m, *_ in played], wide_tie)
    failures.check(low <= delayed <= high, f"{name}: {delayed} DELAYED, the model {low}..{high}")
    for table_depth, table_delayed in sorted(buffer_rows.items()):
        if table_depth >= 2:
            low, high = count_range([m for _, m, *_ in link_model.play(arrivals, period, table_depth)], wide_tie)
            failures.check(low <= table_delayed <= high,
                           f"{name}: buffer table row {table_depth}: {table_delayed} DELAYED, the model {low}..{high}")
    model_shown = [shown for _, _, shown, _ in played]
    gaps = link_model.freeze_gaps(model_shown)
    freezes = int(summary.get("freeze_count", -1))
    least = sum(1 for gap, threshold in gaps if gap >= threshold + wide_tie)
    most = sum(1 for gap, threshold in gaps if gap >= threshold - wide_tie)
    failures.check(least <= freezes <= most, f"{name}: {freezes} freezes, the model {least}..{most}")

    least_depth = link_model.depth_for_zero_delayed(arrivals, period, tie_ns=wide_tie)
    most_depth = link_model.depth_for_zero_delayed(arrivals, period, tie_ns=-wide_tie)
    yux_depth = int(needed["depth_for_zero_delayed"]) if needed.get("depth_for_zero_delayed", "").isdigit() else None
    failures.check(yux_depth is not None and least_depth <= yux_depth <= most_depth,
                   f"{name}: BUFFER_NEEDED depth {needed.get('depth_for_zero_delayed')}, the model "
                   f"{least_depth}..{most_depth}")
    notes = []
    if scenario["threshold"] is not None and not least_depth <= scenario["threshold"] <= most_depth:
        # Not yux's fault: a sender that wrote late (a busy machine) moves
        # what the link needs, and the model follows it.
        notes.append(f"this run needed depth {least_depth}..{most_depth}, not {scenario['threshold']}: the sender "
                     f"wrote up to {max(t - k * period for k, t in enumerate(send_times)) / 1e6:.1f} ms late")
    return {"notes": notes, "frames": len(frames), "delayed": delayed, "compared": compared, "stamped_late": stamped_late,
            "freezes": freezes, "depth": yux_depth, "model_depth": (least_depth, most_depth)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--yux", default=os.path.join(ROOT, "build", "yux"))
    parser.add_argument("--only", help="run only the scenario of this name")
    parser.add_argument("--keep", help="folder to keep each run's output in")
    args = parser.parse_args()
    able, why = netlab.can_make_namespaces()
    if not able:
        if os.environ.get("CI") == "true":
            print(f"network lab: {why}; under CI the lab's tests must run", file=sys.stderr)
            return 1
        print(f"network lab: skipped: {why}")
        return SKIP_STATUS
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    passed = failed = 0
    for scenario in SCENARIOS:
        if args.only and scenario["name"] != args.only:
            continue
        for depth in scenario["depths"]:
            failures = Failures()
            began = time.monotonic()
            try:
                receiver_lines, sender_lines, dropped = run_scenario(args.yux, scenario, depth, args.keep)
                figures = check_run(scenario, depth, receiver_lines, sender_lines, dropped, failures)
            except Exception as error:  # noqa: BLE001 - one run's failure is reported with the others
                figures = None
                failures.texts.append(f"{scenario['name']} at depth {depth}: {error!r}")
            took = time.monotonic() - began
            if failures.texts:
                failed += 1
                print(f"FAIL {scenario['name']} depth {depth} ({took:.1f} s)")
                for text in failures.texts:
                    print("  " + text)
            else:
                passed += 1
                print(f"ok   {scenario['name']} depth {depth} ({took:.1f} s): {figures}")
            sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
