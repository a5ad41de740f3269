#!/usr/bin/env bash
# Installs what is missing and builds yux (Release) if needed.
# ./run.sh package: builds the Debian package build/yux_VERSION_ARCH.deb and
# prints its path.
# With other arguments: runs yux with them (./run.sh sender 192.0.2.7:4462 ...).
# Without: a demo. As root, through an 8 Mbit/s bottleneck between two network
# namespaces (scripts/netlab.py), where every I-frame takes six frame periods;
# elsewhere on loopback: a headless receiver and a 150-frame I/P stream.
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

bottleneck_demo() {
  local report="$PWD/build/demo-report.html" status=0
  local receiver="build/yux receiver --headless --listen 192.0.2.7:4462 --fps 30 --initial-queue-depth 2 --arrivals --max-delayed 1% --html $report"
  local sender="build/yux sender 192.0.2.7:4462 --fps 30 --bitrate 4M --i-period 30 --i-size-multiplier 18 --i-index 5 --frames 150"
  echo "A link of 8 Mbit/s: two network namespaces joined by a veth, the kernel's tbf shaper on the sender's side (scripts/netlab.py)" >&2
  echo "Receiver (192.0.2.7): ${receiver#build/}" >&2
  echo "Sender (192.0.2.9):   ${sender#build/}" >&2
  python3 scripts/netlab.py --rate 8M --label --receiver "$receiver" --sender "$sender" || status=$?
  # Status 3 is the verdict failing, which this link is meant to show.
  if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    echo "The demo failed with status $status" >&2
    exit 1
  fi
  cat >&2 <<EOF

What happened: every 30th frame is an I-frame of about 190 kB, which takes
about 200 ms, six frame periods, to cross the 8 Mbit/s link. With a buffer of
2 frames the player runs dry behind it: the frames after it are DELAYED, the
picture freezes (freeze_count), and the verdict fails --max-delayed 1%.
BUFFER_NEEDED names the depth that would have played every frame on time:
run the receiver with --initial-queue-depth at that depth and nothing is late.
The run's report, with its plots: $report
EOF
}

if ./scripts/apt_install.sh iproute2 >&2 && why=$(python3 -c 'import sys; sys.path.insert(0, "scripts"); import netlab
able, why = netlab.can_make_namespaces(); print(why); sys.exit(0 if able else 1)'); then
  bottleneck_demo
  exit 0
fi
echo "No bottleneck to show here ($why): the demo runs on loopback, where nothing queues." >&2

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
