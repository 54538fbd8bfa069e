#!/usr/bin/env bash
# Shows that docs_commands_test.sh fails a page whose commands fail, and
# passes one whose commands work: made-up pages in a made-up source tree,
# run against the build under test.
#
#   tests/tools/docs_commands_self_test.sh BUILD_DIR   (inside scripts/isolated.sh)
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR   (inside scripts/isolated.sh)" >&2
  exit 2
fi
runner=$(cd "$(dirname "$0")" && pwd)/docs_commands_test.sh
build_dir=$(cd "$1" && pwd)
source_dir=$(mktemp -d /tmp/orbitune-docs-self-test-XXXXXX)
trap 'rm -rf "$source_dir"' EXIT
mkdir "$source_dir/docs"
printf 'a file the pages name\n' >"$source_dir/docs/present.txt"

# page NAME: its text on standard input.
page() { cat >"$source_dir/docs/$1.md"; }

page sound <<'EOF'
# Sound

```sh
cat docs/present.txt   # a file that is there
cmake --preset native-debug
```
EOF
page missing_file <<'EOF'
# A file that is not there

```sh
cat docs/present.txt
cat docs/absent.txt
```
EOF
page bad_option <<'EOF'
# An option that does not exist

```sh
export PATH="$PWD/build/native-debug/tools/peer:$PATH"
orbitune-peer request 127.0.0.1 --no-such-option
```
EOF
page background_dies <<'EOF'
# A server that stops at once

```sh
false --updates 0   # until Ctrl-C
```
EOF
page nothing_to_run <<'EOF'
# Only lines it skips

```sh
cmake --preset native-debug
```
EOF

failures=0
# expect PAGE STATUS [TEXT]: the run of PAGE exits STATUS and prints TEXT.
expect() {
  local out status=0
  out=$("$runner" "$source_dir" "$build_dir" "docs/$1.md" 2>&1) || status=$?
  if [ "$status" -ne "$2" ] || { [ -n "${3:-}" ] && ! grep -qF -- "$3" <<<"$out"; }; then
    echo "FAILED: docs/$1.md: status $status (expected $2)${3:+, expected \"$3\"}:"
    sed 's/^/  /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok: docs/$1.md: status $status${3:+, \"$3\"}"
  fi
}
expect sound 0 "1 command lines of docs/sound.md run, 0 failed"
expect missing_file 1 "FAILED: cat docs/absent.txt"
expect bad_option 1 "FAILED: orbitune-peer request 127.0.0.1 --no-such-option"
expect background_dies 1 "stopped at once"
expect nothing_to_run 1 "no command line found"
[ "$failures" -eq 0 ]
