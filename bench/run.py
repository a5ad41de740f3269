#!/usr/bin/env python3
"""yux benchmarks: pacing, playout precision, throughput ceiling, CPU, memory, live page, send coalescing,
the clock's path, recorded runs, a real bottleneck (the network lab), and the sender's departures.

Every figure is the median over repeated runs; every comparison is a ratio
measured side by side in the same invocation. Prints a Markdown table with the
machine's description and writes it under bench/results/ (or --out).
"""
import argparse
import datetime
import json
import os
import platform
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import analyze_bench
import clock_path
import departure_bench
import netlab_bench
import parallel_cpu
import udp_bench
from common import LISTEN_ANY_PORT, Workdir, listening_port, log, medians, percentile, rss_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("YUX_BUILD", os.path.join(ROOT, "build"))
YUX = os.path.join(BUILD, "yux")
READER = os.path.join(BUILD, "pacing_reader")
PACER = os.path.join(BUILD, "reference_pacer")
PYTHON_SENDER = os.path.join(ROOT, "bench", "python_sender.py")
LADDER_DEPTH = 24


def wait4(proc, timeout):
    """Waits for proc; returns (status, cpu seconds of user + system)."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            # All its threads' task switches, voluntary or not.
            proc.switches = usage.ru_nvcsw + usage.ru_nivcsw
            return proc.returncode, usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError(f"{proc.args[0]} did not end in {timeout} s")
        time.sleep(0.01)


def start_receiver(work, args, env=None, name="receiver.out"):
    """A headless receiver on a port the system picks: (process, its output's
    path, the port)."""
    out_path = work.file(name)
    out = open(out_path, "w")
    proc = subprocess.Popen([YUX, "receiver", "--headless", *LISTEN_ANY_PORT, *args], stdout=out,
                            stderr=subprocess.PIPE, env={**os.environ, **(env or {})})
    try:
        port = listening_port(proc.stderr)
    except RuntimeError:
        raise RuntimeError("receiver did not start: " + proc.stderr.read().decode())
    deadline = time.monotonic() + 10
    while not open(out_path).read().startswith("streams,"):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("receiver did not start: " + proc.stderr.read().decode())
        time.sleep(0.01)
    return proc, out_path, port


def report_lines(path):
    lines = []
    for line in open(path):
        fields = line.rstrip("\n").split(",")
        if len(fields) >= 6 and fields[-5] in ("ONTIME", "DELAYED"):
            lines.append((fields[-5], int(fields[-4]), int(fields[-1])))
    return lines


def sender_argv(port, fps, frames, bitrate, work):
    return [YUX, "sender", f"127.0.0.1:{port}", "--fps", str(fps), "--bitrate", bitrate, "--frames", str(frames),
            "--frame-table", work.flat]


# 1. Sender pacing against the reference pacer.
SENDER_MARGINS = {"0.5 ms": 500_000, "200 µs": 200_000}


def pacing_run(tool, fps, streams, frames, work):
    reader = subprocess.Popen([READER, str(streams), str(fps)], stdout=subprocess.PIPE, text=True)
    word, port = reader.stdout.readline().split()
    assert word == "listening"
    size = int(30e6 / fps / 8)
    env = dict(os.environ)
    if tool in SENDER_MARGINS:
        argv = sender_argv(port, fps, frames, "30M", work)
        env["YUX_SLEEP_MARGIN_NS"] = str(SENDER_MARGINS[tool])
    else:
        argv = [PACER, port, str(fps), str(frames), str(size)]
    senders = [subprocess.Popen(argv, stdout=subprocess.DEVNULL, env=env) for _ in range(streams)]
    for sender in senders:
        sender.wait(timeout=frames / fps + 30)
    out, _ = reader.communicate(timeout=30)
    return json.loads(out)


def bench_pacing(cfg, work, rows):
    # Lateness by the kernel's receive times (the frame leaving the sender,
    # on loopback); beside it, by the reader's wake-ups, which add the
    # reader's own scheduling to both sides alike. The reference runs twice
    # in every round: how far apart two runs of the same pacer come is the
    # spread a ratio to it has to be read against, and the sender is judged
    # against the median of all of its runs, not of one half of them.
    figures_of = ("p50_ns", "p99_ns", "wake_p50_ns", "wake_p99_ns", "first_ns")

    def ratio(mine, ref):
        return mine / ref if ref else float("inf")
    for fps in (60, 240):
        for streams in (1, 9):
            frames = cfg.pacing_frames(fps)
            tools = [*SENDER_MARGINS, "reference", "reference again"]
            figures = {tool: {name: [] for name in figures_of} for tool in tools}
            for round_number in range(cfg.pacing_repeats):
                # Each round starts with another tool: none always runs first,
                # on a machine just back from the last case, or last.
                first = round_number % len(tools)
                for tool in tools[first:] + tools[:first]:
                    result = pacing_run(tool, fps, streams, frames, work)
                    for name in figures_of:
                        figures[tool][name].append(result[name])
            def reference(name):
                return statistics.median(figures["reference"][name] + figures["reference again"][name])
            for margin in SENDER_MARGINS:
                for name in ("p50", "p99"):
                    mine = statistics.median(figures[margin][f"{name}_ns"])
                    ref = reference(f"{name}_ns")
                    mine_woken = statistics.median(figures[margin][f"wake_{name}_ns"])
                    ref_woken = reference(f"wake_{name}_ns")
                    # At 60 fps the sender once paced at 0.6 × the reference or better.
                    bound = 0.6 if fps == 60 else 1.0
                    rows.append((f"1. pacing {fps} fps, {streams} stream(s), {name} lateness (sleep margin {margin})",
                                 f"{mine / 1000:.1f} µs vs reference {ref / 1000:.1f} µs (×{ratio(mine, ref):.2f}); "
                                 f"by the reader's wake-ups {mine_woken / 1000:.1f} µs vs {ref_woken / 1000:.1f} µs "
                                 f"(×{ratio(mine_woken, ref_woken):.2f})",
                                 f"≤ {bound} × reference", ratio(mine, ref) <= bound))
            # A lone stream's first frame is late only for the sender's own
            # reasons: work left between reading the start and the first
            # write. Several senders start together, and one still starting
            # takes the processor from one whose stream has begun.
            ref_first = reference("first_ns")
            ref_p99 = reference("p99_ns")
            for margin in SENDER_MARGINS:
                first = statistics.median(figures[margin]["first_ns"])
                alone = streams == 1
                rows.append((f"1. pacing {fps} fps, {streams} stream(s), the first frame's lateness (sleep margin {margin})",
                             f"{first / 1000:.1f} µs vs reference {ref_first / 1000:.1f} µs; the reference's p99 "
                             f"{ref_p99 / 1000:.1f} µs",
                             "≤ the reference's p99 + 20 µs" if alone else "reported: the senders start at once",
                             first <= ref_p99 + 20_000 if alone else None))
            spread = []
            for name in ("p50", "p99"):
                once = statistics.median(figures["reference"][f"{name}_ns"])
                again = statistics.median(figures["reference again"][f"{name}_ns"])
                spread.append(f"{name} {again / 1000:.1f} µs vs {once / 1000:.1f} µs (×{ratio(again, once):.2f})")
            rows.append((f"1. pacing {fps} fps, {streams} stream(s): the reference against itself, in the same rounds",
                         "; ".join(spread), "reported: the spread between runs of one pacer", None))
            log(f"pacing {fps} fps {streams} streams done")


# 2. Playout precision, 4. CPU and 5. memory, from the same runs.
def playout_run(streams, frames, margins, work, send_block=True):
    coarse_ns, sleep_ns = margins
    env = {"YUX_COARSE_MARGIN_NS": str(coarse_ns)}
    sender_env = {**os.environ, "YUX_SLEEP_MARGIN_NS": str(sleep_ns), "YUX_SEND_TIMES": "on" if send_block else "off"}
    receiver, out_path, port = start_receiver(
        work, ["--fps", "60", "--initial-queue-depth", "3", "--streams", str(streams)], env)
    baseline_kib = rss_kib(receiver.pid, "VmRSS")
    started = time.monotonic()
    senders = [subprocess.Popen(sender_argv(port, 61, frames, "30.5M", work), stdout=subprocess.DEVNULL,
                                env=sender_env) for _ in range(streams)]
    sender_cpu = []
    for sender in senders:
        _, cpu = wait4(sender, frames / 61 + 30)
        sender_cpu.append(cpu)
    peak_kib = rss_kib(receiver.pid, "VmHWM")
    status, receiver_cpu = wait4(receiver, 30)
    wall = time.monotonic() - started
    if status != 0:
        raise RuntimeError(f"receiver ended with status {status}")
    lines = report_lines(out_path)
    ontime = [delay for status, _, delay in lines if status == "ONTIME"]
    return {
        "p99_ns": percentile(ontime, 99),
        "late_1ms": sum(1 for d in ontime if d > 1_000_000) / max(1, len(ontime)),
        "receiver_cpu": receiver_cpu / wall / streams,
        "sender_cpu": statistics.mean(sender_cpu) / wall,
        "rss_growth_kib": (peak_kib - baseline_kib) / streams,
        "receiver_switches": receiver.switches / max(1, len(lines)),
    }


# 4. What the send block in each frame costs: the runs of 2 with and without
# it, alternating, in the same invocation.
def bench_send_block_cpu(cfg, work, rows):
    margins = (200_000, 200_000)
    runs = {True: [], False: []}
    for _ in range(cfg.repeats):
        for block in (False, True):
            runs[block].append(playout_run(9, cfg.playout_frames, margins, work, send_block=block))
    with_block, without = medians(runs[True]), medians(runs[False])
    log("send block CPU done")
    for side in ("sender", "receiver"):
        ratio = with_block[f"{side}_cpu"] / max(without[f"{side}_cpu"], 1e-9)
        rows.append((f"4. {side} CPU per stream with send blocks against without, 9 streams",
                     f"{with_block[f'{side}_cpu'] * 100:.2f} % vs {without[f'{side}_cpu'] * 100:.2f} % of a core "
                     f"({ratio:.2f} ×)", "≤ 1.1 ×", ratio <= 1.1))


def bench_playout(cfg, work, rows):
    # Receiver coarse margin, sender sleep margin.
    margins = {"2 ms / 0.5 ms": (2_000_000, 500_000), "200 µs / 200 µs": (200_000, 200_000)}
    results = {}
    for streams in (1, 9):
        for label, margin in margins.items():
            runs = [playout_run(streams, cfg.playout_frames, margin, work) for _ in range(cfg.repeats)]
            results[(streams, label)] = medians(runs)
            log(f"playout {streams} streams, margin {label} done")
    # The machine's own share of late wake-ups in the same run: 9 reference
    # pacers at 60 fps, the frames pacing_reader woke to more than 1 ms late.
    reference_runs = [pacing_run("reference", 60, 9, cfg.playout_frames, work) for _ in range(cfg.repeats)]
    reference_late = statistics.median(r["wake_over_1ms"] / max(1, r["frames"]) for r in reference_runs)
    log("reference pacer, 9 streams at 60 fps, done")
    for label in margins:
        one, nine = results[(1, label)], results[(9, label)]
        rows.append((f"2. playout, 1 stream, ONTIME p99 (margin {label})", f"{one['p99_ns'] / 1000:.1f} µs",
                     "≤ 100 µs", one["p99_ns"] <= 100_000))
        rows.append((f"2. playout, 9 streams, ONTIME > 1 ms late (margin {label})", f"{nine['late_1ms'] * 100:.2f} %",
                     "≤ 1 %", nine["late_1ms"] <= 0.01))
        rows.append((f"2. playout, 9 streams, ONTIME > 1 ms late against the reference pacer's late wake-ups "
                     f"(margin {label})", f"{nine['late_1ms'] * 100:.2f} % vs reference {reference_late * 100:.2f} %",
                     "≤ reference + 0.5 pt", nine["late_1ms"] <= reference_late + 0.005))
        rows.append((f"2. playout, 9 streams, ONTIME p99 (margin {label})", f"{nine['p99_ns'] / 1000:.1f} µs",
                     "≤ 1 ms", nine["p99_ns"] <= 1_000_000))
        for streams, r in ((1, one), (9, nine)):
            rows.append((f"4. receiver CPU per stream, {streams} stream(s) (margin {label})",
                         f"{r['receiver_cpu'] * 100:.2f} % of a core", "≤ 1.5 %", r["receiver_cpu"] <= 0.015))
            # A 62.5 kB frame needs about four: the two reads it arrives in,
            # the clock's coarse timer and its own short sleep; batches handed
            # between the event loop's workers made 17.
            rows.append((f"4. receiver task switches per frame, {streams} stream(s) (margin {label})",
                         f"{r['receiver_switches']:.1f}", "≤ 8", r["receiver_switches"] <= 8))
            rows.append((f"4. sender CPU, {streams} stream(s) (margin {label})",
                         f"{r['sender_cpu'] * 100:.2f} % of a core", "≤ 1.5 %", r["sender_cpu"] <= 0.015))
        rows.append((f"5. receiver memory per stream, 9 streams of 62.5 kB frames (margin {label})",
                     f"{nine['rss_growth_kib']:.0f} KiB", "≤ 61 + 512 KiB", nine["rss_growth_kib"] <= 62500 / 1024 + 512))


# 3. Throughput ceiling against iperf3.
def ladder_run(bitrate, frames, work):
    # A tenth of a second of buffer, as a player would keep: a hiccup of the
    # machine must not count as the link's limit.
    receiver, out_path, port = start_receiver(work, ["--fps", "240", "--initial-queue-depth", str(LADDER_DEPTH)],
                                        name="ladder.out")
    sender = subprocess.run(sender_argv(port, 240, frames, bitrate, work), capture_output=True, text=True,
                            timeout=frames / 240 + 60)
    wait4(receiver, 60)
    if sender.returncode != 0:
        return False
    lines = report_lines(out_path)
    delayed_after_fill = [n for status, n, _ in lines if status == "DELAYED" and n > LADDER_DEPTH]
    last = [l for l in sender.stdout.splitlines() if l.startswith("sending frame,")][-1]
    elapsed = last.rsplit(",", 1)[1]
    scale = {"s": 1e9, "ms": 1e6, "µs": 1e3, "ns": 1}
    unit = re.search(r"[a-zµ]+$", elapsed).group(0)
    elapsed_ns = float(elapsed[: -len(unit)]) * scale[unit]
    on_schedule = elapsed_ns <= (frames - 1 + 1) * (1e9 / 240)
    sustained = len(lines) == frames and not delayed_after_fill and on_schedule
    log(f"  rung {bitrate}: {len(lines)} frames, {len(delayed_after_fill)} DELAYED after the fill, "
        f"last frame sent at {elapsed_ns / 1e6:.1f} ms: {'sustained' if sustained else 'not sustained'}")
    return sustained


def free_port():
    """A loopback port the system has just chosen as free. iperf3 cannot bind
    port 0 itself; a port taken in the meantime fails that try, and the
    caller tries again."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def iperf3_bps(seconds):
    """Single-stream TCP throughput on loopback, as iperf3 measures it."""
    for _ in range(20):
        port = str(free_port())
        server = subprocess.Popen(["iperf3", "-s", "-1", "-p", port], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            client = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", port, "-t", str(seconds), "-J"],
                                    capture_output=True, text=True, timeout=seconds + 30)
            result = json.loads(client.stdout or "{}")
            received = result.get("end", {}).get("sum_received", {}).get("bits_per_second")
            if client.returncode == 0 and received:
                return received
        finally:
            server.kill()
            server.wait()
        time.sleep(0.5)
    raise RuntimeError("iperf3 did not run")


def bench_throughput(cfg, work, rows):
    # 240 frames per second of at most 12,000,000 bytes: 23.04 Gbit/s at most.
    ladder = ["1G", "2G", "4G", "8G", "16G", "23.04G"]
    highest = []
    for _ in range(cfg.repeats):
        best = 0.0
        for rung in ladder:
            if not ladder_run(rung, cfg.ladder_frames, work):
                break
            best = float(rung[:-1]) * 1e9
        highest.append(best)
    reference = statistics.median(iperf3_bps(cfg.iperf_seconds) for _ in range(cfg.repeats))
    mine = statistics.median(highest)
    rows.append(("3. throughput ceiling, highest sustained rung at 240 fps",
                 f"{mine / 1e9:.2f} Gbit/s vs iperf3 {reference / 1e9:.2f} Gbit/s (×{mine / reference:.2f})",
                 "≥ 0.8 × iperf3", mine >= 0.8 * reference))
    log("throughput ladder done")


def node_figures(script, args, timeout, env):
    """Runs bench/SCRIPT with args and --json FILE; the figures it wrote."""
    with tempfile.TemporaryDirectory() as tmp:
        result_file = os.path.join(tmp, "figures.json")
        out = subprocess.run(["node", os.path.join(ROOT, "bench", script), *args, "--json", result_file],
                             capture_output=True, text=True, timeout=timeout, env={**os.environ, **env})
        if out.returncode != 0 or not os.path.exists(result_file):
            raise RuntimeError(f"{script} failed: " + out.stdout[-500:] + out.stderr[-500:])
        with open(result_file) as f:
            return json.load(f)


# 6. Live page cost per batch.
def bench_page(cfg, rows):
    out = subprocess.run(["node", os.path.join(ROOT, "bench", "page_batch.mjs"), *map(str, cfg.page_frames)],
                         capture_output=True, text=True, timeout=1800, env={**os.environ, "YUX_BINARY": YUX})
    found = re.findall(r"frames held (\d+): ([0-9.]+) ms", out.stdout)
    if len(found) != len(cfg.page_frames):
        raise RuntimeError("page benchmark failed: " + out.stdout[-500:] + out.stderr[-500:])
    for held, ms in found:
        rows.append((f"6. live page, storing one batch of 9 events with {int(held):,} frames held",
                     f"{float(ms):.3f} ms", "< 0.5 ms", float(ms) < 0.5))
    # The browser's processes while the page is kept open during a run,
    # against the same page open without streams.
    cpu = node_figures("page_cpu.mjs", ["--seconds", str(cfg.page_cpu_seconds)], cfg.page_cpu_seconds + 300,
                       {"YUX_BINARY": YUX})
    rows.append((f"6. live page open, {cpu['streams']} streams at {cpu['fps']} fps for {cpu['seconds']} s: "
                 "the browser's processes", f"{cpu['browser_percent']:.1f} % of a core (page open without streams "
                 f"{cpu['idle_browser_percent']:.1f} %; receiver beside it {cpu['receiver_percent']:.1f} %)",
                 "≤ 5 %", cpu["browser_percent"] <= 5))
    rows.append(("6. live page, longest task during that run", f"{cpu['longest_task_ms']:.0f} ms "
                 f"({cpu['tasks_over_50_ms']} over 50 ms)", "none over 50 ms", cpu["tasks_over_50_ms"] == 0))
    rows.append(("6. live page, DELAYED share of its receiver during that run (depth 2)",
                 f"{cpu['late_percent']:.3f} % (a headless receiver beside it {cpu['headless_late_percent']:.3f} %)",
                 "≤ headless + 0.2 pt", cpu["late_percent"] <= cpu["headless_late_percent"] + 0.2))
    # Paused, the page stores what comes, in one batch a second.
    paused = node_figures("page_cpu.mjs", ["--seconds", str(cfg.page_cpu_seconds), "--paused"],
                          cfg.page_cpu_seconds + 300, {"YUX_BINARY": YUX})
    rows.append((f"6. live page open and paused, {paused['streams']} streams at {paused['fps']} fps for "
                 f"{paused['seconds']} s: the browser's processes", f"{paused['browser_percent']:.1f} % of a core "
                 f"({paused['messages_per_second']:.1f} messages a second)", "≤ 1 %", paused["browser_percent"] <= 1))
    log("page done")


# 9 (continued). The HTML report of that run: its size and the time headless
# Chromium takes to open and paint it, against the report of a 1,000-frame run.
def bench_report(cfg, rows):
    frames = 20_000 if cfg.smoke else 1_000_000
    with tempfile.TemporaryDirectory() as tmp:
        r = node_figures("report_bench.mjs", ["--frames", str(frames), "--repeats", str(cfg.repeats), "--out",
                                              os.path.join(tmp, "report.md")], 1800,
                         {"YUX_BUILD": os.path.dirname(YUX)})
    rows.append((f"9. HTML report of {frames:,} frames: file size",
                 f"{r['bytes'] / 1e6:.3f} MB vs {r['reference_bytes'] / 1e6:.3f} MB for 1,000 frames",
                 f"< {r['target_mb']} MB", r["bytes"] / 1e6 < r["target_mb"]))
    rows.append((f"9. HTML report of {frames:,} frames: opening to first paint of its plots",
                 f"{r['painted_ms']:.0f} ms vs {r['reference_painted_ms']:.0f} ms for 1,000 frames",
                 f"< {r['target_seconds']} s", r["painted_ms"] / 1000 < r["target_seconds"]))
    rows.append(("9. the same as ten streams: file size, first paint",
                 f"{r['ten_bytes'] / 1e6:.3f} MB, {r['ten_painted_ms']:.0f} ms",
                 f"< {r['target_mb']} MB, < {r['target_seconds']} s",
                 r["ten_bytes"] / 1e6 < r["target_mb"] and r["ten_painted_ms"] / 1000 < r["target_seconds"]))
    log("report done")


# 7. Send coalescing: yux's sender against senders of the same wire format
# with coalescing on (the system's default) and off, on an idle loopback.
COALESCING_SENDERS = ("yux", "coalescing on", "coalescing off")


def coalescing_run(tool, depth, frames, work):
    receiver, out_path, port = start_receiver(work, ["--fps", "60", "--initial-queue-depth", str(depth)],
                                        name="coalescing.out")
    model = ["--fps", "60", "--i-period", "30", "--i-size-multiplier", "5", "--frames", str(frames)]
    if tool == "yux":
        argv = [YUX, "sender", f"127.0.0.1:{port}", "--bitrate", "5M", *model]
    else:
        argv = [sys.executable, PYTHON_SENDER, f"127.0.0.1:{port}", "--bitrate-bps", "5e6", *model]
        if tool == "coalescing off":
            argv.append("--nodelay")
    sender = subprocess.run(argv, capture_output=True, text=True, timeout=frames / 60 + 30)
    status, _ = wait4(receiver, 30)
    if sender.returncode != 0 or status != 0:
        raise RuntimeError(f"{tool}: sender status {sender.returncode}, receiver status {status}")
    lines = report_lines(out_path)
    if len(lines) != frames:
        raise RuntimeError(f"{tool}: {len(lines)} of {frames} frames reported")
    own_p99 = None
    for line in sender.stdout.splitlines():
        if line.startswith("SUMMARY,"):
            fields = dict(field.split("=") for field in line.split(",")[1:])
            own_p99 = int(fields["send_late_p99_ns"])
    return {
        "delayed": sum(1 for status, _, _ in lines if status == "DELAYED") / frames,
        "p99_ns": percentile([delay for _, _, delay in lines], 99),
        "own_p99_ns": own_p99,
    }


def bench_coalescing(cfg, work, rows):
    results = {(tool, depth): [] for tool in COALESCING_SENDERS for depth in (1, 2)}
    for _ in range(cfg.repeats):
        for depth in (1, 2):
            for tool in COALESCING_SENDERS:
                run = coalescing_run(tool, depth, cfg.coalescing_frames, work)
                results[(tool, depth)].append(run)
                log(f"  coalescing, depth {depth}, {tool}: {run['delayed'] * 100:.1f} % DELAYED, "
                    f"p99 {run['p99_ns'] / 1e6:.2f} ms")
    for depth in (1, 2):
        figure = {tool: {key: statistics.median(run[key] for run in results[(tool, depth)])
                         for key in ("delayed", "p99_ns")} for tool in COALESCING_SENDERS}
        yux, on, off = (figure[tool] for tool in COALESCING_SENDERS)
        own = statistics.median(run["own_p99_ns"] for run in results[("yux", depth)])
        # At depth 1 a frame that leaves a microsecond later than the first
        # did is DELAYED: the share says little there, the p99 says more.
        rows.append((f"7. idle loopback, depth {depth}, DELAYED share",
                     f"yux {yux['delayed'] * 100:.1f} % vs coalescing on {on['delayed'] * 100:.1f} % "
                     f"(coalescing off {off['delayed'] * 100:.1f} %)",
                     "≤ 1 %" if depth == 2 else "reported only", yux["delayed"] <= 0.01 if depth == 2 else None))
        # Depth 1 shows coalescing's whole cost; at depth 2 the queue hides
        # part of it, and the machine's own noise (the coalescing-off sender
        # of the same run) is the floor.
        if depth == 1:
            target, met = "≤ 0.2 × coalescing on", yux["p99_ns"] <= 0.2 * on["p99_ns"]
        else:
            target, met = "≤ 1.5 × coalescing off", yux["p99_ns"] <= 1.5 * off["p99_ns"]
        rows.append((f"7. idle loopback, depth {depth}, p99 frame delay",
                     f"yux {yux['p99_ns'] / 1e6:.2f} ms vs coalescing on {on['p99_ns'] / 1e6:.2f} ms "
                     f"(coalescing off {off['p99_ns'] / 1e6:.2f} ms; yux's own send_late_p99 {own / 1e6:.3f} ms)",
                     target, met))
    log("coalescing done")


class Config:
    def __init__(self, smoke, repeats):
        self.repeats = repeats or (1 if smoke else 3)
        # Two runs of the reference pacer land up to half as far again apart
        # on an idle machine; three runs a side leave its ratios to chance.
        self.pacing_repeats = repeats or (1 if smoke else 5)
        self.playout_frames = 40 if smoke else 1220
        self.ladder_frames = 48 if smoke else 480
        self.iperf_seconds = 1 if smoke else 3
        self.page_frames = [1000] if smoke else [1000, 10000, 100000, 1000000]
        self.page_cpu_seconds = 3 if smoke else 600
        self.coalescing_frames = 60 if smoke else 300
        self.smoke = smoke

    def pacing_frames(self, fps):
        return 30 if self.smoke else 1200


def machine():
    load = open("/proc/loadavg").read().split()[:3]
    cpu = "unknown"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    return (f"{os.cpu_count()} cores ({cpu}), Linux {platform.release()}, load average {' '.join(load)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--smoke", action="store_true", help="a few seconds of each benchmark, for the tests")
    parser.add_argument("--repeats", type=int, default=0, help="runs per figure (default 3, 5 for pacing; smoke 1)")
    parser.add_argument("--out", help="Markdown file to write (default bench/results/DATE.md)")
    parser.add_argument("--only", default="1,2,3,4,6,7,8,9,10,11,12,13",
                        help="which benchmarks to run: one number, or a list: 1,10")
    args = parser.parse_args()
    only = set(args.only.split(","))
    cfg = Config(args.smoke, args.repeats)
    work = Workdir()
    rows = []
    described = machine()
    started = datetime.datetime.now()
    benches = [("1", lambda: bench_pacing(cfg, work, rows)), ("2", lambda: bench_playout(cfg, work, rows)),
               ("3", lambda: bench_throughput(cfg, work, rows)), ("4", lambda: bench_send_block_cpu(cfg, work, rows)),
               ("6", lambda: bench_page(cfg, rows)),
               ("7", lambda: bench_coalescing(cfg, work, rows)),
               ("8", lambda: clock_path.run(cfg.smoke, cfg.repeats, rows)),
               ("9", lambda: rows.extend(analyze_bench.rows(
                   20_000 if cfg.smoke else 1_000_000, cfg.repeats,
                   200_000 if cfg.smoke else analyze_bench.STREAM_START_BYTES))),
               ("9", lambda: bench_report(cfg, rows)),
               ("10", lambda: netlab_bench.run(cfg.smoke, cfg.repeats, rows)),
               ("11", lambda: rows.extend(parallel_cpu.rows(cfg.smoke, cfg.repeats))),
               ("12", lambda: departure_bench.run(cfg.smoke, cfg.repeats, rows)),
               ("13", lambda: rows.extend(udp_bench.rows(cfg.smoke, cfg.repeats)))]
    try:
        for key, bench in benches:
            if key in only:
                # One benchmark failing leaves the others' figures standing.
                try:
                    bench()
                except Exception as error:  # noqa: BLE001 - reported in the table
                    log(f"benchmark {key} failed: {error!r}")
                    rows.append((f"{key}. (benchmark failed)", repr(error)[:120], "", False))
    finally:
        work.close()

    text = [f"# yux benchmarks, {started:%Y-%m-%d %H:%M}", "", f"Machine: {described}.",
            f"Runs per figure: {cfg.repeats}, {cfg.pacing_repeats} for pacing (median)"
            f"{' — smoke run, figures not meaningful' if cfg.smoke else ''}.", "",
            "| Figure | Measured | Target | Met |", "|---|---|---|---|"]
    verdict = {True: "yes", False: "**no**", None: "—"}
    text += [f"| {name} | {value} | {target} | {verdict[met]} |" for name, value, target, met in rows]
    table = "\n".join(text) + "\n"
    print(table)
    out = args.out or os.path.join(ROOT, "bench", "results", f"{started:%Y-%m-%d-%H%M}.md")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        f.write(table)
    log(f"wrote {out}")
    expected = {"1": 28, "2": 8, "3": 1, "4": 2, "6": len(cfg.page_frames) + 4, "7": 4, "8": clock_path.FIGURES,
                "9": 3 + 3, "10": netlab_bench.figures(cfg.smoke), "11": parallel_cpu.FIGURES,
                "12": departure_bench.FIGURES, "13": udp_bench.FIGURES}
    wanted = sum(n for key, n in expected.items() if key in only) + (14 if "2" in only else 0)
    if len(rows) != wanted or any(name.endswith("(benchmark failed)") for name, *_ in rows):
        log(f"expected {wanted} figures, got {len(rows)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
