#!/bin/sh
# fetch-musl.sh ARCH SUITE [DIR]: puts Debian's musl-dev for the Debian
# architecture ARCH, from the release SUITE, into DIR (default:
# ${XDG_CACHE_HOME:-~/.cache}/phyx-musl/ARCH), where the musl toolchain
# files look for it when musl-dev:ARCH is not installed. It is for a target
# the host's own release builds no musl for (./test.sh names them): Debian
# 12 has none for riscv64, Debian 13 none for mipsel and mips64el, whose
# compilers both releases ship. The package is read through apt lists of
# its own under DIR's parent, from the archive that the machine's apt
# sources name (see debian-sources.sh), so the system's sources and lists
# stay as they are; apt checks it against SUITE's signed Release file. Once
# fetched, builds need no network, and a second run does nothing. Needs
# apt-get, dpkg-deb, dpkg-architecture (dpkg-dev) and ARCH's strip
# (binutils-TRIPLET, which g++-TRIPLET brings).
set -eu
[ $# -ge 2 ] || { echo "usage: $0 ARCH SUITE [DIR]" >&2; exit 1; }
arch=$1 suite=$2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/phyx-musl
root=${3:-$cache/$arch}

if [ -f "$root/.complete" ]; then
  echo "musl for $arch is in $root"
  exit 0
fi
for tool in apt-get dpkg-deb dpkg-architecture; do
  command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
gnu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null) ||
  { echo "dpkg knows no architecture $arch" >&2; exit 1; }
command -v "$gnu-strip" >/dev/null ||
  { echo "needs $gnu-strip (g++-$gnu brings it)" >&2; exit 1; }

apt=$(dirname "$root")/apt-$arch-$suite
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
: >"$apt/status"
. "$(dirname "$0")/debian-sources.sh"
debian_archive
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian_url $suite main" \
  >"$apt/sources.list"
# ARCH is the only architecture listed, so only its package lists are
# fetched; no translations either. The files are the caller's, not apt's
# unprivileged user's.
set -- -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null \
  -o Dir::State::Lists="$apt/lists" -o Dir::State::status="$apt/status" \
  -o Dir::Cache="$apt/cache" -o APT::Architecture="$arch" -o APT::Architectures="$arch" \
  -o Acquire::Languages=none -o APT::Sandbox::User="$(id -un)"
apt-get "$@" -qq update
(cd "$apt/debs" && rm -f ./*.deb && apt-get "$@" -qq download musl-dev)

tmp=$root.partial
rm -rf "$tmp"
mkdir -p "$tmp"
for deb in "$apt"/debs/*.deb; do dpkg-deb -x "$deb" "$tmp"; done
settings=$(ls "$tmp"/usr/lib/*-linux-musl*/musl-gcc.specs 2>/dev/null | head -n 1)
[ -n "$settings" ] || { echo "musl-dev held no musl-gcc.specs" >&2; exit 1; }
lib=$(dirname "$settings")
# A linker older than SUITE's may not read the start files' debug
# information: Debian 12's (binutils 2.40) crashes on Debian 13's riscv64
# ones, whose relocation types it does not know. The linker needs none of
# it.
for crt in crt1.o Scrt1.o rcrt1.o; do
  [ -f "$lib/$crt" ] || continue
  "$gnu-strip" --strip-debug "$lib/$crt"
done
dpkg-deb -f "$apt"/debs/musl-dev_*.deb Version >"$tmp/.complete"
rm -rf "$root"
mv "$tmp" "$root"
rm -rf "$apt"
echo "musl $(cat "$root/.complete") for $arch, from $suite, is in $root"
