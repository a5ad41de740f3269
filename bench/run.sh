#!/usr/bin/env bash
# Runs the yux benchmarks (see bench/README.md); arguments go to bench/run.py.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
./scripts/install_browser_deps.sh
./scripts/install_bench_deps.sh
./scripts/build.sh build yux pacing_reader reference_pacer >&2
exec python3 bench/run.py "$@"
