#!/usr/bin/env bash
# Installs what is missing and builds yux (Release) if needed.
# ./run.sh package: builds the Debian package build/yux_VERSION_ARCH.deb and
# prints its path.
# With other arguments: runs yux with them (./run.sh sender 192.0.2.7:4462 ...).
# Without: a loopback demo: a headless receiver and a 150-frame I/P stream.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh
if [ "${1:-}" = "package" ] && [ $# -eq 1 ]; then
  ./scripts/install_package_deps.sh
  ./scripts/build.sh build yux package_files >&2
  log=$(cd build && cpack -G DEB) || { echo "$log" >&2; exit 1; }
  # "CPack: - package: /path/yux_1.5.1_amd64.deb generated."
  deb=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' <<<"$log")
  [ -n "$deb" ] || { echo "$log" >&2; exit 1; }
  echo "${deb#"$PWD/"}"
  exit 0
fi
./scripts/build.sh build yux >&2
if [ $# -gt 0 ]; then
  exec ./build/yux "$@"
fi

out=$(mktemp)
trap 'rm -f "$out"; [ -n "${receiver:-}" ] && kill "$receiver" 2>/dev/null || true' EXIT
echo "Receiver: yux receiver --headless --fps 30 --initial-queue-depth 2" >&2
./build/yux receiver --headless --fps 30 --initial-queue-depth 2 >"$out" &
receiver=$!
# The receiver prints its header once it listens on port 4462.
until grep -q '^streams,' "$out"; do
  if ! kill -0 "$receiver" 2>/dev/null; then
    wait "$receiver" || status=$?
    cat "$out"
    exit "${status:-1}"
  fi
  sleep 0.05
done
tail -n +1 -f --pid="$receiver" "$out" | sed -u 's/^/[receiver] /' &
follower=$!

echo "Sender: yux sender 127.0.0.1:4462 --fps 30 --bitrate 3.5M --i-period 30 --i-size-multiplier 5 --frames 150" >&2
sender_status=0
./build/yux sender 127.0.0.1:4462 --fps 30 --bitrate 3.5M --i-period 30 --i-size-multiplier 5 --frames 150 \
  | sed -u 's/^/[sender]   /' || sender_status=$?
receiver_status=0
wait "$receiver" || receiver_status=$?
receiver=""
wait "$follower" || true
if [ "$sender_status" -ne 0 ] || [ "$receiver_status" -ne 0 ]; then
  echo "The demo failed: sender status $sender_status, receiver status $receiver_status" >&2
  exit 1
fi
