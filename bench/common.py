"""What the benchmark scripts share: messages, percentiles, a process's memory, a
work folder, medians of runs."""
import os
import shutil
import statistics
import sys
import tempfile


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# The stream port the benchmarks' receivers listen on: one the system picks,
# so that they run beside anything else on the machine (tests, other runs).
LISTEN_ANY_PORT = ["--listen", "127.0.0.1:0"]


def listening_port(stderr):
    """The port of a receiver's "Listening on 127.0.0.1:PORT" line, read from
    its standard error (a binary or text pipe); lines before it are skipped."""
    while line := stderr.readline():
        text = line.decode() if isinstance(line, bytes) else line
        if text.startswith("Listening on "):
            return int(text.rstrip().rsplit(":", 1)[1])
    raise RuntimeError("the receiver ended before it listened")


def percentile(values, p):
    """Nearest-rank percentile of values (p in 0..100)."""
    if not values:
        return 0
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[min(len(ordered), rank) - 1]


def rss_kib(pid, field="VmRSS"):
    """A memory figure of /proc/PID/status in KiB (VmRSS: resident now, VmHWM: its peak)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Workdir:
    """A temporary folder for a benchmark's files, with a frame size table of
    1-byte frames (flat) that the senders use."""

    def __init__(self, prefix="yux-bench-"):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.flat = os.path.join(self.path, "flat.txt")
        with open(self.flat, "w") as f:
            f.write("1\n")

    def file(self, name):
        return os.path.join(self.path, name)

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def medians(runs):
    """Per figure, the median over runs (a list of dicts of the same keys)."""
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}
