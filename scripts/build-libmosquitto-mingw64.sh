#!/usr/bin/env bash
# Builds libmosquitto, the MQTT client library, as a static library for
# 64-bit Windows (mingw-w64), from Debian's own source of the release the
# Linux build links: mosquitto 2.0.11 as Debian bookworm ships it, with
# Debian's patches that touch the library. Prints the folder that holds
# include/ and lib/libmosquitto_static.a as its last line.
#
# The Windows preset runs it while CMake configures (tools/peer/CMakeLists.txt),
# rather than as an ExternalProject: the source is two archives (upstream's
# and Debian's patches), and the result belongs in a cache shared by every
# build folder and clone of the machine, keyed by what went into it (the
# archives' hashes, this script, the compiler), so a warm machine builds it
# once and a fresh clone in CI builds it from nothing in about a minute.
#
# Without TLS: Debian has no OpenSSL built for mingw-w64, and libmosquitto's
# TLS is OpenSSL's. orbitune-peer.exe refuses mqtts:// and --mqtt-ca for it.
# With threading: libmosquitto's network thread on winpthreads, which the
# program links statically.
set -euo pipefail

if [ "${1:-}" = "--help" ]; then
  cat <<EOF
usage: $0
  downloads mosquitto 2.0.11 (Debian's 2.0.11-1.2+deb12u2) into
  \${XDG_CACHE_HOME:-~/.cache}/orbitune/downloads, checks its SHA-256, builds a
  static libmosquitto for x86_64-w64-mingw32 (no TLS) into
  \${XDG_CACHE_HOME:-~/.cache}/orbitune/libmosquitto-mingw64/KEY unless it is
  there already, and prints that folder
EOF
  exit 0
fi

pool=http://deb.debian.org/debian/pool/main/m/mosquitto
orig=mosquitto_2.0.11.orig.tar.gz
orig_sha256=7b36a7198bce85cf31b132f5c6ee36dcf5dadf86fb768501eb1e11ce95d4f78a
debian=mosquitto_2.0.11-1.2+deb12u2.debian.tar.xz
debian_sha256=e7a5c96b064b266ec7708591f110f8cce69430d0725b08a508ec8d515983767d
cc=x86_64-w64-mingw32-gcc-posix
# Only for CMake's probe: the project declares C++ though the library is C.
cxx=x86_64-w64-mingw32-g++-posix

say() { echo "libmosquitto for mingw-w64: $*" >&2; }
command -v "$cc" >/dev/null || {
  say "$cc not found: install gcc-mingw-w64-x86-64-posix (scripts/install-deps.sh)"
  exit 1
}

cache=${XDG_CACHE_HOME:-$HOME/.cache}/orbitune
downloads=$cache/downloads
mkdir -p "$downloads" "$cache/libmosquitto-mingw64"

key=$( {
  echo "$orig_sha256 $debian_sha256"
  sha256sum <"$0"
  "$cc" --version | head -n 1
} | sha256sum | cut -c1-16)
prefix=$cache/libmosquitto-mingw64/$key

# One build at a time per machine: presets configured side by side wait for
# the first and then take its result.
exec 9>"$cache/libmosquitto-mingw64/lock"
flock 9

if [ ! -f "$prefix/done" ]; then
  fetch() {  # NAME SHA256
    local file=$downloads/$1
    if [ ! -f "$file" ] || ! echo "$2  $file" | sha256sum --check --status; then
      say "downloading $1"
      curl --fail --silent --show-error --location --retry 3 -o "$file.part" "$pool/$1"
      mv "$file.part" "$file"
    fi
    echo "$2  $file" | sha256sum --check --status || {
      say "$1 does not have the SHA-256 pinned here; refusing it"
      rm -f "$file"
      exit 1
    }
  }
  fetch "$orig" "$orig_sha256"
  fetch "$debian" "$debian_sha256"

  started=$SECONDS
  work=$(mktemp -d "$cache/libmosquitto-mingw64/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/src"
  tar -xzf "$downloads/$orig" -C "$work/src" --strip-components=1
  tar -xJf "$downloads/$debian" -C "$work/src"
  # The patches of Debian's series that change the library (lib/ or
  # include/), in the series' order; the others are the broker's and the
  # tests'. Some of these also touch the broker's files, which are patched
  # as Debian patches them and not built.
  while read -r patch; do
    case $patch in '' | '#'*) continue ;; esac
    if grep -qE '^\+\+\+ [^/]+/(lib|include)/' "$work/src/debian/patches/$patch"; then
      patch -d "$work/src" -p1 --forward --batch --quiet <"$work/src/debian/patches/$patch"
    fi
  done <"$work/src/debian/patches/series"

  cmake -S "$work/src" -B "$work/build" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_FIND_ROOT_PATH=/usr/x86_64-w64-mingw32 -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DWITH_STATIC_LIBRARIES=ON -DWITH_THREADING=ON -DWITH_TLS=OFF -DWITH_TLS_PSK=OFF \
    -DWITH_EC=OFF -DWITH_SRV=OFF -DWITH_CJSON=OFF -DWITH_LIB_CPP=OFF -DWITH_BROKER=OFF \
    -DWITH_CLIENTS=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; exit 1; }
  # The static library alone: the shared one that lib/ always declares is
  # not wanted.
  cmake --build "$work/build" --target libmosquitto_static -j2 >>"$work/log" 2>&1 ||
    { cat "$work/log" >&2; exit 1; }

  mkdir -p "$work/out/include" "$work/out/lib"
  cp "$work/src/include/mosquitto.h" "$work/src/include/mqtt_protocol.h" "$work/out/include/"
  cp "$work/build/lib/libmosquitto_static.a" "$work/out/lib/"
  cp "$work/src/LICENSE.txt" "$work/src/epl-v20" "$work/src/edl-v10" "$work/out/"
  touch "$work/out/done"
  rm -rf "$prefix"
  mv "$work/out" "$prefix"
  say "built in $((SECONDS - started)) s into $prefix"
fi
echo "$prefix"
