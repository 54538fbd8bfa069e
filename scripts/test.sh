#!/usr/bin/env bash
# Builds everything (native debug and release, sanitizer, 32-bit Windows for
# the gauge, 64-bit Windows for the companion tools, the clang fuzz targets,
# the threaded tool code's tests under ThreadSanitizer), packages the release
# (scripts/package.sh, into dist/), checks the product
# code with clang-tidy and the sources' format (scripts/lint.sh), runs every
# test inside a private network namespace and each fuzz target briefly over
# its committed seed corpus, then prints one summary.
#
#   scripts/test.sh            all builds and all tests
#   scripts/test.sh --help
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
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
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
trap 'rm -rf "$work"' EXIT
summary=$work/summary
: >"$summary"
failures=0
# One summary line: "PRESET: N passed, N failed" and the names after it.
record() {
  printf '%s\n' "$*" >>"$summary"
}

tested_presets=(native-debug sanitize tsan windows windows64)
declare -A built
# The release build is what users run and the benchmarks measure, so an
# optimiser-only warning must not break it unnoticed: the module, the
# programs and the benchmarks are built (the tests are built by the tested
# presets). The fuzz targets run below.
release_targets=(orbitune_module orbitune-host orbitune-peer benchmarks)
for preset in "${tested_presets[@]}" native-release fuzz; do
  step "configure and build: $preset"
  start=$SECONDS
  targets=()
  [ "$preset" = native-release ] && targets=(--target "${release_targets[@]}")
  if cmake --preset "$preset" >"$work/configure-$preset.log" 2>&1 &&
     cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"; then
    built[$preset]=1
    echo "built $preset in $((SECONDS - start)) s"
    record "build $preset: passed ($((SECONDS - start)) s)"
  else
    built[$preset]=0
    tail -n 40 "$work/configure-$preset.log"
    echo "build of $preset FAILED after $((SECONDS - start)) s"
    record "build $preset: FAILED"
    failures=$((failures + 1))
  fi
done

# The release archives, from the builds just made, into dist/: the native
# tests check them as a user meets them (tests/release).
step "package: the Windows zip and the Debian package"
if [ "${built[native-release]}" = 1 ] && [ "${built[windows]}" = 1 ] && [ "${built[windows64]}" = 1 ]; then
  start=$SECONDS
  rm -rf dist
  if scripts/package.sh --no-build >"$work/package.log" 2>&1; then
    cat "$work/package.log"
    record "package: passed ($((SECONDS - start)) s)"
  else
    tail -n 40 "$work/package.log"
    record "package: FAILED"
    failures=$((failures + 1))
  fi
else
  record "package: not run, a build it needs failed"
  failures=$((failures + 1))
fi

# clang-tidy reads the native debug build's compile commands (and the files
# that build generates), so the lint starts once the builds are done. It runs
# beside the tests and the fuzz runs, on one core: the tests spend most of
# their time waiting on programs that run at a fixed rate and a fuzz target
# takes one core, while the lint alone would add minutes to the whole.
step "lint: started beside the tests (its output comes after them)"
lint_start=$SECONDS
LINT_JOBS=1 scripts/lint.sh >"$work/lint.log" 2>&1 &
lint_pid=$!

# ctest's list of the failed tests of its last run in that build, one name a
# line.
last_failed() {
  local log=build/$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && sed 's/^[0-9]*://' "$log"
}

step "tests"
tests_start=$SECONDS
passed_total=0
failed_total=0
for preset in "${tested_presets[@]}"; do
  printf '\n-- %s --\n' "$preset"
  if [ "${built[$preset]}" != 1 ]; then
    record "$preset: not run, its build failed"
    failed_total=$((failed_total + 1))
    continue
  fi
  start=$SECONDS
  rm -f "build/$preset/Testing/Temporary/LastTestsFailed.log"
  # One namespace for the run, and each socket test in a namespace of its own
  # inside it, so they need not take turns: most of their time is spent
  # waiting on programs that run at a fixed rate (the host's updates, a
  # browser, Wine), so ctest runs twice as many at once as there are cores.
  scripts/isolated.sh ctest --preset "$preset" -j "$((jobs * 2))" --timeout 900 \
    2>&1 | tee "$work/ctest-$preset.log"
  status=${PIPESTATUS[0]}
  total=$(ctest --preset "$preset" -N 2>/dev/null | sed -n 's/^Total Tests: //p')
  total=${total:-0}
  mapfile -t failed < <(last_failed "$preset")
  # A run that failed without naming a failed test (the namespace could not
  # be made, ctest itself failed) passed nothing.
  if [ "$status" -ne 0 ] && [ ${#failed[@]} -eq 0 ]; then
    record "$preset: FAILED, ctest ended with status $status without naming a failed test"
    failed_total=$((failed_total + 1))
    continue
  fi
  flakes=()
  if [ ${#failed[@]} -gt 0 ]; then
    # The second run, for the failed end-to-end tests alone: a unit test that
    # fails has failed.
    mapfile -t end_to_end < <(ctest --preset "$preset" -N -L end_to_end 2>/dev/null |
                                sed -n 's/^ *Test *#[0-9]*: //p')
    retry=()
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
      kept=()
      for name in "${failed[@]}"; do
        printf '%s\n' "${flakes[@]}" | grep -qxF -- "$name" || kept+=("$name")
      done
      failed=("${kept[@]}")
    fi
  fi
  passed=$((total - ${#failed[@]}))
  if [ "$total" -eq 0 ]; then
    record "$preset: FAILED, no test ran"
    failed_total=$((failed_total + 1))
    continue
  fi
  passed_total=$((passed_total + passed))
  failed_total=$((failed_total + ${#failed[@]}))
  record "$preset: ${passed} passed, ${#failed[@]} failed ($((SECONDS - start)) s)"
  for name in "${failed[@]}"; do record "  failed: $name"; done
  for name in "${flakes[@]}"; do record "  flake (passed only on its second run): $name"; done
done
echo "tests ran in $((SECONDS - tests_start)) s"

step "fuzz smoke runs"
# Each target counts as one test: passed when it ran its time without a
# finding. New inputs go to a scratch corpus; the committed one is only read.
fuzz_seconds=${FUZZ_SMOKE_SECONDS:-20}
fuzz_start=$SECONDS
fuzz_passed=0
fuzz_failed=()
if [ "${built[fuzz]}" = 1 ]; then
  for t in $(scripts/fuzz.sh --list); do
    mkdir -p "$work/fuzz/$t"
    if build/fuzz/fuzz/$t -max_total_time="$fuzz_seconds" -print_final_stats=1 \
         -artifact_prefix="$work/fuzz/" "$work/fuzz/$t" "fuzz/corpus/$t" >"$work/fuzz/$t.log" 2>&1; then
      echo "fuzz $t: passed ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/fuzz/$t.log" | grep -o '[0-9]*$') runs)"
      fuzz_passed=$((fuzz_passed + 1))
    else
      echo "fuzz $t: FAILED"
      tail -n 40 "$work/fuzz/$t.log"
      for a in "$work"/fuzz/crash-* "$work"/fuzz/leak-* "$work"/fuzz/timeout-* "$work"/fuzz/oom-*; do
        if [ -e "$a" ]; then echo "input (base64): $(base64 -w0 "$a")"; fi
      done
      fuzz_failed+=("$t")
    fi
  done
  record "fuzz: ${fuzz_passed} passed, ${#fuzz_failed[@]} failed ($((SECONDS - fuzz_start)) s)"
  for t in "${fuzz_failed[@]}"; do record "  failed: $t"; done
else
  record "fuzz: not run, its build failed"
  failed_total=$((failed_total + 1))
fi
passed_total=$((passed_total + fuzz_passed))

step "lint: clang-tidy and clang-format"
# The tests and the fuzz runs are done: the lint may have the other core.
kill -USR1 "$lint_pid" 2>/dev/null
wait "$lint_pid"
lint_status=$?
cat "$work/lint.log"
if [ "$lint_status" -eq 0 ]; then
  record "lint: passed ($((SECONDS - lint_start)) s, beside the tests)"
else
  record "lint: FAILED ($((SECONDS - lint_start)) s, beside the tests)"
  failures=$((failures + 1))
fi
failed_total=$((failed_total + ${#fuzz_failed[@]} + failures))

step "summary"
cat "$summary"
echo "total time: $((SECONDS / 60)) min $((SECONDS % 60)) s"
echo "tests: ${passed_total} passed, ${failed_total} failed"
[ "$failed_total" -eq 0 ]
