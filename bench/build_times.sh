#!/usr/bin/env bash
# Build and test times from clean clones: this tree's commit and a reference
# commit, measured in the same run and the same conditions.
#   bench/build_times.sh REFERENCE_COMMIT [COMMIT]
# Each clone, on the cores of YUX_BENCH_CORES (default 10,11) with YUX_JOBS=2
# and the compiler cache off: a clean Release build of yux, a clean build of
# everything, ./test.sh from a clean tree (inside a network namespace of its
# own: run as root), then ./test.sh --quick once and again after touching one
# .cpp. Prints one Markdown row per figure; the logs stay in the clones'
# folder (printed).
set -uo pipefail
cd "$(dirname "$0")/.."
reference=${1:?a reference commit}
mine=${2:-HEAD}
cores=${YUX_BENCH_CORES:-10,11}
export YUX_JOBS=2 CCACHE_DISABLE=1
work=$(mktemp -d)
echo "clones and logs in $work" >&2

# One timed step: name, then the command; its seconds (or "failed") to stdout.
timed() {
  local log=$1 start end
  shift
  start=$(date +%s.%N)
  if "$@" >"$log" 2>&1; then
    end=$(date +%s.%N)
    printf '%.0f' "$(echo "$end - $start" | bc)"
  else
    printf 'failed'
  fi
}

measure() {
  local commit=$1 dir=$2
  git clone -q . "$dir" && git -C "$dir" checkout -q "$commit" || return 1
  (
    cd "$dir" || exit 1
    # The browser tests' packages (needs the network; not timed).
    ./scripts/install_browser_deps.sh >/dev/null 2>&1
    yux=$(timed "$dir/release-yux.log" taskset -c "$cores" ./scripts/build.sh build yux)
    rm -rf build
    all=$(timed "$dir/release-all.log" taskset -c "$cores" ./scripts/build.sh build)
    rm -rf build build-asan build-fuzz
    full=$(timed "$dir/test-sh.log" taskset -c "$cores" unshare -n sh -c 'ip link set lo up; ./test.sh')
    taskset -c "$cores" unshare -n sh -c 'ip link set lo up; ./test.sh --quick' >"$dir/quick-first.log" 2>&1
    touch src/receiver/playout_clock.cpp
    quick=$(timed "$dir/quick.log" taskset -c "$cores" unshare -n sh -c 'ip link set lo up; ./test.sh --quick')
    echo "$yux $all $full $quick"
  )
}

read -r ref_yux ref_all ref_full ref_quick < <(measure "$reference" "$work/reference")
read -r my_yux my_all my_full my_quick < <(measure "$mine" "$work/mine")
echo "| Figure | $(git rev-parse --short "$mine") | reference $(git rev-parse --short "$reference") | Target |"
echo "|---|---|---|---|"
echo "| clean Release build of yux | $my_yux s | $ref_yux s | ≤ 120 s |"
echo "| clean Release build of everything | $my_all s | $ref_all s | ≤ 210 s |"
echo "| ./test.sh from a clean tree | $my_full s | $ref_full s | ≤ 540 s |"
echo "| ./test.sh --quick after touching src/receiver/playout_clock.cpp | $my_quick s | $ref_quick s | ≤ 60 s |"
