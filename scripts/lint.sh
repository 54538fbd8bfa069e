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
# clang-tidy reads the compile commands of LINT_BUILD (default
# build/native-debug: configure it first, cmake --preset native-debug) and
# checks every product file compiled there, LINT_JOBS at once (default 2).
# A file it passed is not checked again until what it includes changes
# (scripts/lint_tidy.py --help says how that is known).
# Exit status: 0 when there is no finding.
set -uo pipefail

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; }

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
status=0

if [ "$tidy" = 1 ]; then
  # clang-tidy reads a build's compile commands (and the headers that build
  # generates); every file compiled there but the tests, benchmarks, fuzz
  # targets and third_party/ is checked, so code that moves into a new folder
  # stays checked.
  scripts/lint_tidy.py "${LINT_BUILD:-build/native-debug}" --jobs "${LINT_JOBS:-2}" || status=1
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
