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
# moves into a new folder stays checked. It runs LINT_JOBS at once (default 2);
# SIGUSR1 adds one more.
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
  mapfile -t files < <(python3 - "$database" "$root" "$not_product" <<'PY'
import json, sys
database, root, not_product = sys.argv[1:]
skip = tuple(f"{root}/{folder}/" for folder in not_product.split("|"))
files = {entry["file"] for entry in json.load(open(database))}
print("\n".join(sorted(f for f in files if f.startswith(root + "/") and not f.startswith(skip))))
PY
)
  if [ ${#files[@]} -eq 0 ]; then
    echo "clang-tidy: FAILED, no product file in $database"
    exit 1
  fi
  # Workers take files from one queue (a file is theirs once they make its
  # claim directory), so a worker can join halfway: SIGUSR1 starts one more,
  # which scripts/test.sh sends once the tests no longer need the core.
  queue=$(mktemp -d)
  tidy_worker() {
    local i
    for i in "${!files[@]}"; do
      mkdir "$queue/claim-$i" 2>/dev/null || continue
      # Every check is an error in .clang-tidy, so a finding fails the file.
      if ! clang-tidy -p build/native-debug --quiet --header-filter="^$root/($folders)/" \
             "${files[$i]}" >"$queue/out-$i" 2>&1; then
        touch "$queue/failed-$i"
      fi
    done
    return 0
  }
  workers=()
  start_worker() { tidy_worker & workers+=($!); }
  trap start_worker USR1
  for ((w = 0; w < ${LINT_JOBS:-2}; w++)); do start_worker; done
  # A signal ends a wait early; wait again until every worker is done.
  for ((w = 0; w < ${#workers[@]}; w++)); do
    while ! wait "${workers[$w]}" && kill -0 "${workers[$w]}" 2>/dev/null; do :; done
  done
  # Too late to help: ignored, so a late signal cannot end the script.
  trap '' USR1
  for ((i = 0; i < ${#files[@]}; i++)); do
    grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$queue/out-$i"
  done
  findings=$(cat "$queue"/out-* | grep -c ': \(warning\|error\): ')
  failed=$(find "$queue" -name 'failed-*' | wc -l)
  rm -rf "$queue"
  if [ "$failed" -ne 0 ]; then
    echo "clang-tidy: FAILED, $findings finding(s) in $failed of ${#files[@]} files ($((SECONDS - start)) s)"
    status=1
  else
    echo "clang-tidy: no findings in ${#files[@]} files ($((SECONDS - start)) s)"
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
