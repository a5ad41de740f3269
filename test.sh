#!/usr/bin/env bash
# Installs what is missing, builds yux and its tests, runs every test.
#   ./test.sh           everything: the browser, benchmark smoke, lab,
#                       packaging and metrics (a real Prometheus server)
#                       tests against the Release yux, the C++
#                       tests under ASan+UBSan, a short run of every fuzz
#                       target
#   ./test.sh --quick   only the build, the C++ tests and the pages' Node tests
#                       (the edit-test loop)
# YUX_JOBS=N bounds the build jobs and parallel tests (default: one per core).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh
if [ "${1:-}" = "--quick" ]; then
  ./scripts/build.sh build yux unit_tests handover_tests process_tests receiver_tests liveview_tests
  exec ctest --test-dir build --output-on-failure --timeout 300 --parallel "${YUX_JOBS:-$(nproc)}" -LE 'browser|bench|netlab|packaging|metrics'
fi

# Runs a step and says how long it took, so that a slow one shows.
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s" >&2
}

step "installing" sh -c './scripts/install_browser_deps.sh && ./scripts/install_bench_deps.sh &&
  ./scripts/install_package_deps.sh --test && ./scripts/install_metrics_deps.sh'
# The Release build holds what users run, measure and install: the program,
# the benchmarks' helpers and the package's files. The C++ test programs are
# built once, under the sanitizers below: a second, Release build of them
# would double the time and find nothing the sanitized run does not.
step "the Release build" ./scripts/build.sh build yux pacing_reader reference_pacer package_files
step "the browser, benchmark, lab, packaging and metrics tests" \
  ctest --test-dir build --output-on-failure --timeout 300 --parallel "${YUX_JOBS:-$(nproc)}" -L 'browser|bench|netlab|packaging|metrics'
# Every C++ test under AddressSanitizer and UBSan, and a short run of every
# fuzz target (scripts/fuzz.sh SECONDS for long runs).
step "the C++ tests under the sanitizers" ./scripts/sanitize.sh
step "fuzzing" ./scripts/fuzz.sh 10
echo "test.sh: every test passed in $SECONDS s" >&2
