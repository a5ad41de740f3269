#!/usr/bin/env python3
"""yux's metrics endpoint against a real Prometheus server (Debian's).

A headless receiver with --metrics takes three TCP streams, at the
receiver's frame rate, a little slower and much slower (so that there are
DELAYED frames and freezes to count), and one UDP stream on the same port
number; a Prometheus server of the test's own scrapes it every 250 ms. The
on-time stream's sender is stopped for 150 ms on the way, so that DELAYED
frames are blamed on the sender as well as on the receiver. Checked:

- `promtool check metrics` passes the exposition, during the run and after;
- Prometheus saw the streams while they played;
- once every stream has ended, the counters Prometheus holds equal the
  figures of each stream's SUMMARY line (and the bytes, the sizes of its
  CSV lines), and the receiver's totals are their sums (the run has
  --arrivals: the summary then works from the same arrival times); the
  UDP stream's LOST frames and packet counts are its summary's too; the
  one-way delay histograms count the frames with send times and the
  DELAYED frames by cause are the summary's;
- the scrape configuration and every query of README's "Watching many
  receivers" and of docs/grafana-dashboard.json run on the server without
  error and find series.

Everything binds 127.0.0.1, at ports the system picks. Without Prometheus
installed (scripts/install_metrics_deps.sh) the test is skipped (status 77),
except under CI=true, where a skip is a failure.

    tests/metrics/prometheus_test.py --yux build/yux [--keep DIR]
"""
import argparse
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SKIP_STATUS = 77
TAG = "lab1,"
RECEIVER_FPS = 30
# Sender frame rates: on time; a little slow (DELAYED frames, no freezes:
# its gaps of 36 ms stay under FREEZE_MS even with a sender 30 ms late on a
# loaded machine); slow enough that its gaps of 100 ms are freezes.
SENDER_FPS = [30, 28, 10]
FREEZE_MS = 70
# One UDP stream beside them, at the receiver's rate.
UDP_SENDER_FPS = 30
STREAMS = len(SENDER_FPS) + 1
FRAMES = 75
CAUSES = ["sender", "retransmission", "queue", "receiver"]


class Failures:
    def __init__(self):
        self.texts = []

    def check(self, ok, text):
        if not ok:
            self.texts.append(text)
        return ok


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def http_get(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read().decode()


class Prometheus:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def query(self, expr):
        """The instant vector of expr now, as [(labels, value)]; raises on an error of the server."""
        answer = json.loads(http_get(self.base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})))
        if answer.get("status") != "success":
            raise RuntimeError(f"query {expr!r}: {answer}")
        data = answer["data"]
        if data["resultType"] == "scalar":
            return [({}, float(data["result"][1]))]
        return [(item["metric"], float(item["value"][1])) for item in data["result"]]

    def value(self, expr):
        result = self.query(expr)
        if len(result) != 1:
            raise RuntimeError(f"query {expr!r}: {len(result)} series, one expected")
        return result[0][1]


def promtool_check(text, failures, when):
    run = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    failures.check(run.returncode == 0 and run.stdout.strip() == "" and run.stderr.strip() == "",
                   f"promtool check metrics {when}: status {run.returncode}\n{run.stdout}{run.stderr}")


def summaries(csv_text):
    """{stream: {field: value}} of the SUMMARY lines, and {stream: bytes} of the frame lines."""
    figures, sizes = {}, {}
    for line in csv_text.splitlines():
        if not line.startswith(TAG):
            continue
        columns = line[len(TAG):].split(",")
        if len(columns) < 2:
            continue
        if columns[1] == "SUMMARY":
            figures[columns[0]] = {k: float(v) for k, v in (field.split("=") for field in columns[2:])}
        elif columns[1] in ("ONTIME", "DELAYED"):
            sizes[columns[0]] = sizes.get(columns[0], 0) + int(columns[3])
    return figures, sizes


def readme_section():
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    start = text.index("## Watching many receivers")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def readme_blocks(kind):
    return re.findall(r"```" + kind + r"\n(.*?)```", readme_section(), re.S)


def dashboard_queries():
    dashboard = json.load(open(os.path.join(ROOT, "docs", "grafana-dashboard.json"), encoding="utf-8"))
    queries = []
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            queries.append((panel["title"], target["expr"]))
    for variable in dashboard["templating"]["list"]:
        if variable["type"] == "query":
            match = re.fullmatch(r"label_values\((\w+), (\w+)\)", variable["definition"])
            queries.append((f"variable {variable['name']}", f"count by ({match.group(2)}) ({match.group(1)})"))
    return queries


def grafana_to_promql(expr):
    # What Grafana puts in for its variables, as a viewer with "All" chosen sees it.
    return expr.replace("$__rate_interval", "1m").replace('"$tag"', '".*"')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--yux", default=os.path.join(ROOT, "build", "yux"))
    parser.add_argument("--keep", help="keep the run's files in this folder")
    options = parser.parse_args()

    if not shutil.which("prometheus") or not shutil.which("promtool"):
        why = "prometheus and promtool are not installed (scripts/install_metrics_deps.sh)"
        if os.environ.get("CI") == "true":
            print(f"metrics test: {why}; under CI it must run", file=sys.stderr)
            return 1
        print(f"metrics test skipped: {why}", file=sys.stderr)
        return SKIP_STATUS

    work = options.keep or tempfile.mkdtemp(prefix="yux-metrics-")
    os.makedirs(work, exist_ok=True)
    failures = Failures()
    processes = []
    try:
        receiver_out = open(os.path.join(work, "receiver.csv"), "w+")
        receiver_err = open(os.path.join(work, "receiver.err"), "w+")
        receiver = subprocess.Popen(
            [options.yux, "receiver", "--headless", "--streams", "0", "--transport", "tcp,udp", "--fps", str(RECEIVER_FPS),
             "--initial-queue-depth", "2", "--tag", TAG, "--freeze-ms", str(FREEZE_MS), "--arrivals",
             "--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0"],
            stdout=receiver_out, stderr=receiver_err)
        processes.append(receiver)

        def stderr_field(pattern):
            receiver_err.seek(0)
            match = re.search(pattern, receiver_err.read())
            return match.group(1) if match else None

        stream_port = int(wait_for("the receiver's port", lambda: stderr_field(r"Listening on 127\.0\.0\.1:(\d+)"), 10))
        metrics_address = wait_for("the metrics address", lambda: stderr_field(r"Metrics on http://([\d.:]+)/metrics"), 10)
        metrics_url = f"http://{metrics_address}/metrics"

        # The README's scrape configuration must be one Prometheus takes.
        readme_config = os.path.join(work, "readme-prometheus.yml")
        with open(readme_config, "w") as f:
            f.write(readme_blocks("yaml")[0])
        check = subprocess.run(["promtool", "check", "config", readme_config], capture_output=True, text=True)
        failures.check(check.returncode == 0, f"README's scrape configuration: {check.stdout}{check.stderr}")

        prometheus_port = free_port()
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 250ms\n  scrape_timeout: 200ms\n"
                    "scrape_configs:\n  - job_name: yux\n    static_configs:\n"
                    f"      - targets: ['{metrics_address}']\n")
        prometheus_log = open(os.path.join(work, "prometheus.log"), "w")
        prometheus = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={os.path.join(work, 'data')}",
             f"--web.listen-address=127.0.0.1:{prometheus_port}", "--storage.tsdb.retention.time=1h"],
            stdout=prometheus_log, stderr=subprocess.STDOUT)
        processes.append(prometheus)
        server = Prometheus(prometheus_port)

        def ready():
            try:
                return http_get(server.base + "/-/ready") is not None
            except OSError:
                return False

        wait_for("Prometheus to be ready", ready, 60)
        wait_for("a first scrape", lambda: server.query('up{job="yux"} == 1'), 30)

        senders = []
        for fps in SENDER_FPS:
            senders.append(subprocess.Popen(
                [options.yux, "sender", f"127.0.0.1:{stream_port}", "--fps", str(fps), "--bitrate", "2M",
                 "--i-period", "30", "--i-size-multiplier", "5", "--frames", str(FRAMES)],
                stdout=subprocess.DEVNULL))
        senders.append(subprocess.Popen(
            [options.yux, "sender", "--udp", f"127.0.0.1:{stream_port}", "--fps", str(UDP_SENDER_FPS), "--bitrate",
             "2M", "--i-period", "30", "--i-size-multiplier", "5", "--frames", str(FRAMES)],
            stdout=subprocess.DEVNULL))
        processes.extend(senders)
        # Mid-stream, the on-time sender stops: the frames due meanwhile leave late.
        time.sleep(1.0)
        senders[0].send_signal(signal.SIGSTOP)
        time.sleep(0.15)
        senders[0].send_signal(signal.SIGCONT)

        # While the streams play: Prometheus sees all four playing.
        playing = wait_for("the four streams playing in Prometheus",
                           lambda: server.query(f'yux_streams_playing{{tag="{TAG}"}} == {STREAMS}'), 20)
        failures.check(bool(playing), "Prometheus never saw the four streams playing")
        promtool_check(http_get(metrics_url), failures, "during the run")

        for sender in senders:
            failures.check(sender.wait(timeout=60) == 0, "a sender failed")

        def summed_up():
            receiver_out.flush()
            receiver_out.seek(0)
            figures, _ = summaries(receiver_out.read())
            return len(figures) == STREAMS

        wait_for("a SUMMARY line per stream", summed_up, 30)
        # A scrape after every stream's end: each stream is read with its final figures.
        wait_for("Prometheus to see every stream ended",
                 lambda: server.query(f'yux_streams_ended_total{{tag="{TAG}"}} == {STREAMS}'), 20)

        final_text = http_get(metrics_url)
        promtool_check(final_text, failures, "after the run")

        receiver_out.seek(0)
        figures, sizes = summaries(receiver_out.read())
        compared = [
            ('yux_frames_total{{{s},status="ontime"}}', lambda f, b: f["ontime"]),
            ('yux_frames_total{{{s},status="delayed"}}', lambda f, b: f["delayed"]),
            ("yux_frame_delay_seconds_count{{{s}}}", lambda f, b: f["frames"]),
            ("yux_freezes_total{{{s}}}", lambda f, b: f["freeze_count"]),
            ("yux_frozen_seconds_total{{{s}}}", lambda f, b: f["freeze_total_ns"] / 1e9),
            ("yux_longest_delayed_run_frames{{{s}}}", lambda f, b: f["longest_stall_frames"]),
            ("yux_frame_bytes_total{{{s}}}", lambda f, b: b),
            ("yux_stream_up{{{s}}}", lambda f, b: 0),
        ]
        # Only frames over TCP carry send times: the UDP stream has none of these series.
        compared_sent = [
            ("yux_frame_one_way_delay_seconds_count{{{s}}}", lambda f, b: f["send_times_frames"]),
            ("yux_frame_one_way_delay_variation_seconds_count{{{s}}}", lambda f, b: f["send_times_frames"]),
        ] + [(f'yux_delayed_frames_total{{{{{{s}},cause="{cause}"}}}}', lambda f, b, c=cause: f["delayed_" + c])
             for cause in CAUSES]
        tcp_figures = [f for f in figures.values() if "packets_sent" not in f]
        totals = {}
        for stream, summary in sorted(figures.items()):
            selector = f'tag="{TAG}",stream="{stream}"'
            sent = "send_times_frames" in summary
            for expr, expected_of in compared + (compared_sent if sent else []):
                query = expr.format(s=selector)
                expected = expected_of(summary, sizes[stream])
                got = server.value(query)
                failures.check(math.isclose(got, expected, rel_tol=1e-9, abs_tol=1e-9),
                               f"stream {stream}: {query} is {got}, its summary says {expected}")
                totals[expr] = totals.get(expr, 0) + expected
            # Only the UDP stream's summary counts packets; its series are its summary's.
            if "packets_sent" in summary:
                for expr, field in [('yux_frames_total{{{s},status="lost"}}', "lost"),
                                    ("yux_packets_lost{{{s}}}", "packets_lost"),
                                    ("yux_packets_duplicated_total{{{s}}}", "packets_duplicated"),
                                    ("yux_packets_reordered_total{{{s}}}", "packets_reordered")]:
                    query = expr.format(s=selector)
                    got = server.value(query)
                    failures.check(got == summary[field],
                                   f"UDP stream {stream}: {query} is {got}, its summary says {summary[field]}")
            # The buckets put the summary's p99 and largest delay (nearest rank,
            # worked out apart from the buckets) where the counts say.
            histograms = [("yux_frame_delay_seconds", summary["frames"], ("delay_p99_ns", "delay_max_ns"))]
            if sent:
                histograms.append(("yux_frame_one_way_delay_seconds", summary["send_times_frames"],
                                   ("owd_p99_ns", "owd_max_ns")))
            for histogram, frames, percentiles in histograms:
                buckets = sorted((float(labels["le"]), count) for labels, count in
                                 server.query(f"{histogram}_bucket{{{selector}}}"))
                for name, rank in ((percentiles[0], math.ceil(frames * 0.99)), (percentiles[1], frames)):
                    at = next(i for i, (_, count) in enumerate(buckets) if count >= rank)
                    below = buckets[at - 1][0] if at > 0 else -math.inf
                    value_s = summary[name] / 1e9
                    failures.check(below < value_s <= buckets[at][0],
                                   f"stream {stream}: {name} {summary[name]} ns is not in the {histogram} bucket "
                                   f"up to {buckets[at][0]} s, where frame {rank} of {frames} is counted: {buckets}")
        # The fixture plays what it is meant to: delays on the slower streams, freezes on the slowest.
        failures.check(any(f["delayed"] > 0 and f["freeze_count"] == 0 for f in figures.values()) and
                       any(f["freeze_count"] > 0 for f in figures.values()),
                       f"the slower streams had neither DELAYED frames nor freezes: {figures}")
        failures.check(all(f.get("send_times_frames") == f["frames"] for f in tcp_figures) and
                       sum(f["delayed_sender"] for f in tcp_figures) > 0 and
                       sum(f["delayed_receiver"] for f in tcp_figures) > 0,
                       f"not every frame carried send times, or no DELAYED frame was the sender's and another "
                       f"the receiver's: {figures}")

        receiver_totals = [
            ('yux_receiver_frames_total{{tag="{t}",status="ontime"}}', 'yux_frames_total{{{s},status="ontime"}}'),
            ('yux_receiver_frames_total{{tag="{t}",status="delayed"}}', 'yux_frames_total{{{s},status="delayed"}}'),
            ('yux_receiver_frame_bytes_total{{tag="{t}"}}', "yux_frame_bytes_total{{{s}}}"),
            ('yux_receiver_freezes_total{{tag="{t}"}}', "yux_freezes_total{{{s}}}"),
            ('yux_receiver_frame_delay_seconds_count{{tag="{t}"}}', "yux_frame_delay_seconds_count{{{s}}}"),
            ('yux_receiver_frame_one_way_delay_seconds_count{{tag="{t}"}}',
             "yux_frame_one_way_delay_seconds_count{{{s}}}"),
        ] + [(f'yux_receiver_delayed_frames_total{{{{tag="{{t}}",cause="{cause}"}}}}',
              f'yux_delayed_frames_total{{{{{{s}},cause="{cause}"}}}}') for cause in CAUSES]
        for expr, per_stream in receiver_totals:
            query = expr.format(t=TAG)
            got = server.value(query)
            failures.check(got == totals[per_stream], f"{query} is {got}, the streams' summaries add up to "
                                                      f"{totals[per_stream]}")
        failures.check(sum("packets_sent" in f for f in figures.values()) == 1,
                       f"not one UDP stream among the summaries: {figures}")
        for name, expected in [("yux_streams_started_total", STREAMS), ("yux_streams_ended_total", STREAMS),
                               ("yux_streams_broken_total", 0), ("yux_streams_playing", 0)]:
            got = server.value(f'{name}{{tag="{TAG}"}}')
            failures.check(got == expected, f"{name} is {got}, {expected} expected")
        late_count = server.value(f'yux_clock_late_seconds_count{{tag="{TAG}"}}')
        failures.check(late_count == sum(f["frames"] for f in figures.values()),
                       f"the player's lateness counts {late_count} frames")

        # Every query the README and the dashboard offer runs and finds series.
        queries = [("README", q) for q in readme_blocks("promql")] + dashboard_queries()
        failures.check(len(queries) >= 12, f"only {len(queries)} queries found in README and the dashboard")
        for where, expr in queries:
            promql = grafana_to_promql("\n".join(l for l in expr.splitlines() if not l.startswith("#")))
            try:
                result = server.query(promql)
                failures.check(len(result) > 0, f"{where}: {promql!r} finds no series")
            except (RuntimeError, OSError) as error:
                failures.check(False, f"{where}: {promql!r} fails: {error}")
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.send_signal(signal.SIGINT if process is processes[0] else signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)

    for text in failures.texts:
        print("FAIL: " + text, file=sys.stderr)
    if failures.texts:
        return 1
    print("metrics test: Prometheus's counters equal the run's summaries; every query runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
