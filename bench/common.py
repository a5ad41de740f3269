"""What the benchmark scripts share: messages, percentiles, a process's memory."""
import sys


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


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
