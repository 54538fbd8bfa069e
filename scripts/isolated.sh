#!/usr/bin/env bash
# Runs a command inside a private network namespace: loopback is the only
# interface, and multicast is routed to it. Whatever the command sends, to the
# protocol's port or its multicast group, cannot leave the machine.
#
#   scripts/isolated.sh COMMAND [ARGS...]
#   scripts/isolated.sh --fresh COMMAND [ARGS...]
#
# Inside such a namespace a plain call runs the command there. --fresh makes
# a new one even then, with a temporary directory of its own (TMPDIR and
# TEST_TMPDIR, removed afterwards): ctest runs each socket test so, and tests
# that would otherwise share the protocol's port, its group and /tmp can run
# side by side.
set -euo pipefail

if [ $# -eq 0 ] || [ "$1" = "--help" ]; then
  echo "usage: $0 [--fresh] COMMAND [ARGS...]  (runs COMMAND in a private network namespace)"
  exit 0
fi

fresh=0
if [ "$1" = "--fresh" ]; then
  fresh=1
  shift
fi

if [ "${ORBITUNE_ISOLATED:-}" = "1" ] && [ "$fresh" = 0 ]; then
  exec "$@"
fi

# The command also gets a process namespace of its own, with this bash as its
# first process: when the command ends, the kernel ends everything it left
# behind (a browser's helpers, Wine's server, a broker a failed test did not
# stop), and if this script is killed, --kill-child takes the namespace down
# with it. bash stays to reap what is orphaned inside; it does not exec.
exec unshare --user --map-root-user --net --pid --kill-child --mount-proc -- bash -c '
  set -e
  ip link set lo up
  # Without a source address on the route, multicast sent out of lo leaves
  # from 0.0.0.0 and a listener cannot tell which program sent it.
  ip route add 224.0.0.0/4 dev lo src 127.0.0.1
  export ORBITUNE_ISOLATED=1
  if [ "$0" = 1 ]; then
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/orbitune-isolated.XXXXXX")
    export TMPDIR="$scratch" TEST_TMPDIR="$scratch/"
  fi
  set +e
  "$@"
  status=$?
  if [ -n "${scratch:-}" ]; then rm -rf "$scratch"; fi
  exit $status
' "$fresh" "$@"
