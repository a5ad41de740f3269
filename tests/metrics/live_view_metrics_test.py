#!/usr/bin/env python3
"""The metrics endpoint of a receiver with its live view.

The live view starts a receiver per page and restarts it when the page
applies new settings; the endpoint outlives them all. Checked, with a page
of our own (a raw WebSocket client) and streams of our own:

- the live view stays on 127.0.0.1 while --metrics serves its own address;
- before any page, the endpoint answers with the command line's tag and
  zero counts;
- a stream of the page's first receiver and one of its restarted receiver
  (another tag, and again stream number 0 from the same source address)
  are counted apart, each under its own tag, and the totals go on;
- a page that reads nothing while four streams play 100,000 frames at
  5,000 fps loses what its own backlog cannot hold: the missed events the
  endpoint counts are those the page is told of once it reads, and with
  the frames it got they make every frame played.

    tests/metrics/live_view_metrics_test.py --yux build/yux
"""
import argparse
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FRAMES = 40
FRAME = (100).to_bytes(4, "little") + b"YUXF" + b"\x00" * 92
MARKER = b"\x00\x00\x00\x00"


class Failures:
    def __init__(self):
        self.texts = []

    def check(self, ok, text):
        if not ok:
            self.texts.append(text)
        return ok


def wait_for(what, condition, timeout_s=10):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


class Page:
    """A page's event socket that sends settings (what it is sent is left unread)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += self.sock.recv(1)
        if not answer.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("handshake refused: " + answer.decode(errors="replace"))

    def messages(self, quiet_s=10.0, timeout_s=60):
        """The text messages the page is sent, as they come, until none came for quiet_s."""
        # Room to read fast: a window of 4 KiB brings a few hundred kB a second.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.settimeout(quiet_s)
        data, start, message = bytearray(), 0, bytearray()
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                break
            if not chunk:
                break
            del data[:start]
            data += chunk
            start = 0
            while len(data) - start >= 2:
                fin, opcode, length, at = data[start] & 0x80, data[start] & 0x0F, data[start + 1] & 0x7F, start + 2
                if length >= 126:
                    at = start + (4 if length == 126 else 10)
                    if len(data) < at:
                        break
                    length = int.from_bytes(data[start + 2:at], "big")
                if len(data) < at + length:
                    break
                if opcode in (0, 1):
                    message += data[at:at + length]
                    if fin:
                        yield message.decode()
                        message = bytearray()
                start = at + length

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        assert len(payload) < 126
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(struct.pack("!BB", 0x81, 0x80 | len(payload)) + mask + masked)


def send_stream(port, source_port):
    """FRAMES frames of 100 bytes and the marker, from 127.0.0.1:source_port."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", source_port))
    sock.connect(("127.0.0.1", port))
    sock.sendall(FRAME * FRAMES + MARKER)
    sock.close()


def send_streams(port, streams, frames):
    """streams streams of frames frames each, at once."""
    def one():
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.sendall(FRAME * frames + MARKER)
    threads = [threading.Thread(target=one) for _ in range(streams)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def a_stalled_page(options, failures):
    """A page that reads nothing until four streams have played."""
    streams, frames = 4, 25_000
    err = tempfile.NamedTemporaryFile(delete=False)
    receiver = subprocess.Popen([options.yux, "receiver", "--no-browser", "--fps", "5000", "--initial-queue-depth",
                                 "1", "--streams", str(streams), "--tag", "fast,", "--listen", "127.0.0.1:0",
                                 "--metrics", "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=err)
    try:
        def said(pattern):
            found = re.findall(pattern, open(err.name).read())
            return found[0] if found else None

        live_port = int(wait_for("the live view's address", lambda: said(r"Live view: http://127\.0\.0\.1:(\d+)")))
        metrics_url = "http://" + wait_for("the metrics address", lambda: said(r"Metrics on http://([\d.:]+/metrics)"))
        stream_port = int(wait_for("the receiver", lambda: said(r"Listening on 127\.0\.0\.1:(\d+)")))

        def scrape():
            with urllib.request.urlopen(metrics_url, timeout=10) as answer:
                return samples(answer.read().decode())

        page = Page(live_port)
        send_streams(stream_port, streams, frames)
        wait_for("the streams' end", lambda: scrape().get('yux_streams_ended_total{tag="fast,"}') == streams, 60)
        time.sleep(0.5)  # the last frames' way to the page's backlog
        counted = scrape().get('yux_page_events_missed_total{tag="fast,"}')

        # Read until every frame played is either got or told missed (or
        # nothing more comes): a page that resumes reading on a loaded
        # machine may wait a while for the first bytes.
        told, got = 0, 0
        for text in page.messages():
            message = json.loads(text)
            if message.get("method") == "frames_received":
                got += len(message["args"]["frames"])
                told = max(told, message["args"].get("missed_events", 0))
                if got + told >= streams * frames:
                    break
        if not failures.check(told > 0, f"the stalled page was told of no missed frames (it got {got})"):
            print(open(err.name).read()[-2000:], file=sys.stderr)
        failures.check(counted == told, f"yux_page_events_missed_total is {counted}, the page was told {told}")
        failures.check(got + told == streams * frames,
                       f"the page got {got} frames and missed {told}: {streams * frames} were played")
    finally:
        receiver.terminate()
        receiver.wait(timeout=20)
        os.unlink(err.name)


def samples(text):
    """{series with labels: value} of an exposition."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            found[series] = float(value)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--yux", default=os.path.join(ROOT, "build", "yux"))
    options = parser.parse_args()
    failures = Failures()

    err = tempfile.NamedTemporaryFile(delete=False)
    out = tempfile.NamedTemporaryFile(delete=False)
    receiver = subprocess.Popen([options.yux, "receiver", "--no-browser", "--fps", "120", "--initial-queue-depth",
                                 "1", "--streams", "1", "--tag", "first,", "--listen", "127.0.0.1:0",
                                 "--metrics", "127.0.0.1:0"], stdout=out, stderr=err)
    try:
        def said(pattern, count=1):
            found = re.findall(pattern, open(err.name).read())
            return found[count - 1] if len(found) >= count else None

        live_port = int(wait_for("the live view's address", lambda: said(r"Live view: http://127\.0\.0\.1:(\d+)")))
        metrics_url = "http://" + wait_for("the metrics address", lambda: said(r"Metrics on http://([\d.:]+/metrics)"))

        def scrape():
            with urllib.request.urlopen(metrics_url, timeout=10) as answer:
                return samples(answer.read().decode())

        before = scrape()
        failures.check(before.get('yux_streams_started_total{tag="first,"}') == 0,
                       f"before any page: {before}")

        page = Page(live_port)
        stream_port = int(wait_for("the page's receiver", lambda: said(r"Listening on 127\.0\.0\.1:(\d+)")))
        # One source address for both streams: the restarted run numbers its stream 0 too.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            source_port = probe.getsockname()[1]
        send_stream(stream_port, source_port)
        first_series = f'tag="first,",stream="0",source="127.0.0.1:{source_port}"'
        wait_for("the first stream's end",
                 lambda: scrape().get('yux_streams_ended_total{tag="first,"}') == 1)

        page.send_text(json.dumps({"fps": 120, "initial_queue_depth": 1, "streams": 1, "tag": "second,"}))
        second_port = int(wait_for("the restarted receiver", lambda: said(r"Listening on 127\.0\.0\.1:(\d+)", 2)))
        send_stream(second_port, source_port)
        wait_for("the second stream's end",
                 lambda: scrape().get('yux_streams_ended_total{tag="second,"}') == 1)

        after = scrape()
        second_series = f'tag="second,",stream="0",source="127.0.0.1:{source_port}"'
        for series in (first_series, second_series):
            played = after.get(f'yux_frames_total{{{series},status="ontime"}}', 0) + \
                after.get(f'yux_frames_total{{{series},status="delayed"}}', 0)
            failures.check(played == FRAMES, f"{series}: {played} frames counted, {FRAMES} sent")
            failures.check(after.get(f"yux_frame_bytes_total{{{series}}}") == 100 * FRAMES,
                           f"{series}: bytes {after.get(f'yux_frame_bytes_total{{{series}}}')}")
            failures.check(after.get(f"yux_stream_up{{{series}}}") == 0, f"{series} still up")
        for tag in ("first,", "second,"):
            failures.check(after.get(f'yux_streams_started_total{{tag="{tag}"}}') == 1, f"{tag}: {after}")
            failures.check(after.get(f'yux_receiver_frame_delay_seconds_count{{tag="{tag}"}}') == FRAMES,
                           f"{tag}: delay histogram {after.get(f'yux_receiver_frame_delay_seconds_count{{tag={tag!r}}}')}")
    finally:
        receiver.terminate()
        receiver.wait(timeout=20)
        os.unlink(err.name)
        os.unlink(out.name)
    a_stalled_page(options, failures)

    for text in failures.texts:
        print("FAIL: " + text, file=sys.stderr)
    if failures.texts:
        return 1
    print("live view metrics test: both runs of the page counted apart, under their own tags; a stalled page's "
          "drops counted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
