#!/usr/bin/env bash
# Checks the product code with clang-tidy (the checks in .clang-tidy) and the
# tree's own sources, all but third_party/, with clang-format (the style in
# .clang-format).
#
#   scripts/lint.sh            both
#   scripts/lint.sh --tidy     clang-tidy only
#   scripts/lint.sh --format   clang-format only
#   scripts/lint.sh --help
#
# clang-tidy reads the compile commands of the native debug build (configure it
# first: cmake --preset native-debug) and checks every file compiled there
# except the tests, benchmarks, fuzz targets and third_party/, so code that
# moves into a new folder stays checked. It runs LINT_JOBS at once (default 2).
# Exit status: 0 when there is no finding.
set -uo pipefail

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; }

tidy=1
format=1
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --tidy) format=0 ;;
  --format) tidy=0 ;;
  "") ;;
  *) usage >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
# Folders that hold no product code; anything else in the tree is checked.
not_product='tests|benchmarks|fuzz|third_party|build'
status=0

if [ "$tidy" = 1 ]; then
  database=build/native-debug/compile_commands.json
  if [ ! -f "$database" ]; then
    echo "lint: $database is missing: run cmake --preset native-debug first" >&2
    exit 2
  fi
  start=$SECONDS
  # The header filter is anchored at this tree, so third_party/ is never
  # reported whatever folder the tree sits in.
  folders=$(find . -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%f\n' |
              grep -Evx "$not_product" | paste -sd'|')
  log=$(mktemp)
  # run-clang-tidy names each file's command before its findings; only the
  # findings are of interest. Its status is non-zero when any file had one
  # (every check is an error in .clang-tidy).
  run-clang-tidy -p build/native-debug -j "${LINT_JOBS:-2}" -quiet \
    -header-filter="^$root/($folders)/" "^$root/(?!($not_product)/)" >"$log" 2>&1
  tidy_status=$?
  grep -Ev '^(clang-tidy(-[0-9]+)? |[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$)' "$log"
  findings=$(grep -c ': \(warning\|error\): ' "$log")
  checked=$(grep -c '^clang-tidy' "$log")
  rm -f "$log"
  if [ "$tidy_status" -ne 0 ] || [ "$checked" -eq 0 ]; then
    echo "clang-tidy: FAILED, $findings finding(s) in $checked files ($((SECONDS - start)) s)"
    status=1
  else
    echo "clang-tidy: no findings in $checked files ($((SECONDS - start)) s)"
  fi
fi

if [ "$format" = 1 ]; then
  # The tree's own sources as git knows them: nothing generated, nothing
  # vendored.
  mapfile -t sources < <(git ls-files -- '*.cpp' '*.h' | grep -v '^third_party/')
  if [ ${#sources[@]} -eq 0 ]; then
    echo "clang-format: FAILED, no source files found"
    status=1
  elif clang-format --dry-run -Werror "${sources[@]}"; then
    echo "clang-format: ${#sources[@]} files formatted"
  else
    echo "clang-format: FAILED (clang-format -i FILE formats a file)"
    status=1
  fi
fi

exit "$status"
