#!/usr/bin/env bash
# Builds the release a pilot downloads:
#
#   dist/orbitune-VERSION-windows.zip     the gauge, orbitune-peer.exe (64-bit),
#                                         README-Windows.txt, a sample
#                                         orbitune.ini, firewall.bat, the
#                                         Wireshark dissector, the protocol
#                                         reference, LICENSE,
#                                         THIRD-PARTY-NOTICES and SHA256SUMS
#   dist/orbitune-peer_VERSION_amd64.deb  orbitune-peer for Debian, with its
#                                         manual page, the dissector, docs
#                                         and examples
#
#   scripts/package.sh              build what the archives hold (the
#                                   native-release, windows and windows64
#                                   presets), then package it
#   scripts/package.sh --no-build   package what build/ already holds
#   scripts/package.sh --out DIR    write the archives into DIR (default dist/)
#   scripts/package.sh --help
#
# VERSION is the one the programs were built with: a tag vX.Y.Z on the
# commit, else the project's version in CMakeLists.txt. Every file in both
# archives carries the commit's time and they are listed in a fixed order, so
# the same commit packaged twice gives byte-identical archives.
set -euo pipefail

usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; }
build=1
out=
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --no-build) build=0 ;;
    --out)
      [ $# -ge 2 ] || { echo "package.sh: --out needs a folder" >&2; exit 2; }
      out=$2; shift ;;
    *) echo "package.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$(mkdir -p "${out:-dist}" && cd "${out:-dist}" && pwd)

native=build/native-release
gauge=build/windows/gauge/orbituneFS2004.gau
peer_exe=build/windows64/tools/peer/orbitune-peer.exe
peer=$native/tools/peer/orbitune-peer

if [ "$build" = 1 ]; then
  scripts/install-deps.sh
  if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR="$root"
  fi
  for step in "native-release orbitune-peer" "windows orbitune_module" "windows64 orbitune-peer"; do
    read -r preset target <<<"$step"
    echo "building $target ($preset)"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" --target "$target" >/dev/null
  done
fi

for f in "$peer" "$gauge" "$peer_exe"; do
  [ -f "$f" ] || { echo "package.sh: $f is missing: build it, or leave out --no-build" >&2; exit 1; }
done

# The version each build wrote into its programs; three builds of different
# commits must not end up in one release.
version_of() { sed -n 's/^#define ORBITUNE_VERSION_LINE "\(.*\)"$/\1/p' "$1/generated/orbitune_version.h"; }
line=$(version_of "$native")
for b in build/windows build/windows64; do
  if [ "$(version_of "$b")" != "$line" ]; then
    echo "package.sh: $b was built as '$(version_of "$b")', $native as '$line': rebuild them (leave out --no-build)" >&2
    exit 1
  fi
done
version=${line%% *}
build_text=$(sed -n 's/^#define ORBITUNE_BUILD_TEXT "\(.*\)"$/\1/p' "$native/generated/orbitune_version.h")

# Every file's time in the archives: that of the commit the programs were
# built from (not of whatever is checked out now), or the project file's
# outside a checkout.
commit=$(sed -n 's/^#define ORBITUNE_COMMIT "\([0-9a-f]*\).*"$/\1/p' "$native/generated/orbitune_version.h")
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$( { [ -n "$commit" ] && git -C "$root" log -1 --format=%ct "$commit" 2>/dev/null; } ||
                       stat -c %Y CMakeLists.txt)
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C.UTF-8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text for Windows: CR LF line ends, so that Notepad of any age shows lines.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }

# --- the Windows zip -------------------------------------------------------
name=orbitune-$version-windows
w=$work/$name
mkdir -p "$w"
cp "$gauge" "$w/"
# The symbols are half the program's size and no use to a pilot. strip
# stamps the file with SOURCE_DATE_EPOCH, so the copy stays reproducible.
x86_64-w64-mingw32-strip --strip-all -o "$w/orbitune-peer.exe" "$peer_exe"
sed -e "s/@VERSION@/$version/g" -e "s/@BUILD@/${build_text:+($build_text)}/" \
  packaging/windows/README-Windows.txt >"$work/readme.txt"
crlf "$work/readme.txt" "$w/README-Windows.txt"
crlf packaging/windows/orbitune.ini "$w/orbitune.ini"
crlf packaging/windows/firewall.bat "$w/firewall.bat"
crlf tools/wireshark/orbitune.lua "$w/orbitune.lua"
crlf docs/protocol.md "$w/protocol.md"
crlf LICENSE "$w/LICENSE"
crlf THIRD-PARTY-NOTICES "$w/THIRD-PARTY-NOTICES"
(cd "$w" && LC_ALL=C sha256sum -- * >"$work/sums")
crlf "$work/sums" "$w/SHA256SUMS"
zip_file=$out/$name.zip
/usr/bin/python3 scripts/package_zip.py "$zip_file" "$work" "$name"
echo "wrote $zip_file ($(stat -c %s "$zip_file") bytes)"

# --- the Debian package ----------------------------------------------------
d=$work/deb
doc=$d/usr/share/doc/orbitune-peer
mkdir -p "$d/DEBIAN" "$d/usr/bin" "$doc" "$d/usr/share/man/man1" \
  "$d/usr/lib/x86_64-linux-gnu/wireshark/plugins"
install -m 0755 "$peer" "$d/usr/bin/orbitune-peer"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$d/usr/bin/orbitune-peer"
install -m 0644 tools/wireshark/orbitune.lua "$d/usr/lib/x86_64-linux-gnu/wireshark/plugins/"

# The manual page: the program's own help, each subcommand's help as a
# section of its own.
subcommands=$("$peer" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
{
  for s in $subcommands; do
    upper=$(printf '%s' "$s" | tr '[:lower:]' '[:upper:]')
    printf '[SUBCOMMAND %s]\n' "$upper"
    "$peer" "$s" --help | /usr/bin/python3 scripts/help_to_man.py
    printf '\n'
  done
  printf '[SEE ALSO]\nThe protocol reference, the JSON shapes and examples (a demo capture, a Python listener) are in /usr/share/doc/orbitune-peer.\nThe Wireshark dissector is installed for every user of Wireshark.\n'
} >"$work/subcommands.h2m"
help2man --no-info --section=1 --name="companion tool for the OrbiTune flight simulator data link" \
  --include="$work/subcommands.h2m" --output="$work/orbitune-peer.1" "$peer"
gzip -9n <"$work/orbitune-peer.1" >"$d/usr/share/man/man1/orbitune-peer.1.gz"

for f in docs/protocol.md docs/peer-json.md THIRD-PARTY-NOTICES; do
  gzip -9n <"$f" >"$doc/$(basename "$f").gz"
done
# The package's own README: the repository's speaks of a checkout.
gzip -9n <packaging/deb/README.md >"$doc/README.md.gz"
mkdir -p "$doc/examples"
install -m 0644 docs/captures/ksea-demo.pcap docs/examples/orbitune_listen.py "$doc/examples/"
date_rfc=$(date -u -R -d "@$SOURCE_DATE_EPOCH")
sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$date_rfc/" packaging/deb/changelog |
  gzip -9n >"$doc/changelog.gz"
{
  cat packaging/deb/copyright
  printf '\nLicense: Expat\n'
  sed -n '5,$p' LICENSE | sed -e 's/^$/./' -e 's/^/ /'
} >"$doc/copyright"

# Dependencies by Debian's library package names, as dpkg-shlibdeps finds
# them for the program's shared libraries.
mkdir -p "$work/shlibs/debian"
printf 'Source: orbitune-peer\n\nPackage: orbitune-peer\nArchitecture: amd64\n' >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$d/usr/bin/orbitune-peer" 2>/dev/null |
            sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

find "$d" -type d -exec chmod 0755 {} +
find "$d/usr" -type f ! -path '*/usr/bin/*' -exec chmod 0644 {} +
installed_size=$(du -sk --apparent-size "$d/usr" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@DEPENDS@/$depends/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  packaging/deb/control.in >"$d/DEBIAN/control"
(cd "$d" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
chmod 0644 "$d/DEBIAN/control" "$d/DEBIAN/md5sums"
find "$d" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
deb_file=$out/orbitune-peer_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$d" "$deb_file" >/dev/null
echo "wrote $deb_file ($(stat -c %s "$deb_file") bytes)"
