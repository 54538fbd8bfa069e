#!/usr/bin/env bash
# Builds everything (native debug and release, sanitizer, 32-bit Windows and
# the clang fuzz targets), runs every test inside a private network namespace
# and each fuzz target briefly over its committed seed corpus.
#
#   scripts/test.sh            all builds and all tests
#   scripts/test.sh --help
#
# Environment: FUZZ_SMOKE_SECONDS  seconds per fuzz target (default 20)
set -euo pipefail

if [ "${1:-}" = "--help" ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

scripts/install-deps.sh

# A compiler cache, where there is one, spares a later run of the same tree
# (or of another clone of it: paths are kept relative to the clone) most of
# its compiling; the first run fills it.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root"
fi

step() { printf '\n== %s ==\n' "$*"; }

for preset in native-debug sanitize windows; do
  step "configure and build: $preset"
  start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "built $preset in $((SECONDS - start)) s"
done

# Built here, not tested by ctest. The release build is what users run and
# the benchmarks measure, so an optimiser-only warning must not break it
# unnoticed: the module, the programs and the benchmarks are built (the
# tests were built above, twice). The fuzz targets run below.
release_targets=(orbitune_module orbitune-host orbitune-peer benchmarks)
for preset in native-release fuzz; do
  step "configure and build: $preset"
  start=$SECONDS
  cmake --preset "$preset" >/dev/null
  if [ "$preset" = native-release ]; then
    cmake --build --preset "$preset" -j "$jobs" --target "${release_targets[@]}"
  else
    cmake --build --preset "$preset" -j "$jobs"
  fi
  echo "built $preset in $((SECONDS - start)) s"
done

step "tests"
start=$SECONDS
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# One namespace for all three runs, and each socket test in a namespace of
# its own inside it, so they need not take turns: most of their time is spent
# waiting on programs that run at a fixed rate (the host's updates, a browser,
# Wine), so ctest runs twice as many at once as there are cores. ctest prints
# each run's summary.
scripts/isolated.sh bash -c '
  set -e
  for preset in native-debug sanitize windows; do
    printf "\n-- %s --\n" "$preset"
    # A test that fails is run once more before it counts as failed: the
    # end-to-end tests drive real programs (a browser, a broker, Wine under
    # qemu) with both cores busy, and a second failure is still a failure.
    ctest --preset "$preset" -j "$0" --timeout 900 --repeat until-pass:2
  done
' "$((jobs * 2))" 2>&1 | tee "$log"
echo "tests ran in $((SECONDS - start)) s"

step "fuzz smoke runs"
# Each target counts as one test: passed when it ran its time without a
# finding. New inputs go to a scratch corpus; the committed one is only read.
fuzz_seconds=${FUZZ_SMOKE_SECONDS:-20}
fuzz_work=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$fuzz_work"' EXIT
for t in $(scripts/fuzz.sh --list); do
  mkdir -p "$fuzz_work/$t"
  if build/fuzz/fuzz/$t -max_total_time="$fuzz_seconds" -print_final_stats=1 \
       -artifact_prefix="$fuzz_work/" "$fuzz_work/$t" "fuzz/corpus/$t" >"$fuzz_work/$t.log" 2>&1; then
    echo "fuzz $t: passed ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$fuzz_work/$t.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $t: FAILED"
    tail -n 40 "$fuzz_work/$t.log"
    for a in "$fuzz_work"/crash-* "$fuzz_work"/leak-* "$fuzz_work"/timeout-* "$fuzz_work"/oom-*; do
      if [ -e "$a" ]; then echo "input (base64): $(base64 -w0 "$a")"; fi
    done
  fi | tee -a "$log"
done

# One line for all runs, from ctest's own summaries and the fuzz lines.
awk '/tests passed, [0-9]+ tests? failed out of/ {
       total += $NF; failed += $(NF-5)
     }
     /^fuzz [a-z_]+: passed/ { total += 1 }
     /^fuzz [a-z_]+: FAILED/ { total += 1; failed += 1 }
     END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$log"
# A finding fails the command as a failed test does.
! grep -q '^fuzz [a-z_]*: FAILED' "$log"
