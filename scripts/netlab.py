#!/usr/bin/env python3
"""A network lab: two network namespaces joined by a veth pair, with the
kernel's token-bucket shaper (tbf) on the sending side as the bottleneck.

    scripts/netlab.py --rate 8M -- bash            # a shell; see the variables below
    scripts/netlab.py --rate 8M \\
        --receiver 'build/yux receiver --headless --fps 30 --initial-queue-depth 4 --arrivals' \\
        --sender 'build/yux sender 192.0.2.7:4462 --fps 30 --bitrate 4M --i-period 30 --i-size-multiplier 18 --frames 90'

The receiver's namespace holds 192.0.2.7, the sender's 192.0.2.9 (both
documentation addresses: nothing outside the lab is ever reached). A command
given after "--" runs on the host with YUX_LAB_SENDER and YUX_LAB_RECEIVER
naming the namespaces (`ip netns exec "$YUX_LAB_RECEIVER" ...`) and
YUX_LAB_RECEIVER_ADDRESS / YUX_LAB_SENDER_ADDRESS. With --receiver and
--sender, the receiver starts first, the sender once something listens on
the receiver's port, and the lab ends when both have ended.

What makes the link one that a model can follow packet by packet:
- every packet is one segment (gso_max_segs 1 on both ends), as on a wire;
  otherwise tbf would release a whole GSO burst as one unit;
- reno, a FIFO sender (bbr paces on its own);
- no slow start after idle, so a pause between frames does not make TCP,
  rather than the link, hold back the next frame;
- a send buffer (16 MiB) larger than the bottleneck's queue and the
  sender's own bound of unsent bytes (TCP_NOTSENT_LOWAT, 128 KiB) together,
  so that an overloaded sender's writes wait for the network on that bound,
  as a real-time sender's do, and never for buffer room: what TCP may have
  in flight is set by its congestion control and the queue alone, and the
  link is never idle because a busy machine left the sender unscheduled;
- IPv6 off on the link, so that nothing but the test's traffic takes tokens.

Everything is torn down on exit, on a failure and on Ctrl-C; names carry the
process id and a random part, so that runs side by side never collide. Needs
root (CAP_NET_ADMIN); iproute2's `ip` and `tc`.
"""
import argparse
import json
import os
import re
import secrets
import shlex
import signal
import subprocess
import sys
import threading
import time

SENDER_ADDRESS = "192.0.2.9"
RECEIVER_ADDRESS = "192.0.2.7"
PREFIX_LENGTH = 24
LINK = "lab0"
# Bytes a TCP/IPv4 packet with timestamps carries besides its payload, as tbf
# charges it on a veth: Ethernet 14, IPv4 20, TCP 20, timestamp option 12.
HEADER_BYTES = 66
# Largest payload of one such packet at the veth's MTU of 1500.
MSS_BYTES = 1500 - 20 - 20 - 12
SEND_BUFFER_BYTES = 16 * 1024 * 1024
# IPv4's least MTU: a packet with 17 bytes of data or more is larger (its
# headers alone take 52), a bare acknowledgement is not.
DROP_MTU = 68

_UNITS = {"": 1, "k": 1_000, "m": 1_000_000, "g": 1_000_000_000}


class LabError(Exception):
    pass


def parse_rate(text):
    """'8M', '20m', '500k', '4000000' -> bits per second (powers of 1000)."""
    found = re.fullmatch(r"(\d+(?:\.\d+)?)([kKmMgG]?)", text.strip())
    if not found:
        raise ValueError(f"{text!r} is not a rate: a number and K, M or G, e.g. 8M")
    bps = round(float(found.group(1)) * _UNITS[found.group(2).lower()])
    if bps <= 0:
        raise ValueError(f"{text!r} is not a rate above 0")
    return bps


def can_make_namespaces():
    """(True, "") where this process may make the lab, else (False, why)."""
    if os.geteuid() != 0:
        return False, "making network namespaces needs root"
    for tool in ("ip", "tc"):
        if not any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"]):
            return False, f"`{tool}` (iproute2) is not installed"
    name = f"yuxprobe{os.getpid()}{secrets.token_hex(2)}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if made.returncode != 0:
        return False, "this system refuses network namespaces: " + made.stderr.strip()
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return True, ""


def _run(argv):
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise LabError(f"{shlex.join(argv)}: {done.stderr.strip() or 'status ' + str(done.returncode)}")
    return done.stdout


class Lab:
    """The two namespaces and the shaped link between them; a context manager.

    rate_bps and burst_bytes are tbf's rate and bucket size; limit_bytes is
    how many bytes may wait in its queue (past it, packets are dropped)."""

    def __init__(self, rate_bps, burst_bytes=16_000, limit_bytes=4_000_000, congestion="reno",
                 send_buffer_bytes=SEND_BUFFER_BYTES):
        self.rate_bps = rate_bps
        self.send_buffer_bytes = send_buffer_bytes
        self.burst_bytes = burst_bytes
        self.limit_bytes = limit_bytes
        self.congestion = congestion
        tag = f"{os.getpid()}-{secrets.token_hex(3)}"
        self.sender_ns = f"yuxlab-{tag}-snd"
        self.receiver_ns = f"yuxlab-{tag}-rcv"
        self._made = []
        self._procs = []

    def __enter__(self):
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _make(self):
        for ns in (self.sender_ns, self.receiver_ns):
            _run(["ip", "netns", "add", ns])
            self._made.append(ns)
        _run(["ip", "-n", self.sender_ns, "link", "add", LINK, "type", "veth", "peer", "name", LINK, "netns",
              self.receiver_ns])
        for ns, address in ((self.sender_ns, SENDER_ADDRESS), (self.receiver_ns, RECEIVER_ADDRESS)):
            self._sysctl(ns, f"net.ipv6.conf.{LINK}.disable_ipv6", "1")
            self._sysctl(ns, "net.ipv4.tcp_congestion_control", self.congestion)
            self._sysctl(ns, "net.ipv4.tcp_slow_start_after_idle", "0")
            self._sysctl(ns, "net.ipv4.tcp_wmem", f"4096 {self.send_buffer_bytes} {self.send_buffer_bytes}")
            _run(["ip", "-n", ns, "link", "set", LINK, "gso_max_segs", "1"])
            _run(["ip", "-n", ns, "addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", LINK])
            _run(["ip", "-n", ns, "link", "set", "lo", "up"])
            _run(["ip", "-n", ns, "link", "set", LINK, "up"])
        _run(["tc", "-n", self.sender_ns, "qdisc", "replace", "dev", LINK, "root", "tbf", "rate",
              f"{self.rate_bps}bit", "burst", str(self.burst_bytes), "limit", str(self.limit_bytes)])

    def drop_data(self, for_s):
        """For for_s seconds the receiver's end of the link drops every packet that carries data, as it
        arrives: its MTU is made smaller than any of them. A loss past the sender's own queue, which TCP
        must find and retransmit (a drop in the sender's shaper would be refused to TCP at once, and sent
        again as new). Bare acknowledgements still pass. Returns how many packets were dropped."""
        before = self._received_dropped()
        _run(["ip", "-n", self.receiver_ns, "link", "set", LINK, "mtu", str(DROP_MTU)])
        try:
            time.sleep(for_s)
        finally:
            _run(["ip", "-n", self.receiver_ns, "link", "set", LINK, "mtu", "1500"])
        return self._received_dropped() - before

    def _received_dropped(self):
        text = _run(["ip", "-n", self.receiver_ns, "-j", "-s", "link", "show", LINK])
        return json.loads(text)[0]["stats64"]["rx"]["dropped"]

    def _sysctl(self, ns, key, value):
        path = "/proc/sys/" + key.replace(".", "/")
        _run(["ip", "netns", "exec", ns, "sh", "-c", f"echo {shlex.quote(value)} > {shlex.quote(path)}"])

    def argv(self, side, argv):
        """argv wrapped to run in the namespace of side ("sender" or "receiver")."""
        ns = {"sender": self.sender_ns, "receiver": self.receiver_ns}[side]
        return ["ip", "netns", "exec", ns, *argv]

    def popen(self, side, argv, **kwargs):
        """Starts argv in side's namespace; the lab ends it, if still running, when it closes."""
        proc = subprocess.Popen(self.argv(side, argv), start_new_session=True, **kwargs)
        self._procs.append(proc)
        return proc

    def wait_listening(self, port, proc=None, timeout_s=10.0, udp=False):
        """Waits until a TCP socket listens (with udp, a UDP socket is bound) on port in the receiver's
        namespace."""
        deadline = time.monotonic() + timeout_s
        pattern = re.compile(rf"[:.]{port}\s")
        while time.monotonic() < deadline:
            listening = subprocess.run(["ip", "netns", "exec", self.receiver_ns, "ss", "-Hlun" if udp else "-Hltn"],
                                       capture_output=True, text=True).stdout
            if pattern.search(listening + " "):
                return
            if proc is not None and proc.poll() is not None:
                raise LabError(f"the receiver ended (status {proc.returncode}) before it listened on port {port}")
            time.sleep(0.02)
        raise LabError(f"nothing listened on port {port} in the receiver's namespace within {timeout_s} s")

    def qdisc_stats(self):
        """tbf's own counters: {'sent_bytes', 'sent_packets', 'dropped', 'overlimits'}."""
        text = _run(["tc", "-n", self.sender_ns, "-s", "qdisc", "show", "dev", LINK])
        found = re.search(r"Sent (\d+) bytes (\d+) pkt \(dropped (\d+), overlimits (\d+)", text)
        if not found:
            raise LabError("tc printed no counters: " + text)
        sent, packets, dropped, overlimits = map(int, found.groups())
        return {"sent_bytes": sent, "sent_packets": packets, "dropped": dropped, "overlimits": overlimits}

    def close(self):
        # Processes inside a namespace keep it alive after its name is gone:
        # end them first.
        for proc in self._procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        self._procs = []
        while self._made:
            subprocess.run(["ip", "netns", "del", self._made.pop()], capture_output=True)


def _copy_labelled(stream, label):
    """Copies stream's lines to standard output, each after label, from a thread of its own."""
    def copy():
        for line in stream:
            sys.stdout.write(label + line)
            sys.stdout.flush()

    copier = threading.Thread(target=copy, daemon=True)
    copier.start()
    return copier


def _raise_on_signal(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--rate", default="8M", help="the bottleneck's rate, bits per second: 8M, 500K (default 8M)")
    parser.add_argument("--burst", type=int, default=16_000, help="tbf's bucket in bytes (default 16000)")
    parser.add_argument("--limit", type=int, default=4_000_000,
                        help="bytes that may wait in the bottleneck's queue; past it packets are dropped "
                             "(default 4000000)")
    parser.add_argument("--congestion", default="reno", choices=["reno", "bbr"],
                        help="TCP congestion control in both namespaces (default reno)")
    parser.add_argument("--receiver", help="command to run in the receiver's namespace")
    parser.add_argument("--sender", help="command to run in the sender's namespace, once --port listens")
    parser.add_argument("--port", type=int, default=4462, help="the receiver's port to wait for (default 4462)")
    parser.add_argument("--label", action="store_true",
                        help="start each output line of --receiver and --sender with [receiver] or [sender]")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND: run on the host while the lab stands")
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if bool(args.receiver) != bool(args.sender) or (command and args.receiver) or not (command or args.receiver):
        parser.error("give either --receiver and --sender, or -- COMMAND")
    try:
        rate_bps = parse_rate(args.rate)
    except ValueError as error:
        parser.error(str(error))
    able, why = can_make_namespaces()
    if not able:
        print(f"netlab: cannot make the lab: {why}", file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, _raise_on_signal)
    signal.signal(signal.SIGHUP, _raise_on_signal)
    try:
        with Lab(rate_bps, args.burst, args.limit, args.congestion) as lab:
            print(f"netlab: {rate_bps / 1e6:g} Mbit/s bottleneck (tbf, burst {args.burst} B, queue {args.limit} B, "
                  f"{args.congestion}); receiver {RECEIVER_ADDRESS} in {lab.receiver_ns}, sender {SENDER_ADDRESS} "
                  f"in {lab.sender_ns}", file=sys.stderr)
            if command:
                env = {**os.environ, "YUX_LAB_SENDER": lab.sender_ns, "YUX_LAB_RECEIVER": lab.receiver_ns,
                       "YUX_LAB_SENDER_ADDRESS": SENDER_ADDRESS, "YUX_LAB_RECEIVER_ADDRESS": RECEIVER_ADDRESS}
                return subprocess.run(command, env=env).returncode
            output = {"stdout": subprocess.PIPE, "text": True} if args.label else {}
            receiver = lab.popen("receiver", shlex.split(args.receiver), **output)
            copiers = [_copy_labelled(receiver.stdout, "[receiver] ")] if args.label else []
            lab.wait_listening(args.port, receiver)
            sender = lab.popen("sender", shlex.split(args.sender), **output)
            copiers += [_copy_labelled(sender.stdout, "[sender]   ")] if args.label else []
            sender_status = sender.wait()
            receiver_status = receiver.wait()
            for copier in copiers:
                copier.join()
            stats = lab.qdisc_stats()
            print(f"netlab: the bottleneck sent {stats['sent_packets']} packets ({stats['sent_bytes']} bytes), "
                  f"dropped {stats['dropped']}", file=sys.stderr)
            return receiver_status or sender_status
    except LabError as error:
        print(f"netlab: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("netlab: stopped; the lab is torn down", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
