#!/usr/bin/env bash
# Installs what the benchmarks compare against: iperf3 (Debian's), if missing.
set -euo pipefail
command -v iperf3 >/dev/null 2>&1 || exec "$(dirname "$0")/apt_install.sh" iperf3
