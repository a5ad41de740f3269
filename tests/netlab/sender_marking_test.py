#!/usr/bin/env python3
"""What the sender's connection options do on the wire, read back from outside
the sender:

- `--dscp CLASS`: every packet of the stream, IPv4 and IPv6, carries the
  class in its header (a capture of the loopback by tcpdump), and the
  receiver's packets do not;
- `--congestion NAME`: the connection runs that congestion control, as
  `ss -ti` shows it, both for one that is not the namespace's default and
  for one that is.

Runs in a network namespace of its own (unshare -n), so that its capture
sees only its own streams. Needs root; without, the test is skipped (status
77), except under CI=true, where a skip is a failure.

    tests/netlab/sender_marking_test.py --yux build/yux
"""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP_STATUS = 77
YUX = None
MODEL = ["--bitrate", "2M", "--i-period", "10", "--i-size-multiplier", "4"]


class Sink:
    """A listener that reads every connection it takes to its end."""

    def __init__(self, family, host):
        self.socket = socket.socket(family, socket.SOCK_STREAM)
        self.socket.bind((host, 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.received = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            data = bytearray()
            while chunk := connection.recv(65536):
                data += chunk
            connection.close()
            self.received.append(bytes(data))

    def close(self):
        self.socket.close()


def pcap_packets(path):
    """(ip version, traffic class byte, source port, destination port) of each
    TCP packet of a pcap file of the loopback (Ethernet framing)."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(order + "I", data[20:24])[0]
    assert linktype == 1, f"the loopback capture is not Ethernet framed ({linktype})"
    at = 24
    packets = []
    while at + 16 <= len(data):
        captured = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        frame = data[at + 16:at + 16 + captured]
        at += 16 + captured
        ethertype = struct.unpack(">H", frame[12:14])[0]
        ip = frame[14:]
        if ethertype == 0x0800 and ip[9] == 6:
            tcp = ip[(ip[0] & 0x0F) * 4:]
            packets.append((4, ip[1], *struct.unpack(">HH", tcp[:4])))
        elif ethertype == 0x86DD and ip[6] == 6:
            traffic_class = ((ip[0] & 0x0F) << 4) | (ip[1] >> 4)
            packets.append((6, traffic_class, *struct.unpack(">HH", ip[40:44])))
    return packets


class Capture:
    """tcpdump of the loopback, TCP to or from port, into a file."""

    def __init__(self, port):
        self.path = tempfile.mktemp(suffix=".pcap")
        self.process = subprocess.Popen(
            ["tcpdump", "-i", "lo", "-U", "--immediate-mode", "-n", "-s", "128", "-w", self.path, "tcp", "port", str(port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # It says so on standard error once it captures; without immediate
        # mode it may hand over nothing of a short run.
        line = self.process.stderr.readline()
        assert "listening on" in line, line

    def packets(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=10)
        self.process.stderr.close()
        packets = pcap_packets(self.path)
        os.unlink(self.path)
        return packets


def run_sender(address, *options):
    return subprocess.run([YUX, "sender", address, "--fps", "100", *MODEL, *options],
                          capture_output=True, text=True, timeout=30)


class DscpOnTheWire(unittest.TestCase):
    def test_every_packet_of_the_stream_carries_the_class(self):
        cases = [
            # family, receiver host, address as typed, class, DSCP value
            (socket.AF_INET, "127.0.0.1", "127.0.0.1:{}", "EF", 46),
            (socket.AF_INET, "127.0.0.1", "127.0.0.1:{}", "cs1", 8),
            (socket.AF_INET6, "::1", "[::1]:{}", "AF41", 34),
            (socket.AF_INET6, "::1", "[::1]:{}", "63", 63),
        ]
        for family, host, address, dscp, value in cases:
            with self.subTest(address=address, dscp=dscp):
                sink = Sink(family, host)
                capture = Capture(sink.port)
                result = run_sender(address.format(sink.port), "--frames", "20", "--dscp", dscp)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                packets = capture.packets()
                sink.close()
                version = 4 if family == socket.AF_INET else 6
                sent = [p for p in packets if p[3] == sink.port]
                answered = [p for p in packets if p[2] == sink.port]
                # SYN, the 20 frames, the marker and FIN at the least.
                self.assertGreater(len(sent), 20)
                self.assertEqual({(p[0], p[1] >> 2) for p in sent}, {(version, value)})
                # The two ECN bits below the class are the system's: not set here.
                self.assertEqual({p[1] & 3 for p in sent}, {0})
                # The receiver's own packets are not the sender's to mark.
                self.assertTrue(answered)
                self.assertEqual({p[1] >> 2 for p in answered}, {0})

    def test_without_the_option_packets_are_unmarked(self):
        sink = Sink(socket.AF_INET, "127.0.0.1")
        capture = Capture(sink.port)
        result = run_sender(f"127.0.0.1:{sink.port}", "--frames", "5")
        self.assertEqual(result.returncode, 0, result.stderr)
        sent = [p for p in capture.packets() if p[3] == sink.port]
        sink.close()
        self.assertTrue(sent)
        self.assertEqual({p[1] for p in sent}, {0})


def congestion_of(port):
    """The congestion control `ss -ti` names for the connection to port, or
    None while there is none."""
    shown = subprocess.run(["ss", "-tin", "state", "established", "dport", "=", f":{port}"],
                           capture_output=True, text=True).stdout.splitlines()
    # A header, then per connection its addresses and, indented, its details.
    for line in shown[2:]:
        words = line.split()
        if words:
            return words[0]
    return None


class CongestionInSs(unittest.TestCase):
    def test_the_connection_runs_the_chosen_control(self):
        with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
            default = f.read().strip()
        with open("/proc/sys/net/ipv4/tcp_allowed_congestion_control") as f:
            allowed = f.read().split()
        self.assertIn("reno", allowed)
        # reno where the namespace's default differs (bbr here), and the default itself.
        for name in dict.fromkeys(["reno", default]):
            with self.subTest(congestion=name):
                sink = Sink(socket.AF_INET, "127.0.0.1")
                sender = subprocess.Popen(
                    [YUX, "sender", f"127.0.0.1:{sink.port}", "--fps", "50", *MODEL, "--time", "2s",
                     "--congestion", name], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                seen = None
                deadline = time.monotonic() + 10
                while seen is None and time.monotonic() < deadline and sender.poll() is None:
                    seen = congestion_of(sink.port)
                    time.sleep(0.05)
                sender.wait(timeout=30)
                sink.close()
                self.assertEqual(sender.returncode, 0, sender.stderr.read())
                self.assertEqual(seen, name)


def main():
    global YUX
    parser = argparse.ArgumentParser()
    parser.add_argument("--yux", default="build/yux")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args, rest = parser.parse_known_args()
    YUX = os.path.abspath(args.yux)
    if not args.inside:
        if os.geteuid() != 0:
            print("sender_marking_test: needs root for a network namespace and a capture", file=sys.stderr)
            return 1 if os.environ.get("CI") == "true" else SKIP_STATUS
        return subprocess.call(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--yux", YUX,
                                "--inside", *rest])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The loopback's IPv6 address is usable only once its duplicate check passed.
    time.sleep(0.1)
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
