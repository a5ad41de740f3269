#!/usr/bin/env bash
# Installs what is missing, builds yux and its tests, runs every test.
#   ./test.sh           everything: C++ tests, browser tests, benchmark smoke
#                       run, the C++ tests again under ASan+UBSan, a short run
#                       of every fuzz target
#   ./test.sh --quick   only the build and the C++ tests (the edit-test loop)
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh
if [ "${1:-}" = "--quick" ]; then
  ./scripts/build.sh build yux unit_tests handover_tests process_tests receiver_tests liveview_tests
  exec ctest --test-dir build --output-on-failure --timeout 300 --parallel "$(nproc)" -E '^(browser_tests|bench_smoke)$' \
    -LE 'packaging|netlab'
fi
./scripts/install_browser_deps.sh
./scripts/install_bench_deps.sh
./scripts/install_package_deps.sh --test
./scripts/build.sh build
ctest --test-dir build --output-on-failure --timeout 300 --parallel "$(nproc)"
# The same C++ tests under AddressSanitizer and UBSan, and a short run of
# every fuzz target (scripts/fuzz.sh SECONDS for long runs): 10 s each keeps
# the whole of this script within 15 minutes on two cores.
./scripts/sanitize.sh
./scripts/fuzz.sh 10
