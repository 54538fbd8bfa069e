#!/usr/bin/env bash
# Runs a command inside a private network namespace: loopback is the only
# interface, and multicast is routed to it. Whatever the command sends, to the
# protocol's port or its multicast group, cannot leave the machine.
#
#   scripts/isolated.sh COMMAND [ARGS...]
set -euo pipefail

if [ $# -eq 0 ] || [ "$1" = "--help" ]; then
  echo "usage: $0 COMMAND [ARGS...]  (runs COMMAND in a private network namespace)"
  exit 0
fi

if [ "${ORBITUNE_ISOLATED:-}" = "1" ]; then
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
  set +e
  "$@"
  exit $?
' isolated "$@"
