#!/usr/bin/env bash
# Builds the release preset and runs every benchmark inside the private
# network namespace (some of them send on loopback): the Google Benchmark
# programs with the arguments given, then the fleet load run (a whole fleet
# into the map and the relay as processes, 60 s unless FLEET_LOAD_ARGS says
# otherwise, e.g. FLEET_LOAD_ARGS="--seconds 600").
set -euo pipefail
if [ "${1:-}" = "--help" ]; then
  echo "usage: [FLEET_LOAD_ARGS=...] $0 [BENCHMARK-ARGS...]   runs every benchmark program"
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" --target benchmarks
for b in build/native-release/benchmarks/*_bench; do
  echo "== $(basename "$b") =="
  scripts/isolated.sh "$b" "$@"
done
echo "== fleet_load =="
# shellcheck disable=SC2086  # the arguments are meant to be split
scripts/isolated.sh build/native-release/benchmarks/fleet_load ${FLEET_LOAD_ARGS:-}
