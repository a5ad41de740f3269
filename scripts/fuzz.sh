#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh                  30 s per target (./test.sh runs 10 s), one per core at a time
#   scripts/fuzz.sh 3600             an hour per target
#   scripts/fuzz.sh 600 settings_fuzz   only the named targets
#   scripts/fuzz.sh --runs 10000000     ten million executions per target
# The targets are built in build-asan/ (scripts/sanitized_build.sh), beside
# the sanitized tests, from the same layer libraries. New inputs go to
# build-asan/fuzz/corpus/NAME; fuzz/corpus/NAME holds the seeds. Any finding
# (a crash, a sanitizer report, a failed oracle) fails the run and leaves its
# input as build-asan/fuzz/crash-* for reproduction:
# build-asan/fuzz/NAME_fuzz FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
# Either a time per target or, after --runs, a number of executions.
limit=(-max_total_time="${1:-30}")
what="${1:-30} s"
if [ "${1:-}" = "--runs" ]; then
  limit=(-runs="$2")
  what="$2 executions"
  shift
fi
shift || true
targets=("$@")
# Every target fuzz/CMakeLists.txt defines, unless some are named.
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(sed -n 's/^fuzz_target(\([a-z_]*\) .*/\1/p' fuzz/CMakeLists.txt)

./scripts/sanitized_build.sh "${targets[@]}"
out=build-asan/fuzz
seeds=$PWD/fuzz/corpus

# One target per core at a time: libFuzzer runs on one thread.
fuzz_one() {
  local target=$1 name="${1%_fuzz}"
  mkdir -p "$out/corpus/$name"
  if ! (cd "$out" && "./$target" "${limit[@]}" -print_final_stats=1 -rss_limit_mb=4096 \
    -timeout=30 "corpus/$name" "$seeds/$name" 2>"$target.log"); then
    tail -n 40 "$out/$target.log" >&2
    echo "$target: finding, see $out/$target.log" >&2
    return 1
  fi
  echo "== $target: $what, $(grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$out/$target.log" |
    tail -n 1)" >&2
}
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "${YUX_JOBS:-$(nproc)}" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz: every target ran $what without a finding" >&2
