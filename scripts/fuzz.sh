#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs one of them, or all in turn.
#
#   scripts/fuzz.sh TARGET [SECONDS]    run TARGET for SECONDS (default 600)
#   scripts/fuzz.sh all [SECONDS]       every target, SECONDS each
#   scripts/fuzz.sh --list              the targets
#   scripts/fuzz.sh --help
#
# Targets: module_receive_fuzz, seed_file_fuzz, peer_codec_fuzz,
# host_scenario_fuzz, capture_file_fuzz (sources and seed corpora in fuzz/).
#
# Each run starts from the committed seed corpus (fuzz/corpus/TARGET, never
# written to) and the inputs earlier runs kept in build/fuzz/corpus/TARGET,
# where it adds what it finds. A finding stops the run with a non-zero status;
# the input that caused it is written to build/fuzz/artifacts/ and libFuzzer
# prints how to replay it:
#   build/fuzz/fuzz/TARGET build/fuzz/artifacts/crash-...
# Extra libFuzzer options can be given in FUZZ_OPTIONS (e.g. "-jobs=2").
set -euo pipefail

targets="module_receive_fuzz seed_file_fuzz peer_codec_fuzz host_scenario_fuzz capture_file_fuzz"

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; }

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --list) printf '%s\n' $targets; exit 0 ;;
  "") usage >&2; exit 2 ;;
esac
target=$1
seconds=${2:-600}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: SECONDS must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
if [ "$target" = all ]; then
  run=$targets
elif [[ " $targets " == *" $target "* ]]; then
  run=$target
else
  echo "fuzz.sh: no target '$target'; one of: $targets, all" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -f /work/ccache.env ]; then source /work/ccache.env; fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

status=0
for t in $run; do
  work="$root/build/fuzz/corpus/$t"
  artifacts="$root/build/fuzz/artifacts"
  mkdir -p "$work" "$artifacts"
  echo "== $t for $seconds s"
  # module_receive_fuzz reads a sequence of operations: longer inputs reach
  # more of a peer's lifetime.
  max_len=4096
  [ "$t" = module_receive_fuzz ] && max_len=16384
  # shellcheck disable=SC2086
  if ! "$root/build/fuzz/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" \
       -print_final_stats=1 -artifact_prefix="$artifacts/" ${FUZZ_OPTIONS:-} \
       "$work" "$root/fuzz/corpus/$t"; then
    echo "fuzz.sh: $t found a fault (input in $artifacts)" >&2
    status=1
  fi
done
exit $status
