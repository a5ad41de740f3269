"""A model of the lab's link and of a video player, written apart from yux so
that each can check the other.

The link: TCP over a veth whose sending end has the kernel's token-bucket
shaper (tbf) with rate R bits/s and a bucket of B bytes. A packet leaves when
the bucket holds its length in bytes (payload and HEADER_BYTES of headers);
the bucket fills at R up to B. TCP makes a packet of at most MSS bytes from
what the sender has written and not yet sent, when the link can take one:
while the link is backlogged, packets are cut across frame boundaries, as TCP
cuts them from its send queue.

The player: playout starts when the depth-th frame has arrived; frame n's
slot is start + (n - 1) * period. The player reaches frame n at its slot, or
when it has shown frame n - 1 if that was later; the frame is ONTIME if it
had arrived by then (shown at that moment), else DELAYED (shown when it
arrives).
"""
import bisect
import re

HEADER_BYTES = 66
MSS_BYTES = 1448
NS_PER_S = 1_000_000_000


def parse_duration_ns(text):
    """'1.093µs', '43.380766ms', '1.002546579s', '250ns' -> nanoseconds."""
    found = re.fullmatch(r"(\d+)(?:\.(\d+))?(ns|µs|ms|s)", text)
    if not found:
        raise ValueError(f"not a duration: {text!r}")
    digits = {"ns": 0, "µs": 3, "ms": 6, "s": 9}[found.group(3)]
    fraction = (found.group(2) or "").ljust(digits, "0")
    if len(fraction) > digits:
        raise ValueError(f"more digits than nanoseconds: {text!r}")
    return int(found.group(1)) * 10 ** digits + int(fraction or "0")


def sender_send_times(lines):
    """Send times (ns from the stream's start) of the sender's "sending frame" lines, in frame order."""
    times = []
    for line in lines:
        if line.startswith("sending frame,"):
            _, number, _, elapsed = line.rstrip("\n").split(",")
            if int(number) != len(times) + 1:
                raise ValueError(f"frame {number} logged out of order")
            times.append(parse_duration_ns(elapsed))
    return times


def link_arrivals(send_times_ns, sizes_bytes, rate_bps, burst_bytes, mss_bytes=MSS_BYTES,
                  header_bytes=HEADER_BYTES):
    """When each frame's last byte leaves the shaper (ns, on the senders' time line).

    Frame k's bytes can be sent from send_times_ns[k] on. Returns one time per frame."""
    if len(send_times_ns) != len(sizes_bytes):
        raise ValueError("one send time per frame")
    ends = []  # offset just past each frame's last byte in the byte stream
    total = 0
    for size in sizes_bytes:
        total += size
        ends.append(total)
    # Tokens are kept in bit-nanoseconds over 1e9 (bytes * 8e9) so that the
    # bucket's arithmetic stays exact in integers.
    scale = 8 * NS_PER_S
    bucket_cap = burst_bytes * scale
    tokens = bucket_cap
    tokens_at = 0
    link_free = 0
    sent = 0
    arrivals = []
    frame = 0
    while frame < len(sizes_bytes):
        # A packet is made when the link can take one and there is something
        # to send: then it holds what is written by that moment, up to the MSS.
        made_at = max(link_free, send_times_ns[bisect.bisect_right(ends, sent)])
        written = ends[bisect.bisect_right(send_times_ns, made_at) - 1]
        payload = min(mss_bytes, written - sent)
        need = (payload + header_bytes) * scale
        tokens = min(bucket_cap, tokens + (made_at - tokens_at) * rate_bps)
        tokens_at = made_at
        leaves = made_at
        if tokens < need:
            wait = -(-(need - tokens) // rate_bps)  # whole nanoseconds, rounded up
            leaves += wait
            tokens += wait * rate_bps
        tokens -= need
        tokens_at = leaves
        link_free = leaves
        sent += payload
        while frame < len(ends) and ends[frame] <= sent:
            arrivals.append(leaves)
            frame += 1
    return arrivals


def play(arrivals_ns, period_ns, depth, start_ns=None):
    """Plays frames that arrived at arrivals_ns (in stream order) with an initial
    queue depth of depth >= 1: playout starts at start_ns, by default when the
    depth-th frame arrived. Returns a list of (status, margin_ns, shown_ns, late_ns):
    margin is the moment the player reached the frame minus its arrival
    (negative: it had to wait), shown_ns when the frame was shown, late_ns
    how long after its slot."""
    if depth < 1:
        raise ValueError("depth from 1")
    if len(arrivals_ns) < depth:
        return []
    start = max(arrivals_ns[:depth]) if start_ns is None else start_ns
    played = []
    shown = None
    for n, arrival in enumerate(arrivals_ns):
        slot = start + n * period_ns
        reached = slot if shown is None else max(slot, shown)
        if arrival <= reached:
            shown = reached
            played.append(("ONTIME", reached - arrival, shown, shown - slot))
        else:
            shown = arrival
            played.append(("DELAYED", reached - arrival, shown, shown - slot))
    return played


def freeze_gaps(shown_ns, min_extra_ns=150_000_000, window=30):
    """Gaps between consecutive shown frames that are freezes: at least
    max(3 x mean, mean + 150 ms) of up to `window` gaps before them; the first
    gap has no mean and is never one. Returns (gap_ns, threshold_ns) pairs for
    every gap that has a threshold."""
    gaps = [b - a for a, b in zip(shown_ns, shown_ns[1:])]
    judged = []
    for i, gap in enumerate(gaps):
        if i == 0:
            continue
        before = gaps[max(0, i - window):i]
        mean = sum(before) / len(before)
        judged.append((gap, max(3 * mean, mean + min_extra_ns)))
    return judged


def freeze_count(shown_ns):
    return sum(1 for gap, threshold in freeze_gaps(shown_ns) if gap >= threshold)


def depth_for_zero_delayed(arrivals_ns, period_ns, tie_ns=0, max_depth=None):
    """The smallest depth >= 1 at which no frame is DELAYED by more than tie_ns."""
    for depth in range(1, (max_depth or len(arrivals_ns)) + 1):
        if all(margin >= -tie_ns for _, margin, *_ in play(arrivals_ns, period_ns, depth)):
            return depth
    return None
