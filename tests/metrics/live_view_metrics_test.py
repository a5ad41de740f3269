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
  are counted apart, each under its own tag, and the totals go on.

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

    for text in failures.texts:
        print("FAIL: " + text, file=sys.stderr)
    if failures.texts:
        return 1
    print("live view metrics test: both runs of the page counted apart, under their own tags")
    return 0


if __name__ == "__main__":
    sys.exit(main())
