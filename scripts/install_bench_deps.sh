#!/usr/bin/env bash
# Installs what the benchmarks and the network lab use, if missing: iperf3
# (the throughput reference), iproute2 (namespaces, veth, tc) and tcpdump
# (the wire's packet times), Debian's.
set -euo pipefail
exec "$(dirname "$0")/apt_install.sh" iperf3 iproute2 tcpdump
