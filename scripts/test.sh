#!/usr/bin/env bash
# Builds everything (the sanitizer build of the whole tree, the release build,
# 32-bit Windows for the gauge, 64-bit Windows for the companion tools, the
# clang fuzz targets, the threaded tool code's tests under ThreadSanitizer),
# packages the release (scripts/package.sh, into dist/), checks the product
# code with clang-tidy and the sources' format (scripts/lint.sh), runs every
# test inside a private network namespace and each fuzz target briefly over
# its committed seed corpus, then prints one summary.
#
#   scripts/test.sh            all builds and all tests
#   scripts/test.sh --help
#
# Every test runs once, in the build that gives it its gate: all of them
# under AddressSanitizer and UndefinedBehaviorSanitizer (clang), the threaded
# code's under ThreadSanitizer (GCC), the release archives' checks with the
# release build (GCC, optimised, so its warnings are the optimiser's), and
# the Windows files' under Wine. The sanitizer build's tests spend most of
# their time waiting on programs that run at a fixed rate (the emulated
# simulator, a browser, a broker), so while they run, the other builds, the
# fuzz runs and the lint go on beside them at the lowest CPU priority: they
# take only what the tests leave idle.
#
# A failure stops nothing: every build is tried and every preset's tests and
# every fuzz run go ahead, and the summary names what failed. Only tests
# labelled end_to_end (they drive real programs: the host at its real rate, a
# browser, a broker, Wine) get a second run when they fail; each that passed
# only then is named as a flake. Exit status: 0 when everything passed.
#
# Environment: FUZZ_SMOKE_SECONDS  seconds per fuzz target (default 20)
set -uo pipefail

if [ "${1:-}" = "--help" ]; then
  sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
jobs=$(nproc)

scripts/install-deps.sh || exit 1

# A compiler cache, where there is one, spares a later run of the same tree
# (or of another clone of it: paths are kept relative to the clone) most of
# its compiling; the first run fills it.
# The tests' precompiled header is one of its inputs, hashed like any other;
# the sloppiness is what ccache asks for before it caches a compile that uses
# one (no source here reads __DATE__ or __TIME__).
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_SLOPPINESS=pch_defines,time_macros
fi

step() { printf '\n== %s ==\n' "$*"; }

work=$(mktemp -d)
background=()
trap 'for p in "${background[@]}"; do kill -- "-$p" 2>/dev/null; done; rm -rf "$work"' EXIT
summary=$work/summary
: >"$summary"
# One summary line: "PRESET: N passed, N failed" and the names after it.
# Lines are appended whole, so steps running side by side may each record.
record() {
  printf '%s\n' "$*" >>"$summary"
}
# Every failure is a file in $work/failed: steps in the background count too.
mkdir -p "$work/failed" "$work/passed"
fail() { mktemp "$work/failed/XXXXXX" >/dev/null; }
# Tests passed, as a number in a file of its own per step.
passed() { echo "$2" >"$work/passed/$1"; }

# build PRESET [TARGET...]: configure and build, recorded; status 0 when built.
build() {
  local preset=$1 start=$SECONDS targets=()
  shift
  [ $# -gt 0 ] && targets=(--target "$@")
  if cmake --preset "$preset" >"$work/configure-$preset.log" 2>&1 &&
     cmake --build --preset "$preset" -j "$jobs" "${targets[@]}" >"$work/build-$preset.log" 2>&1; then
    echo "built $preset in $((SECONDS - start)) s"
    record "build $preset: passed ($((SECONDS - start)) s)"
    touch "$work/built-$preset"
  else
    tail -n 40 "$work/configure-$preset.log" "$work/build-$preset.log"
    echo "build of $preset FAILED after $((SECONDS - start)) s"
    record "build $preset: FAILED"
    fail
    return 1
  fi
}
is_built() { [ -e "$work/built-$1" ]; }

# ctest's list of the failed tests of its last run in that build, one name a
# line.
last_failed() {
  local log=build/$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && sed 's/^[0-9]*://' "$log"
}

# run_tests PRESET [CTEST ARGUMENTS...]: the preset's tests (those the
# arguments select), in one namespace for the run and each socket test in a
# namespace of its own inside it, so they need not take turns: most of their
# time is spent waiting on programs that run at a fixed rate, so ctest runs
# twice as many at once as there are cores.
run_tests() {
  local preset=$1 start=$SECONDS status total name e pattern retry_status
  shift
  local select=("$@") failed=() flakes=() end_to_end=() retry=() still=() kept=()
  printf '\n-- tests: %s --\n' "$preset"
  if ! is_built "$preset"; then
    record "$preset: not run, its build failed"
    fail
    return
  fi
  rm -f "build/$preset/Testing/Temporary/LastTestsFailed.log"
  scripts/isolated.sh ctest --preset "$preset" "${select[@]}" -j "$((jobs * 2))" --timeout 900 \
    >"$work/ctest-$preset.log" 2>&1
  status=$?
  grep -v '^ *[0-9]*/[0-9]* Test *#[0-9]*: .* Passed ' "$work/ctest-$preset.log"
  total=$(ctest --preset "$preset" "${select[@]}" -N 2>/dev/null | sed -n 's/^Total Tests: //p')
  total=${total:-0}
  mapfile -t failed < <(last_failed "$preset")
  # A run that failed without naming a failed test (the namespace could not
  # be made, ctest itself failed) passed nothing.
  if [ "$status" -ne 0 ] && [ ${#failed[@]} -eq 0 ]; then
    record "$preset: FAILED, ctest ended with status $status without naming a failed test"
    fail
    return
  fi
  if [ ${#failed[@]} -gt 0 ]; then
    # The second run, for the failed end-to-end tests alone: a unit test that
    # fails has failed.
    mapfile -t end_to_end < <(ctest --preset "$preset" "${select[@]}" -N -L end_to_end 2>/dev/null |
                                sed -n 's/^ *Test *#[0-9]*: //p')
    for name in "${failed[@]}"; do
      for e in "${end_to_end[@]}"; do
        [ "$name" = "$e" ] && retry+=("$name")
      done
    done
    if [ ${#retry[@]} -gt 0 ]; then
      printf '\n-- %s: a second run of %d failed end-to-end test(s) --\n' "$preset" "${#retry[@]}"
      pattern=$(printf '%s\n' "${retry[@]}" | sed 's/[][\.*^$+?(){}|/]/\\&/g' | paste -sd'|')
      rm -f "build/$preset/Testing/Temporary/LastTestsFailed.log"
      scripts/isolated.sh ctest --preset "$preset" -j "$((jobs * 2))" --timeout 900 \
        -R "^($pattern)\$" 2>&1 | tee "$work/retry-$preset.log"
      retry_status=${PIPESTATUS[0]}
      mapfile -t still < <(last_failed "$preset")
      # A second run that could not run proves nothing passed.
      [ "$retry_status" -ne 0 ] && [ ${#still[@]} -eq 0 ] && still=("${retry[@]}")
      for name in "${retry[@]}"; do
        printf '%s\n' "${still[@]}" | grep -qxF -- "$name" || flakes+=("$name")
      done
      for name in "${failed[@]}"; do
        printf '%s\n' "${flakes[@]}" | grep -qxF -- "$name" || kept+=("$name")
      done
      failed=("${kept[@]}")
    fi
  fi
  if [ "$total" -eq 0 ]; then
    record "$preset: FAILED, no test ran"
    fail
    return
  fi
  passed "$preset" "$((total - ${#failed[@]}))"
  record "$preset: $((total - ${#failed[@]})) passed, ${#failed[@]} failed ($((SECONDS - start)) s)"
  for name in "${failed[@]}"; do
    record "  failed: $name"
    fail
  done
  for name in "${flakes[@]}"; do record "  flake (passed only on its second run): $name"; done
}

# The fuzz targets, each for a short while: each counts as one test, passed
# when it ran its time without a finding. New inputs go to a scratch corpus;
# the committed one is only read.
fuzz_smoke() {
  local seconds=${FUZZ_SMOKE_SECONDS:-20} start=$SECONDS ok=0 bad=() t a
  if ! is_built fuzz; then
    record "fuzz: not run, its build failed"
    fail
    return
  fi
  for t in $(scripts/fuzz.sh --list); do
    mkdir -p "$work/fuzz/$t"
    if build/fuzz/fuzz/$t -max_total_time="$seconds" -print_final_stats=1 \
         -artifact_prefix="$work/fuzz/" "$work/fuzz/$t" "fuzz/corpus/$t" >"$work/fuzz/$t.log" 2>&1; then
      echo "fuzz $t: passed ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/fuzz/$t.log" | grep -o '[0-9]*$') runs)"
      ok=$((ok + 1))
    else
      echo "fuzz $t: FAILED"
      tail -n 40 "$work/fuzz/$t.log"
      for a in "$work"/fuzz/crash-* "$work"/fuzz/leak-* "$work"/fuzz/timeout-* "$work"/fuzz/oom-*; do
        if [ -e "$a" ]; then echo "input (base64): $(base64 -w0 "$a")"; fi
      done
      bad+=("$t")
      fail
    fi
  done
  passed fuzz "$ok"
  record "fuzz: ${ok} passed, ${#bad[@]} failed ($((SECONDS - start)) s)"
  for t in "${bad[@]}"; do record "  failed: $t"; done
}

# The release archives, from the builds just made, into dist/: the release
# build's tests check them as a user meets them (tests/release).
package() {
  local start=$SECONDS
  if ! is_built native-release || ! is_built windows || ! is_built windows64; then
    record "package: not run, a build it needs failed"
    fail
    return
  fi
  rm -rf dist
  if scripts/package.sh --no-build >"$work/package.log" 2>&1; then
    cat "$work/package.log"
    record "package: passed ($((SECONDS - start)) s)"
    touch "$work/packaged"
  else
    tail -n 40 "$work/package.log"
    record "package: FAILED"
    fail
  fi
}

lint() {
  local start=$SECONDS
  # clang-tidy reads the compile commands of native-debug, the one build that
  # compiles file by file, and the version header it generates; nothing of
  # it is compiled.
  if cmake --preset native-debug >"$work/lint.log" 2>&1 &&
     cmake --build --preset native-debug --target orbitune_version_header >>"$work/lint.log" 2>&1 &&
     scripts/lint.sh >>"$work/lint.log" 2>&1; then
    record "lint: passed ($((SECONDS - start)) s)"
  else
    record "lint: FAILED ($((SECONDS - start)) s)"
    fail
  fi
  cat "$work/lint.log"
}

# In the background at the lowest CPU priority, with its output kept for
# later. Job control gives each such job a process group of its own, so that
# an interrupted run ends it with everything it started.
beside() {
  local name=$1
  shift
  set -m
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    "$@"
  ) >"$work/$name.out" 2>&1 &
  background+=($!)
  set +m
}

# Wine's prefixes are made once per machine (minutes under qemu on a fresh
# one): made beside the builds, so that no test waits for them on its own
# clock.
wine_prefixes() {
  local bits start=$SECONDS
  for bits in 32 64; do
    if ! scripts/wine.sh --prepare "$bits"; then
      record "wine: the $bits-bit prefix could not be prepared"
      fail
      return
    fi
  done
  record "wine: prefixes ready ($((SECONDS - start)) s)"
}
beside wine wine_prefixes

# The Windows builds come first: the sanitizer build's tests run
# orbitune-peer.exe under Wine beside the native programs.
step "build: windows, windows64, sanitize"
build windows
build windows64
build sanitize

# The release build is what users run and the benchmarks measure, so an
# optimiser-only warning must not break it unnoticed: the module, the
# programs and the benchmarks are built, with the release checks' own
# programs. The tests themselves are built and run by the sanitizer build.
release_targets=(orbitune_module orbitune-host orbitune-peer benchmarks)
others() {
  build native-release "${release_targets[@]}"
  package
  build tsan
  build fuzz
  fuzz_smoke
}
step "tests: sanitize (the release and tsan builds, the fuzz runs and the lint beside them)"
wait "${background[0]}"
cat "$work/wine.out"
beside others others
beside lint lint
run_tests sanitize

step "the builds, the package and the fuzz runs beside the tests"
wait "${background[1]}"
cat "$work/others.out"

step "tests: release archives, tsan, windows, windows64"
if [ -e "$work/packaged" ]; then
  run_tests native-release -L '^release$'
else
  record "native-release: not run, the release was not packaged"
  fail
fi
run_tests tsan
run_tests windows
run_tests windows64

step "lint: clang-tidy and clang-format"
wait "${background[2]}"
cat "$work/lint.out"

step "summary"
cat "$summary"
passed_total=$(cat "$work"/passed/* 2>/dev/null | awk '{ n += $1 } END { print n + 0 }')
failed_total=$(find "$work/failed" -type f | wc -l)
echo "total time: $((SECONDS / 60)) min $((SECONDS % 60)) s"
echo "tests: ${passed_total} passed, ${failed_total} failed"
[ "$failed_total" -eq 0 ]
