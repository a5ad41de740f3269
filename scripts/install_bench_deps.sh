#!/usr/bin/env bash
# Installs what the benchmarks compare against: iperf3 (Debian's), if missing.
set -euo pipefail
if ! command -v iperf3 >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "Installing missing packages: iperf3" >&2
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq iperf3 >&2
fi
