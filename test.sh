#!/usr/bin/env bash
# Installs what is missing, builds yux and its tests, runs every test.
#   ./test.sh           everything: the browser, benchmark smoke, lab,
#                       packaging and metrics (a real Prometheus server)
#                       tests against the Release yux, the C++
#                       tests under ASan+UBSan, a short run of every fuzz
#                       target (the last two from one clang build, run
#                       beside the lab and metrics tests)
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

# The Release build's tests of the labels given (a ctest -L pattern).
release_tests() {
  ctest --test-dir build --output-on-failure --timeout 300 --parallel "${YUX_JOBS:-$(nproc)}" -L "$1"
}

# Starts a command beside the next step, at the idle scheduling priority,
# in a process group of its own (so that a failure of the run ends all of
# it), its output in the log given.
start_idle() {
  local log=$1
  shift
  setsid chrt --idle 0 "$@" >"$log" 2>&1 &
  idle_job=$!
  # The process itself, too: a failure right away may come before it has
  # made its group.
  trap 'kill -- "-$idle_job" 2>/dev/null || kill "$idle_job" 2>/dev/null || true' EXIT
}

# Waits for that command, and says how long it took after the step beside
# it; on its failure, shows its log and fails the run.
finish_idle() {
  local name=$1 log=$2 waited=$SECONDS
  if ! wait "$idle_job"; then
    cat "$log" >&2
    exit 1
  fi
  trap - EXIT
  echo "test.sh: $name took $((SECONDS - waited)) s more" >&2
}

step "installing" sh -c './scripts/install_browser_deps.sh && ./scripts/install_bench_deps.sh &&
  ./scripts/install_package_deps.sh --test && ./scripts/install_metrics_deps.sh && ./scripts/apt_install.sh clang-19 libclang-rt-19-dev'
# The Release build holds what users run, measure and install: the program,
# the benchmarks' helpers and the package's files. The C++ test programs are
# built once, under the sanitizers below: a second, Release build of them
# would double the time and find nothing the sanitized run does not.
step "the Release build" ./scripts/build.sh build yux pacing_reader reference_pacer package_files
# The sanitized build of the C++ tests and the fuzz targets (one build,
# scripts/sanitized_build.sh) goes on while the browser, benchmark smoke and
# packaging tests run, at the idle scheduling priority: those tests mostly
# wait (on paced streams, a browser, dpkg), judge no timing, and the build
# takes only the processor time they leave. The lab and metrics tests,
# whose fixtures depend on the receiver keeping time, run after it, with
# nothing beside them but work at the idle priority.
sanitized_targets=(yux unit_tests handover_tests process_tests receiver_tests liveview_tests
  $(sed -n 's/^fuzz_target(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt))
mkdir -p build-asan
start_idle build-asan/test-sh-build.log ./scripts/sanitized_build.sh "${sanitized_targets[@]}"
step "the browser, benchmark and packaging tests" release_tests 'browser|bench|packaging'
finish_idle "the sanitized build" build-asan/test-sh-build.log
# The lab and metrics tests spend their time waiting on paced streams and a
# real Prometheus (a tenth of a processor). Beside them, at the idle
# scheduling priority, which gives way to any of their processes the moment
# it wakes, run every C++ test under AddressSanitizer and UBSan, then a short
# run of every fuzz target (scripts/fuzz.sh SECONDS for long runs), both
# built above.
start_idle build-asan/test-sh-checks.log sh -c './scripts/sanitize.sh && ./scripts/fuzz.sh 10'
step "the lab and metrics tests" release_tests 'netlab|metrics'
finish_idle "the C++ tests under the sanitizers and fuzzing" build-asan/test-sh-checks.log
# What the two runs concluded: the tests' tally and each fuzz target's.
grep -E '^(100% tests passed|== )' build-asan/test-sh-checks.log >&2 || true
echo "test.sh: every test passed in $SECONDS s" >&2
