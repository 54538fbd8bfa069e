#!/usr/bin/env bash
# Records docs/captures/ksea-demo.pcap: 15 s of the demo flight
# (tools/demo/ksea_flight.json) as `orbitune-peer watch --request --record`
# receives it from the module, run by orbitune-host inside the private network
# namespace. At 5 s a command turns the aircraft to 270 degrees, so the
# capture holds a turn as well as the straight flight and the flight plan.
#
#   scripts/record-demo-capture.sh [BUILD_DIR]   (default build/native-release)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--help" ]; then
  echo "usage: $0 [BUILD_DIR]  records docs/captures/ksea-demo.pcap (default BUILD_DIR build/native-release)"
  exit 0
fi
build=${1:-build/native-release}

if [ "${ORBITUNE_CAPTURE_INSIDE:-}" != "1" ]; then
  if [ ! -x "$build/tools/peer/orbitune-peer" ] || [ ! -x "$build/tools/host/orbitune-host" ]; then
    [ -d "$build" ] || cmake --preset native-release >/dev/null
    cmake --build "$build" --target orbitune-peer orbitune-host orbitune_module >/dev/null
  fi
  exec env ORBITUNE_CAPTURE_INSIDE=1 scripts/isolated.sh "$0" "$@"
fi

peer=$build/tools/peer/orbitune-peer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p docs/captures
out=docs/captures/ksea-demo.pcap

# 17 s of updates at 18 a second: the watch's 15 s and time to start.
"$build/tools/host/orbitune-host" --module "$build/gauge/liborbituneFS2004.so" \
  --scenario tools/demo/ksea_flight.json --updates 306 --workdir "$work" --quiet &
host_pid=$!
"$peer" watch --request 127.0.0.1 --plain --interval 5 --seconds 15 --record "$out" &
watch_pid=$!
sleep 5
"$peer" send 127.0.0.1 --heading 270 --hdg-hold on --nav-hold off >/dev/null
wait "$watch_pid"
wait "$host_pid"
echo "wrote $out ($(stat -c %s "$out") bytes)"
