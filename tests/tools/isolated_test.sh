#!/usr/bin/env bash
# scripts/isolated.sh as the tests rely on it: the command's exit status comes
# back, a process the command leaves behind ends with it, --fresh gives a
# temporary directory that is removed afterwards, and two --fresh commands
# each have port 2424 to themselves, so socket tests can run side by side.
#
#   tests/tools/isolated_test.sh SOURCE_DIR
set -uo pipefail

if [ $# -ne 1 ] || [ "$1" = "--help" ]; then
  echo "usage: $0 SOURCE_DIR"
  [ "${1:-}" = "--help" ] && exit 0
  exit 2
fi
isolated="$1/scripts/isolated.sh"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

"$isolated" --fresh bash -c 'exit 7'
status=$?
[ "$status" = 7 ] || fail "exit status 7 came back as $status"

# A process started in the background and left running: its pid in the
# namespace is of no use outside, so it is found by a name of its own.
marker="orbitune-isolated-test-$$-$RANDOM"
"$isolated" --fresh bash -c "(exec -a $marker sleep 300) & disown; exit 0"
sleep 0.2
for cmdline in /proc/[0-9]*/cmdline; do
  # argv[0] is the marker: neither this script nor a search names it so.
  if [ "$(tr '\0' '\n' <"$cmdline" 2>/dev/null | head -n 1)" = "$marker" ]; then
    fail "a process the command left behind outlived it"
    pid=${cmdline#/proc/}
    kill "${pid%/cmdline}" 2>/dev/null
  fi
done

scratch=$("$isolated" --fresh bash -c 'touch "$TMPDIR/x" && echo "$TMPDIR"')
case "$scratch" in
  */orbitune-isolated.*) ;;
  *) fail "--fresh gave TMPDIR \"$scratch\"" ;;
esac
[ ! -e "$scratch" ] || fail "--fresh left its temporary directory $scratch"

# Each binds port 2424 on loopback without sharing it and holds it a while;
# in one namespace the second bind would fail.
bind_and_hold='python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((\"127.0.0.1\", 2424))
time.sleep(1)
"'
"$isolated" --fresh bash -c "$bind_and_hold" &
first=$!
sleep 0.3
"$isolated" --fresh bash -c "$bind_and_hold" || fail "a second --fresh namespace could not bind port 2424"
wait "$first" || fail "the first --fresh namespace could not bind port 2424"

if [ "$failures" = 0 ]; then
  echo "isolated.sh: exit status, leftovers, temporary directory and private ports as expected"
fi
[ "$failures" = 0 ]
