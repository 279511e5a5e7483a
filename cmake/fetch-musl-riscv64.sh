#!/bin/sh
# fetch-musl-riscv64.sh [DIR]: puts Debian 13's musl-dev for riscv64 into
# DIR (default: ${XDG_CACHE_HOME:-~/.cache}/phyx-musl/riscv64), where
# cmake/riscv64-linux-musl.cmake looks for it. Debian 12 has no musl for
# riscv64. The package is read through apt lists of its own under DIR's
# parent, from the archive that the machine's apt sources name (see
# debian-sources.sh), so the system's sources and lists stay as they are; apt checks it
# against trixie's signed Release file. Once fetched, builds need no network,
# and a second run does nothing. Needs apt-get, dpkg-deb and
# riscv64-linux-gnu-strip (g++-riscv64-linux-gnu).
set -eu
cache=${XDG_CACHE_HOME:-$HOME/.cache}/phyx-musl
root=${1:-$cache/riscv64}
triple=riscv64-linux-musl

if [ -f "$root/.complete" ]; then
  echo "musl for riscv64 is in $root"
  exit 0
fi
for tool in apt-get dpkg-deb riscv64-linux-gnu-strip; do
  command -v $tool >/dev/null ||
    { echo "needs $tool (g++-riscv64-linux-gnu brings the last)" >&2; exit 1; }
done

apt=$(dirname "$root")/apt-trixie
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
: >"$apt/status"
. "$(dirname "$0")/debian-sources.sh"
debian_archive
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian_url trixie main" \
  >"$apt/sources.list"
# riscv64 is the only architecture listed, so only its package lists are
# fetched; no translations either. The files are the caller's, not apt's
# unprivileged user's.
set -- -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null \
  -o Dir::State::Lists="$apt/lists" -o Dir::State::status="$apt/status" \
  -o Dir::Cache="$apt/cache" -o APT::Architecture=riscv64 -o APT::Architectures=riscv64 \
  -o Acquire::Languages=none -o APT::Sandbox::User="$(id -un)"
apt-get "$@" -qq update
(cd "$apt/debs" && rm -f ./*.deb && apt-get "$@" -qq download musl-dev)

tmp=$root.partial
rm -rf "$tmp"
mkdir -p "$tmp"
for deb in "$apt"/debs/*.deb; do dpkg-deb -x "$deb" "$tmp"; done
# Debian 12's linker (binutils 2.40) crashes on these start files' debug
# information, whose relocation types it does not know; the linker needs
# none of it.
for crt in crt1.o Scrt1.o rcrt1.o; do
  riscv64-linux-gnu-strip --strip-debug "$tmp/usr/lib/$triple/$crt"
done
[ -f "$tmp/usr/lib/$triple/musl-gcc.specs" ] || { echo "musl-dev held no musl-gcc.specs" >&2; exit 1; }
dpkg-deb -f "$apt"/debs/musl-dev_*.deb Version >"$tmp/.complete"
rm -rf "$root"
mv "$tmp" "$root"
rm -rf "$apt"
echo "musl $(cat "$root/.complete") for riscv64 is in $root"
