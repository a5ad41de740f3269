#!/usr/bin/env python3
"""yux over UDP against a bottleneck that drops: the lab's tbf with a queue
of a few packets, into which each I-frame's packets arrive back to back, so
that the queue's tail is dropped. The kernel's own counters are the truth:

- yux's lost-packet count is the qdisc's drop counter for the run;
- packet by packet, from a capture at the receiver's end of the link: as
  many packets never arrived as the capture lacks packet numbers, and the
  LOST frames are exactly the frames one of them belonged to;
- LOST frames fail --max-lost 0% with exit status 3; a run without loss
  (a queue that holds a whole I-frame) passes it;
- over two paths (htb: odd packet numbers through a slow class, even ones
  through a fast one) the packets arrive out of order, and yux's count of
  reordered packets and their largest distance are the capture's;
- a --packet-size whose datagrams exceed the link's MTU of 1500 bytes is
  said on the sender's standard error, one that fits is not.

Needs root for the namespaces; without, the test is skipped (status 77),
except under CI=true, where a skip is a failure.

    tests/netlab/udp_loss_test.py [--yux build/yux]
"""
import argparse
import os
import signal
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import netlab  # noqa: E402

SKIP_STATUS = 77
PORT = 4462
PACKET_SIZE = 1200
# Offsets in a yux datagram's header (after the UDP header).
MARKER, KIND, SEQUENCE, FRAME, INDEX, COUNT = 0, 5, 12, 16, 20, 22
# 8 Mbit/s, 30 fps at 3 Mbit/s with I-frames 8 times a P-frame every 10th
# frame: an I-frame of about 45 packets leaves back to back into the queue.
# A queue of 12 000 bytes (about 9 packets) drops most of each I-frame's
# tail, and one of 400 000 bytes none of it.
SCENARIOS = [
    {"name": "tail drops", "limit": 12_000, "lossy": True},
    {"name": "a queue for a whole I-frame", "limit": 400_000, "lossy": False},
    {"name": "two paths", "limit": 400_000, "lossy": False, "two_paths": True},
]


def two_paths(lab):
    """Replaces the shaper by htb: packets with an odd packet number (the low byte of the header's
    sequence field, 40 bytes into the IP packet) through a class of 4 Mbit/s, the rest at 100 Mbit/s."""
    tc = ["tc", "-n", lab.sender_ns]
    netlab._run([*tc, "qdisc", "replace", "dev", netlab.LINK, "root", "handle", "1:", "htb", "default", "10"])
    netlab._run([*tc, "class", "add", "dev", netlab.LINK, "parent", "1:", "classid", "1:10", "htb", "rate", "100mbit"])
    netlab._run([*tc, "class", "add", "dev", netlab.LINK, "parent", "1:", "classid", "1:20", "htb", "rate", "4mbit",
                 "ceil", "4mbit", "burst", "2k", "cburst", "2k"])
    netlab._run([*tc, "filter", "add", "dev", netlab.LINK, "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                 "match", "ip", "protocol", "17", "0xff", "match", "u8", "0x01", "0x01", "at", "40", "flowid", "1:20"])


def reordering_of(captured):
    """As yux counts it, in the capture's order: (packets that came after a higher-numbered one, the
    largest such distance)."""
    highest, reordered, farthest, seen = -1, 0, 0, set()
    for sequence, _, _, _ in captured:
        if sequence in seen:
            continue
        seen.add(sequence)
        if sequence < highest:
            reordered += 1
            farthest = max(farthest, highest - sequence)
        highest = max(highest, sequence)
    return reordered, farthest
STREAM = ["--fps", "30", "--bitrate", "3M", "--i-period", "10", "--i-size-multiplier", "8", "--frames", "60"]


def read_capture(path):
    """(packet number, frame index, packet index, packet count) of each yux frame packet in a pcap file
    (Ethernet, IPv4)."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise RuntimeError("not a little-endian pcap file")
    at = 24
    packets = []
    while at + 16 <= len(data):
        _, _, captured, _ = struct.unpack_from("<IIII", data, at)
        frame = data[at + 16:at + 16 + captured]
        at += 16 + captured
        if len(frame) < 14 + 20 + 8 + 20 or struct.unpack_from("!H", frame, 12)[0] != 0x0800:
            continue
        ihl = (frame[14] & 0x0F) * 4
        if frame[14 + 9] != 17:
            continue
        payload = frame[14 + ihl + 8:]
        if payload[MARKER:MARKER + 4] != b"YUXU" or payload[KIND] != 0:
            continue
        packets.append((struct.unpack_from("<I", payload, SEQUENCE)[0], struct.unpack_from("<I", payload, FRAME)[0],
                        struct.unpack_from("<H", payload, INDEX)[0], struct.unpack_from("<H", payload, COUNT)[0]))
    return packets


def run(yux, scenario, capture_path):
    receiver_argv = [yux, "receiver", "--udp", "--headless", "--fps", "30", "--initial-queue-depth", "2",
                     "--loss-after", "500ms", "--max-lost", "0%", "--streams", "1", "--listen",
                     f"{netlab.RECEIVER_ADDRESS}:{PORT}"]
    sender_argv = [yux, "sender", "--udp", f"{netlab.RECEIVER_ADDRESS}:{PORT}", "--packet-size", str(PACKET_SIZE),
                   *STREAM]
    with netlab.Lab(8_000_000, burst_bytes=16_000, limit_bytes=scenario["limit"]) as lab:
        if scenario.get("two_paths"):
            two_paths(lab)
        receiver = lab.popen("receiver", receiver_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lab.wait_listening(PORT, receiver, udp=True)
        capture = lab.popen("receiver", ["tcpdump", "-i", netlab.LINK, "-w", capture_path, "-s", "128", "-U",
                                         "--immediate-mode", "udp", "port", str(PORT)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = capture.stderr.readline()
        if "listening on" not in line:
            raise RuntimeError("tcpdump did not start: " + line)
        sender = lab.popen("sender", sender_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sender_out, sender_err = sender.communicate(timeout=60)
        receiver_out, receiver_err = receiver.communicate(timeout=60)
        dropped = 0 if scenario.get("two_paths") else lab.qdisc_stats()["dropped"]
        capture.send_signal(signal.SIGINT)
        capture.communicate(timeout=10)
    if sender.returncode != 0:
        raise RuntimeError(f"sender status {sender.returncode}: {sender_err}")
    return receiver.returncode, receiver_out, receiver_err, dropped


def check(scenario, status, out, err, dropped, captured):
    failures = []
    summary, lost_frames = {}, []
    for line in out.splitlines():
        fields = line.split(",")
        if fields[0] == "0" and fields[1] == "SUMMARY":
            summary = dict(field.split("=", 1) for field in fields[2:])
        elif fields[0] == "0" and fields[1] == "LOST":
            lost_frames.append(int(fields[2]))
    if not summary:
        return [f"no summary line:\n{out}{err}"]
    sent = int(summary["packets_sent"])
    lost = int(summary["packets_lost"])
    if lost != dropped:
        failures.append(f"yux counted {lost} packets lost, the qdisc dropped {dropped}")
    if scenario["lossy"] and dropped == 0:
        failures.append("the queue dropped nothing: the scenario does not test loss")
    if not scenario["lossy"] and dropped != 0:
        failures.append(f"the queue dropped {dropped} packets where it should hold every I-frame")
    seen = {sequence for sequence, _, _, _ in captured}
    missing = set(range(sent)) - seen
    if len(missing) != lost:
        failures.append(f"the capture lacks {len(missing)} of {sent} packets, yux counted {lost} lost")
    # Each captured packet places its frame's packets: numbers from
    # sequence - packet_index, packet_count of them. Frames of which nothing
    # was captured lie between the frames around them.
    ranges = {frame: (sequence - index, count) for sequence, frame, index, count in captured}
    frames_missing = {frame for frame, (first, count) in ranges.items()
                      if any(s in missing for s in range(first, first + count))}
    frames_missing |= set(range(1, int(summary["frames"]) + 1)) - set(ranges)
    if frames_missing != set(lost_frames):
        failures.append(f"frames missing a packet in the capture {sorted(frames_missing)}, LOST {lost_frames}")
    if int(summary["lost"]) != len(lost_frames):
        failures.append(f"summary lost={summary['lost']}, {len(lost_frames)} LOST lines")
    if scenario.get("two_paths"):
        reordered, farthest = reordering_of(captured)
        got = (int(summary["packets_reordered"]), int(summary["max_reorder_distance"]))
        if got != (reordered, farthest):
            failures.append(f"yux counted {got[0]} packets reordered, farthest {got[1]}; the capture shows "
                            f"{reordered}, farthest {farthest}")
        if reordered == 0:
            failures.append("nothing arrived out of order: the scenario does not test reordering")
        print(f"     {reordered} packets reordered, farthest by {farthest}, in the capture")
    want_status = 3 if lost_frames else 0
    if status != want_status:
        failures.append(f"receiver status {status}, expected {want_status}:\n{err}")
    if scenario["lossy"] and not lost_frames:
        failures.append("no frame was LOST")
    return failures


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
    for scenario in SCENARIOS:
        with tempfile.TemporaryDirectory() as folder:
            capture_path = os.path.join(folder, "link.pcap")
            try:
                status, out, err, dropped = run(args.yux, scenario, capture_path)
                captured = read_capture(capture_path)
                failures = check(scenario, status, out, err, dropped, captured)
            except Exception as error:  # noqa: BLE001 - reported with the scenario's name
                failures = [repr(error)]
                dropped = None
        if failures:
            failed += 1
            print(f"FAIL {scenario['name']}")
            for text in failures:
                print("  " + text)
        else:
            print(f"ok   {scenario['name']}: {dropped} packets dropped by the qdisc, as yux counted")
        sys.stdout.flush()
    # The link's MTU is 1500: 1472 bytes of UDP payload fit in it, 1473 do not.
    with netlab.Lab(8_000_000) as lab:
        for size, warned in ((1472, False), (1473, True)):
            done = subprocess.run(lab.argv("sender", [args.yux, "sender", "--udp", f"{netlab.RECEIVER_ADDRESS}:{PORT}",
                                                      "--packet-size", str(size), "--fps", "30", "--bitrate", "1M",
                                                      "--i-period", "30", "--i-size-multiplier", "2", "--frames",
                                                      "1"]), capture_output=True, text=True, timeout=30)
            said = "exceed the path MTU of 1500 bytes" in done.stderr
            if done.returncode != 0 or said != warned:
                failed += 1
                print(f"FAIL --packet-size {size}: status {done.returncode}, warned {said}: {done.stderr}")
            else:
                print(f"ok   --packet-size {size}: {'warned' if warned else 'no warning'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
