#!/usr/bin/env bash
# Runs the command lines of one page's ```sh blocks (README.md, or a page of
# docs/) as a reader would, in order, from a directory laid out as a fresh
# clone after the page's build commands: the source's files and folders, and
# build/<preset> pointing at the build under test. A page cannot
# name a file that is not there or an option that no longer exists without
# this failing. Each page is a test of its own (docs_commands.PAGE), so the
# pages run side by side, and a page starts with nothing the others set up:
# a page that runs orbitune-peer or orbitune-host puts them on its PATH itself.
#
#   tests/tools/docs_commands_test.sh SOURCE_DIR BUILD_DIR [PAGE]
#
# PAGE is the page's path inside SOURCE_DIR (README.md unless given).
#
# It opens sockets, so it runs only inside scripts/isolated.sh. There the only
# interface is loopback, so the LAN examples' documentation addresses are
# replaced: 192.0.2.10 (the simulator machine) by 127.0.0.1 and eth0 by lo,
# keeping everything else of the command as written. Lines that cannot run
# here are skipped with the reason printed:
#   cmake ...                  builds: this test runs on the build under test
#   scripts/demo.sh, test.sh   minutes long, and test.sh runs this test
#   scripts/fuzz.sh            a long run; test.sh runs each target briefly
#   scripts/isolated.sh ctest  runs every test, this one included
#   .../fleet_load             a benchmark of a minute or more; a test runs it briefly
#   scripts/package.sh         builds three presets; test.sh runs it and the
#                              release checks test what it makes
#   sudo ...                   changes the system's packages
#   ... capture.pcap ...       reads a capture the reader made of their own traffic
# A line with --updates 0, a replay with --loop, or a line whose note starts
# "# until Ctrl-C" runs until Ctrl-C: it goes to the background, serves the
# rest of its page's section (subsections included), gets its Ctrl-C (SIGINT)
# at the next heading of its level or above and must then exit 0. A
# watch gets its Ctrl-C after 5 s and must have printed at least 4 lines other
# than null: one that heard nothing prints 2. A map must serve its page and a
# position report to a reader that asks as a browser would, then gets its
# Ctrl-C and must exit 0. A send that sets a heading (not a --dry-run) must
# turn the host's aircraft: the group's reports of the next seconds show its
# heading closing on the one sent, or on it already.
set -uo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ] || [ "$1" = "--help" ]; then
  echo "usage: $0 SOURCE_DIR BUILD_DIR [PAGE]   (inside scripts/isolated.sh)"
  [ "${1:-}" = "--help" ] && exit 0
  exit 2
fi
if [ "${ORBITUNE_ISOLATED:-}" != "1" ]; then
  echo "refusing to open sockets outside the isolated test network: run through scripts/isolated.sh" >&2
  exit 1
fi
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
page=${3:-README.md}
[ -f "$source_dir/$page" ] || { echo "no page $page in $source_dir" >&2; exit 2; }
watch_seconds=5

clone=$(mktemp -d /tmp/orbitune-readme-XXXXXX)
background=()
cleanup() {
  for pid in "${background[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$clone"
}
trap cleanup EXIT
for entry in "$source_dir"/* "$source_dir"/.clang-*; do
  case "${entry##*/}" in build | dist | '.clang-*') continue ;; esac
  ln -s "$entry" "$clone/${entry##*/}"
done
mkdir "$clone/build"
for preset in native-debug native-release; do ln -s "$build_dir" "$clone/build/$preset"; done
cd "$clone"

failures=0 ran=0
fail() {
  echo "FAILED: $1" >&2
  failures=$((failures + 1))
}

# Ends the section's background commands with a Ctrl-C, as their reader
# would: the last started first, so that each one's server outlives it.
end_section() {
  local i
  for ((i = ${#background[@]} - 1; i >= 0; i--)); do
    local pid=${background[$i]}
    kill -INT "$pid" 2>/dev/null
    local status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "${background_line[$i]} ended by Ctrl-C with status $status"
  done
  background=()
  background_line=()
}

# Whether the map at 127.0.0.1:PORT answers a GET of PATH with a line
# matching PATTERN within 5 s.
map_serves() {
  timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n" "$2" "$1" >&3
    grep -q -m1 -e "$3" <&3' _ "$1" "$2" "$3"
}

# Whether the reports on the group (which take none of the module's places
# for requesters) show the heading closing on TARGET degrees: 5 degrees
# nearer in 8 s, or within a degree of it.
heading_turns_to() {
  local target=$1 headings
  headings=$(timeout 30 orbitune-peer watch --interface lo --json --seconds 8 2>/dev/null |
    jq -r 'select(.message_id == 1) | .psi')
  awk -v target="$target" '
    function off(h) { d = (h - target) % 360; if (d < 0) d += 360; return d > 180 ? 360 - d : d }
    NF { if (n++ == 0) first = off($1); last = off($1) }
    END {
      printf "heading %s degrees from %s at first, %s at last (%d reports)\n", first, target, last, n
      exit !(n >= 2 && (last <= 1 || first - last >= 5))
    }' <<<"$headings"
}

run_line() {
  local line=$1 until_ctrl_c=${2:-0}
  local cmd=${line//192.0.2.10/127.0.0.1}
  cmd=${cmd//--interface eth0/--interface lo}
  case "$cmd" in
    cmake\ *) echo "skipped (builds; the build under test stands in): $line"; return ;;
    scripts/demo.sh* | scripts/test.sh*) echo "skipped (minutes long; scripts/test.sh runs this test): $line"; return ;;
    scripts/isolated.sh\ ctest*) echo "skipped (runs every test, this one included): $line"; return ;;
    scripts/fuzz.sh*) echo "skipped (a long fuzzing run; scripts/test.sh runs every target briefly): $line"; return ;;
    scripts/package.sh*) echo "skipped (builds three presets; scripts/test.sh packages and tests the archives): $line"; return ;;
    *benchmarks/fleet_load*) echo "skipped (a benchmark, a minute or more; FleetLoad.* runs it briefly): $line"; return ;;
    sudo\ *) echo "skipped (changes the system's packages): $line"; return ;;
    *capture.pcap*) echo "skipped (reads a capture the reader made): $line"; return ;;
  esac
  echo "running: $cmd"
  ran=$((ran + 1))
  case "$until_ctrl_c:$cmd" in
    *:export\ *)
      eval "$cmd"
      ;;
    1:* | *"--updates 0"* | *"orbitune-peer replay "*"--loop"*)
      bash -c "$cmd" </dev/null >/dev/null 2>"$clone/background.err" &
      background+=($!)
      background_line+=("$line")
      sleep 1
      kill -0 "$!" 2>/dev/null || fail "$line stopped at once: $(cat "$clone/background.err")"
      ;;
    *"orbitune-peer map "*)
      bash -c "$cmd" </dev/null >"$clone/map.out" 2>&1 &
      local pid=$! port= i
      for i in $(seq 50); do
        port=$(sed -n 's|^map at http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$clone/map.out")
        [ -n "$port" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
      done
      if [ -z "$port" ]; then
        fail "$line printed no address to open: $(cat "$clone/map.out")"
      else
        map_serves "$port" / '<title>OrbiTune map</title>' || fail "$line: no map page at port $port"
        map_serves "$port" /events '^event: position' || fail "$line: no position report served"
      fi
      kill -INT "$pid" 2>/dev/null
      local status=0
      wait "$pid" || status=$?
      [ "$status" -eq 0 ] || fail "$line ended by Ctrl-C with status $status: $(cat "$clone/map.out")"
      ;;
    *" watch "*)
      local out status=0
      # The Ctrl-C goes to orbitune-peer alone, as a terminal's would reach
      # the pipeline's first command before the rest saw the end of its
      # output: a jq after it still prints what it had. Standard output only:
      # what a pipe after the command would be handed. It is one SIGINT and
      # nothing else: timeout(1) follows its signal with a SIGCONT, which
      # cancels the stop a sanitizer's leak check at exit waits for, so a
      # watch that ends quickly enough would never end.
      local peer_after
      peer_after="orbitune-peer() { \"\$(type -P orbitune-peer)\" \"\$@\" & local p=\$!; sleep $watch_seconds; kill -INT \$p; wait \$p; }"
      out=$(timeout -s KILL 60 bash -c "$peer_after; $cmd" </dev/null 2>"$clone/watch.err") || status=$?
      [ "$status" -eq 0 ] || fail "$line: status $status: $(cat "$clone/watch.err")"
      # A watch that hears nothing prints its first and last lines only; one
      # that hears the host prints at least a line a second.
      local lines
      lines=$(grep -cvx -e 'null' -e '' <<<"$out")
      [ "$lines" -ge 4 ] ||
        fail "$line printed $lines lines other than null in ${watch_seconds} s: $out $(cat "$clone/watch.err")"
      ;;
    *)
      local out status=0
      out=$(timeout 120 bash -c "$cmd" </dev/null 2>&1) || status=$?
      [ "$status" -eq 0 ] || fail "$line: status $status: $(tail -n 5 <<<"$out")"
      if [[ "$cmd" =~ ^orbitune-peer\ send\ .*--heading\ ([0-9.]+) && "$cmd" != *--dry-run* ]]; then
        local turning
        turning=$(heading_turns_to "${BASH_REMATCH[1]}") ||
          fail "$line did not turn the aircraft: $turning"
        echo "  $turning"
      fi
      ;;
  esac
}

background_line=()
in_block=0 pending=
while IFS= read -r raw; do
  if [ "$in_block" -eq 0 ]; then
    [ "$raw" = '```sh' ] && in_block=1
    # A host started in a section serves the commands of the section's later
    # blocks (the peers' "other machine"), up to the next heading of a
    # section, past its subsections'.
    [[ "$raw" =~ ^#{1,2}[[:space:]] ]] && end_section
    continue
  fi
  if [ "$raw" = '```' ]; then
    in_block=0
    continue
  fi
  # A trailing backslash continues the command on the next line.
  if [[ "$raw" == *\\ ]]; then
    pending+="${raw%\\} "
    continue
  fi
  line="$pending$raw"
  pending=
  # Comments after the command are the reader's notes, not the command's words;
  # a note that starts "until Ctrl-C" says the command runs until stopped.
  until_ctrl_c=0
  [[ "$line" =~ [[:space:]]#[[:space:]]+until\ Ctrl-C ]] && until_ctrl_c=1
  line=$(sed -E 's/[[:space:]]+#[[:space:]].*$//; s/^[[:space:]]+//; s/[[:space:]]+$//' <<<"$line")
  [ -n "$line" ] && run_line "$line" "$until_ctrl_c"
done <"$source_dir/$page"
end_section

echo "$ran command lines of $page run, $failures failed"
[ "$ran" -gt 0 ] || fail "no command line found in $page's sh blocks"
[ "$failures" -eq 0 ]
