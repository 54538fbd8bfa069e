#!/usr/bin/env bash
# The link seen and steered from the other side, in one command: builds what
# is missing, then inside a private network namespace runs the emulated host
# with the native module and an aircraft flying a plan north of Seattle,
# watches it with orbitune-peer, sends a heading and altitude command partway
# and shows the aircraft turning and climbing. Stops by itself in about a
# minute with a short summary.
#
# With --map, the same flight on the live map instead: the emulated host and
# `orbitune-peer map --request 127.0.0.1`, for two minutes or until Ctrl-C,
# with the map's address printed. The page is served inside the private
# namespace, where an ordinary browser cannot reach it, so the demo opens one
# there: a Chromium window when there is a display, and otherwise headless
# Chromium saving a picture of the page to build/native-release/demo-map.png
# every 20 s. Everything it started is ended when it stops.
#
#   scripts/demo.sh            build (native release) and run the demo
#   scripts/demo.sh --map      build and run the live map's demo
#   scripts/demo.sh --help
#
# The build shows one line per step; its full output is kept in
# build/native-release/demo-build.log and shown if the build fails.
set -euo pipefail

usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; }
map=0
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    --map) map=1 ;;
    *) echo "demo.sh: unknown option '$arg' (scripts/demo.sh --help)" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Bold headings on a terminal; plain text in a pipe or a file.
if [ -t 1 ]; then
  bold=$(tput bold 2>/dev/null || true)
  plain=$(tput sgr0 2>/dev/null || true)
else
  bold= plain=
fi
say() { printf '\n%s== %s ==%s\n' "$bold" "$*" "$plain"; }

if [ "${ORBITUNE_DEMO_INSIDE:-}" != "1" ]; then
  say "building the module, orbitune-host and orbitune-peer (native release)"
  echo "checking the Debian packages"
  scripts/install-deps.sh
  mkdir -p build/native-release
  log=build/native-release/demo-build.log
  echo "configuring (cmake --preset native-release)"
  if ! cmake --preset native-release >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
  # One line per compile, link and finished target, from make's own lines.
  targets=(orbitune_module orbitune-host orbitune-peer)
  # The map's demo photographs the page with the map tests' headless browser.
  [ "$map" -eq 0 ] || targets+=(map_canned_flight)
  set +e
  cmake --build --preset native-release -j "$(nproc)" --target "${targets[@]}" 2>&1 \
    | tee -a "$log" \
    | sed -un \
        -e 's|^\(\[ *[0-9]*%\]\) Building CXX object .*\.dir/\(.*\)\.o$|\1 compiling \2|p' \
        -e 's|^\(\[ *[0-9]*%\]\) Linking CXX [a-z ]* \([^ ]*\)$|\1 linking \2|p' \
        -e 's|^\(\[ *[0-9]*%\]\) Built target \(.*\)$|\1 built \2|p'
  built=${PIPESTATUS[0]}
  set -e
  if [ "$built" -ne 0 ]; then
    echo "the build failed; its output:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
  # Everything below runs where loopback is the only interface.
  exec env ORBITUNE_DEMO_INSIDE=1 scripts/isolated.sh "$0" "$@"
fi

build=build/native-release
module=$build/gauge/liborbituneFS2004.so
host=$build/tools/host/orbitune-host
peer=$build/tools/peer/orbitune-peer
scenario=tools/demo/ksea_flight.json
rate=18           # gauge updates a second, as the simulator runs them
watch_seconds=45  # how long the peer watches
command_at=12     # seconds into the watch when the command goes out
updates=$(( (watch_seconds + 5) * rate ))

work=$(mktemp -d)
host_pid= map_pid= browser_pid= shot_pid=
cleanup() {
  # The browser is a process group of its own (its renderers with it).
  if [ -n "$browser_pid" ]; then kill -TERM -- "-$browser_pid" 2>/dev/null || true; fi
  for pid in $map_pid $host_pid; do
    if kill -0 "$pid" 2>/dev/null; then kill -INT "$pid" 2>/dev/null || true; fi
  done
  for pid in $shot_pid $browser_pid $map_pid $host_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$map" -eq 1 ]; then
  map_seconds=120
  picture=$build/demo-map.png
  say "starting the emulated host: N172OT at 3000 ft on its flight plan KSEA - KPAE - KBVS - KBLI"
  "$host" --module "$module" --scenario "$scenario" --rate "$rate" \
    --updates $(( (map_seconds + 5) * rate )) --workdir "$work" >"$work/host.log" 2>&1 &
  host_pid=$!

  say "orbitune-peer map --request 127.0.0.1 --listen 127.0.0.1:8080 (${map_seconds} s, or Ctrl-C)"
  "$peer" map --request 127.0.0.1 --listen 127.0.0.1:8080 --seconds "$map_seconds" \
    >"$work/map.log" 2>&1 &
  map_pid=$!
  for _ in $(seq 50); do
    grep -qs '^map at ' "$work/map.log" && break
    kill -0 "$map_pid" 2>/dev/null || break
    sleep 0.2
  done
  if ! grep -qs '^map at ' "$work/map.log"; then
    echo "orbitune-peer map did not start:" >&2
    cat "$work/map.log" >&2
    exit 1
  fi
  url=$(sed -n 's/^map at \(http:[^ ]*\).*/\1/p' "$work/map.log")
  echo "the map is at $url inside the demo's private network"
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v chromium >/dev/null; then
    echo "opening it in a Chromium window (closed when the demo ends)"
    # Root inside the namespace, where Chromium's sandbox cannot start; the
    # browser reaches nothing but loopback here.
    setsid chromium --no-sandbox --no-first-run --user-data-dir="$work/browser" \
      --app="$url" >"$work/browser.log" 2>&1 &
    browser_pid=$!
    wait "$map_pid" || true
  else
    echo "no display here: a picture of the page goes to $picture every 20 s"
    while kill -0 "$map_pid" 2>/dev/null; do
      # In the background, so that a Ctrl-C lets it finish its picture and
      # close its browser; the cleanup waits for it.
      "$build/tests/peer/map/map_canned_flight" --page "$url" --screenshot "$picture" --seconds 3 \
        >/dev/null 2>>"$work/picture.log" &
      shot_pid=$!
      if wait "$shot_pid"; then echo "$(date +%T) page photographed: $picture"; fi
      shot_pid=
      for _ in $(seq 17); do kill -0 "$map_pid" 2>/dev/null && sleep 1; done
    done
  fi
  wait "$map_pid" || true
  map_pid=
  say "summary"
  grep -E '^(Summary|the map)' "$work/map.log" | sed 's/^Summary: /received: /'
  exit 0
fi

say "starting the emulated host: N172OT at 3000 ft on its flight plan KSEA - KPAE - KBVS - KBLI"
"$host" --module "$module" --scenario "$scenario" --rate "$rate" --updates "$updates" \
  --workdir "$work" --trace "$work/trace.jsonl" >"$work/host.log" 2>&1 &
host_pid=$!

say "orbitune-peer watch --request 127.0.0.1 (a line every 3 s)"
# The peer's own closing lines go to the log only: the demo's summary below
# is the one summary.
closing='^(Summary|Last position|First position packet after)'
{ "$peer" watch --request 127.0.0.1 --plain --interval 3 --seconds "$watch_seconds" \
    | tee "$work/watch.log" | grep --line-buffered -vE "$closing" || true; } &
watch_pid=$!

sleep "$command_at"
if ! kill -0 "$host_pid" 2>/dev/null; then
  echo "the emulated host stopped early:" >&2
  cat "$work/host.log" >&2
  exit 1
fi
say "orbitune-peer send 127.0.0.1 --heading 270 --altitude 5000 --alt-hold on --hdg-hold on --nav-hold off"
# --nav-hold off: while it follows the plan the autopilot would not turn to the heading bug.
"$peer" send 127.0.0.1 --heading 270 --altitude 5000 --alt-hold on --hdg-hold on \
  --nav-hold off --confirm 5 2>&1 | tee "$work/send.log" \
  | { grep --line-buffered -v '^command round trip:' || true; }

wait "$watch_pid"
wait "$host_pid" || true
host_pid=

say "summary"
host_line=$(grep -E '^orbitune-host: [0-9]+ updates in' "$work/host.log" | sed 's/^orbitune-host: //' || true)
echo "emulated host: ${host_line:-no last line; its output:}"
[ -n "$host_line" ] || cat "$work/host.log"
grep -E '^Summary:' "$work/watch.log" | sed 's/^Summary: /received: /'
grep -E '^command round trip:' "$work/send.log" || echo "command round trip: not reported back"
first=$(grep -m1 -E '^\[' "$work/watch.log" || true)
last=$(grep -E '^Last position:' "$work/watch.log" | sed 's/^Last position: //')
echo "before the command: ${first#*] }"
echo "at the end:         $last"
