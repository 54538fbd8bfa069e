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
# The pids of the processes named so; argv[0] is the marker, which neither
# this script nor a search names so.
marked() {
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    if [ "$(tr '\0' '\n' <"$cmdline" 2>/dev/null | head -n 1)" = "$marker" ]; then
      cmdline=${cmdline#/proc/}
      echo "${cmdline%/cmdline}"
    fi
  done
}
# The kernel ends the namespace's processes as its first one exits, but a
# process being killed is still listed for a moment: wait for it to go, and
# only one still there after 10 s outlived the command.
for _ in $(seq 100); do
  [ -z "$(marked)" ] && break
  sleep 0.1
done
leftovers=$(marked)
if [ -n "$leftovers" ]; then
  fail "a process the command left behind outlived it"
  kill $leftovers 2>/dev/null
fi

scratch=$("$isolated" --fresh bash -c 'touch "$TMPDIR/x" && echo "$TMPDIR"')
case "$scratch" in
  */orbitune-isolated.*) ;;
  *) fail "--fresh gave TMPDIR \"$scratch\"" ;;
esac
[ ! -e "$scratch" ] || fail "--fresh left its temporary directory $scratch"

# The first binds port 2424 on loopback without sharing it, says so, and
# holds it until its standard input closes; the second binds it while the
# first provably holds it. In one namespace the second bind would fail.
bind_port='import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 2424))
if sys.argv[1:] == ["hold"]:
    print("bound", flush=True)
    sys.stdin.read()'
coproc holder { "$isolated" --fresh python3 -c "$bind_port" hold 2>&1; }
holder_pid=$holder_PID
if read -r -t 30 said <&"${holder[0]}" && [ "$said" = bound ]; then
  "$isolated" --fresh python3 -c "$bind_port" || fail "a second --fresh namespace could not bind port 2424"
else
  fail "the first --fresh namespace could not bind port 2424: ${said:-nothing said}"
fi
eval "exec ${holder[1]}>&-"
wait "$holder_pid" || fail "the first --fresh namespace ended with a failure"

if [ "$failures" = 0 ]; then
  echo "isolated.sh: exit status, leftovers, temporary directory and private ports as expected"
fi
[ "$failures" = 0 ]
