#!/usr/bin/env python3
"""yux against a real bottleneck, with the wire as a second reference.

The network lab's scenarios (tests/netlab), each at the depth the link needs,
with a capture of the receiver's end of the link (tcpdump, the kernel's
nanosecond stamps). Per scenario, once on a quiet machine and once with two
busy loops beside the receiver:

- arrival − wire: per frame, yux's arrival stamp against the capture's time of
  the packet that carried the frame's last byte. The two clocks are not read
  together (yux counts from its playout start), so the differences are
  aligned on the run's smallest: the figures are how much later than its best
  frame yux stamped a frame (the process was not running, or was busy);
- |model − wire|: how far the link model's arrivals are from the wire's;
- DELAYED frames and the depth for no DELAYED frame, yux / the link model
  (fed the sender's logged send times) / the wire (the capture's arrivals
  played by the model's player). The counts leave out ties: frames that
  reached the player within TIE_NS of the moment it reached them, whose class
  a few microseconds of any clock decide (each way's own count, ties
  included, is shown beside).

Needs root, tcpdump and iproute2. Usable on its own or as benchmark 10 of
bench/run.py.
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile

from common import log, medians, percentile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "netlab"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
BUILD = os.environ.get("YUX_BUILD", os.path.join(ROOT, "build"))
YUX = os.path.join(BUILD, "yux")

import link_model  # noqa: E402
import netlab  # noqa: E402
import netlab_test  # noqa: E402

NS_PER_S = 1_000_000_000
PCAP_NANO_MAGIC = 0xA1B23C4D
# Frames this close to the moment the player reached them may go either way.
TIE_NS = 200_000
CONDITIONS = ["quiet", "two busy loops"]
# Figures each scenario adds per condition.
FIGURES_PER_RUN = 6


def read_pcap(path):
    """(stamp_ns, tcp_seq, payload_bytes, syn) of each IPv4/TCP packet of a nanosecond pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    magic, = struct.unpack_from("<I", data, 0)
    if magic != PCAP_NANO_MAGIC:
        raise ValueError(f"{path}: not a little-endian nanosecond pcap file")
    linktype, = struct.unpack_from("<I", data, 20)
    if linktype != 1:
        raise ValueError(f"{path}: link type {linktype}, not Ethernet")
    packets = []
    offset = 24
    while offset + 16 <= len(data):
        seconds, nanos, captured, _ = struct.unpack_from("<IIII", data, offset)
        frame = data[offset + 16:offset + 16 + captured]
        offset += 16 + captured
        if len(frame) < 14 + 20 or struct.unpack_from("!H", frame, 12)[0] != 0x0800:
            continue
        ip_header = (frame[14] & 0x0F) * 4
        total_length, = struct.unpack_from("!H", frame, 16)
        if frame[23] != 6:
            continue
        tcp = 14 + ip_header
        seq, = struct.unpack_from("!I", frame, tcp + 4)
        tcp_header = (frame[tcp + 12] >> 4) * 4
        flags = frame[tcp + 13]
        payload = total_length - ip_header - tcp_header
        packets.append((seconds * NS_PER_S + nanos, seq, payload, bool(flags & 0x02)))
    return packets


def wire_arrivals(packets, sizes_bytes):
    """When the packet carrying each frame's last byte reached the receiver's end of the link (ns)."""
    syn = [p for p in packets if p[3]]
    if not syn:
        raise ValueError("the capture holds no connection's start")
    first_byte = (syn[0][1] + 1) & 0xFFFFFFFF
    ends = []
    total = 0
    for size in sizes_bytes:
        total += size
        ends.append(total)
    arrivals = [None] * len(ends)
    k = 0
    for stamp, seq, payload, _ in packets:
        if payload <= 0:
            continue
        # Stream offsets wrap with the 32-bit sequence number.
        end = ((seq - first_byte) & 0xFFFFFFFF) + payload
        while k < len(ends) and ends[k] <= end:
            arrivals[k] = stamp
            k += 1
        if k == len(ends):
            break
    if k < len(ends):
        raise ValueError(f"the capture holds {k} of {len(ends)} frames")
    return arrivals


def busy_loops(count):
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]


def measure(scenario, depth, loaded, work):
    capture_path = os.path.join(work, "wire.pcap")
    loops = busy_loops(2) if loaded else []
    try:
        receiver_lines, sender_lines, _ = netlab_test.run_scenario(YUX, scenario, depth, capture_path=capture_path)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    frames, _, _, needed = netlab_test.parse_receiver(receiver_lines)
    sizes = [f["size"] for f in frames]
    period = NS_PER_S // scenario["fps"]
    wire = wire_arrivals(read_pcap(capture_path), sizes)
    model = link_model.link_arrivals(link_model.sender_send_times(sender_lines), sizes, scenario["rate"],
                                     netlab_test.BURST_BYTES)
    model_error = [a - w for a, w in zip(model, wire)]
    model_offset = statistics.median(model_error)
    model_error = sorted(abs(e - model_offset) for e in model_error)
    differences = [f["arrival"] - w for f, w in zip(frames, wire)]
    least = min(differences)
    above = [d - least for d in differences]

    # At depth 1 a sender that keeps its schedule to the microsecond puts
    # frames a few µs either side of their slots: those are ties, and only
    # frames later than that must be DELAYED alike.
    def delayed(played):
        return sum(1 for status, margin, *_ in played if status == "DELAYED" and margin < -TIE_NS)

    def delayed_with_ties(played):
        return sum(1 for status, *_ in played if status == "DELAYED")

    # Each frame's class against the wire's arrivals played by the model's
    # player, frames within TIE_NS of the moment the player reached them
    # left out; and against yux's own arrivals played the same way (its
    # buffer table's view), which must agree exactly.
    wire_played = link_model.play(wire, period, depth)
    unlike_wire = sum(1 for f, (status, margin, *_) in zip(frames, wire_played)
                      if abs(margin) > TIE_NS and f["status"] != status)
    own_played = link_model.play([f["arrival"] for f in frames], period, depth, start_ns=0)
    model_played = link_model.play(model, period, depth)
    unlike_own = sum(1 for f, (status, *_) in zip(frames, own_played) if f["status"] != status)

    yux_depth = needed.get("depth_for_zero_delayed", "")
    return {
        "model_p50_ns": percentile(model_error, 50), "model_p99_ns": percentile(model_error, 99),
        "p50_ns": percentile(above, 50), "p99_ns": percentile(above, 99), "max_ns": max(above),
        "first_ns": differences[0] - statistics.median(differences), "unlike_wire": unlike_wire, "unlike_own": unlike_own,
        "delayed_yux": delayed(own_played), "delayed_model": delayed(model_played), "delayed_wire": delayed(wire_played),
        "delayed_yux_ties": sum(1 for f in frames if f["status"] == "DELAYED"),
        "delayed_model_ties": delayed_with_ties(model_played), "delayed_wire_ties": delayed_with_ties(wire_played),
        "depth_yux": int(yux_depth) if yux_depth.isdigit() else -1,
        "depth_model": link_model.depth_for_zero_delayed(model, period) or -1,
        "depth_wire": link_model.depth_for_zero_delayed(wire, period) or -1,
    }


def scenarios_of(smoke):
    return netlab_test.SCENARIOS[:1] if smoke else netlab_test.SCENARIOS


def runs_of(scenarios, smoke):
    """Each scenario at the depth its link needs; in a full run the first one
    at depth 1 too, where every frame sits a period closer to its slot."""
    runs = [(scenario, scenario["depths"][0]) for scenario in scenarios]
    return runs if smoke else runs + [(scenarios[0], 1)]


def figures(smoke):
    return len(runs_of(scenarios_of(smoke), smoke)) * len(CONDITIONS) * FIGURES_PER_RUN


def run(smoke, repeats, rows):
    able, why = netlab.can_make_namespaces()
    scenarios = scenarios_of(smoke)
    if not able:
        for scenario, depth in runs_of(scenarios, smoke):
            for condition in CONDITIONS:
                rows.extend([(f"10. {scenario['name']} at depth {depth}, {condition}: (skipped)", why, "", None)]
                            * FIGURES_PER_RUN)
        return
    work = tempfile.mkdtemp(prefix="yux-netlab-bench-")
    try:
        for scenario, depth in runs_of(scenarios, smoke):
            packet_ns = (link_model.MSS_BYTES + link_model.HEADER_BYTES) * 8 * NS_PER_S // scenario["rate"]
            for condition in CONDITIONS:
                runs = [measure(scenario, depth, condition != "quiet", work) for _ in range(repeats)]
                m = medians(runs)
                name = f"10. {scenario['name']} at depth {depth}, {condition}"
                rows.append((f"{name}: yux arrival − wire p50 / p99 / max (above the run's least)",
                             f"{m['p50_ns'] / 1e6:.3f} / {m['p99_ns'] / 1e6:.3f} / {m['max_ns'] / 1e6:.3f} ms",
                             "reported", None))
                rows.append((f"{name}: the first frame's arrival − wire, against the run's median",
                             f"{m['first_ns'] / 1e6:.3f} ms", "≤ 0.1 ms", m["first_ns"] <= 100_000))
                rows.append((f"{name}: frames whose class differs from the wire's (outside ±0.2 ms) / from "
                             f"yux's own arrivals replayed",
                             f"{m['unlike_wire']:g} / {m['unlike_own']:g}", "0 / 0",
                             m["unlike_wire"] == 0 and m["unlike_own"] == 0))
                rows.append((f"{name}: |model − wire| p50 / p99 (aligned on the median)",
                             f"{m['model_p50_ns'] / 1e6:.3f} / {m['model_p99_ns'] / 1e6:.3f} ms",
                             "p99 ≤ one packet time", m["model_p99_ns"] <= packet_ns))
                rows.append((f"{name}: DELAYED by more than {TIE_NS / 1e6:g} ms yux / model / wire (with ties)",
                             f"{m['delayed_yux']:g} / {m['delayed_model']:g} / {m['delayed_wire']:g} "
                             f"({m['delayed_yux_ties']:g} / {m['delayed_model_ties']:g} / {m['delayed_wire_ties']:g})",
                             "equal", m["delayed_yux"] == m["delayed_model"] == m["delayed_wire"]))
                rows.append((f"{name}: depth for 0 DELAYED yux / model / wire",
                             f"{m['depth_yux']:g} / {m['depth_model']:g} / {m['depth_wire']:g}",
                             "equal", m["depth_yux"] == m["depth_model"] == m["depth_wire"]))
                log(f"netlab {scenario['name']} {condition}: {runs}")
    finally:
        subprocess.run(["rm", "-rf", work])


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
