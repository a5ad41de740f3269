#!/usr/bin/env python3
"""A second sender of the stream's wire format, for benchmarks: the I/P model
sizes of `yux sender --i-period --i-size-multiplier`, paced on an absolute
schedule (sleep to 1 ms before the send time, then spin), one sendall per
frame, then the end-of-stream marker.

The socket keeps the system's default options (send coalescing on) unless
--nodelay is given.

Usage: python_sender.py HOST:PORT --fps FPS --bitrate-bps BPS --i-period N
       --i-size-multiplier M --frames FRAMES [--nodelay]
"""
import argparse
import os
import socket
import struct
import time


def sat32(x):
    if x != x or x <= 0:
        return 0
    return min(int(x), 4294967295)


def model_sizes(bitrate_bps, fps, i_period, i_size_mult):
    """(I-frame bytes, P-frame bytes), the same arithmetic as yux's model."""
    p_bits = bitrate_bps / (fps / i_period) / (i_period + i_size_mult - 1.0)
    return sat32(i_size_mult * p_bits) // 8, sat32(p_bits) // 8


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("--fps", type=int, required=True)
    parser.add_argument("--bitrate-bps", type=float, required=True)
    parser.add_argument("--i-period", type=int, required=True)
    parser.add_argument("--i-size-multiplier", type=float, required=True)
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--nodelay", action="store_true")
    args = parser.parse_args()

    host, port = args.address.rsplit(":", 1)
    i_bytes, p_bytes = model_sizes(args.bitrate_bps, args.fps, args.i_period, args.i_size_multiplier)
    block = bytearray(os.urandom(max(i_bytes, p_bytes, 12)))
    period_ns = 1_000_000_000 // args.fps
    sock = socket.create_connection((host, int(port)))
    if args.nodelay:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    start = time.monotonic_ns()
    for n in range(args.frames):
        size = i_bytes if n % args.i_period == 0 else p_bytes
        due = start + n * period_ns
        ahead = due - time.monotonic_ns() - 1_000_000
        if ahead > 0:
            time.sleep(ahead / 1e9)
        while time.monotonic_ns() < due:
            pass
        struct.pack_into("<I4sI", block, 0, size, b"YUXF", n)
        sock.sendall(memoryview(block)[:size])
    sock.sendall(b"\0\0\0\0")
    sock.close()


if __name__ == "__main__":
    main()
