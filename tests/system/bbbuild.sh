#!/usr/bin/env bash
# bbbuild.sh CACHE SERIES CROSS_PREFIX
#   Builds a static busybox from Debian's busybox source package with
#   Debian's own configuration for busybox-static, for the guests of an
#   architecture that Debian ships no busybox-static for (mips, powerpc),
#   and prints the binary's path on standard output; messages go to
#   standard error.
#     CACHE         the guests' cache (run-guest.sh's); the binary is kept under
#                   CACHE/bbbuild
#     SERIES        the kernel series (see "series") whose suites the source
#                   comes from
#     CROSS_PREFIX  the compiler prefix (mips-linux-gnu-), whose C library
#                   busybox is linked against statically
#   The source is read through deb-src lists of its own under
#   CACHE/apt/SERIES-src, looked up at most once a day as debian-cache.sh does
#   for the binary packages: the system's apt sources are neither used nor
#   changed. The binary is built once for each source version and compiler,
#   under a lock; a later run builds nothing and needs no network. The
#   source and the build tree are deleted, and so is the binary of an older
#   source version.
#   PHYX_BUILD_JOBS: make's job count (default: the CPUs this process may
#   use, at most 6, as the machine is shared).
# Exit 0: binary built or found; 1: the build failed; 77: a tool or the
# source is missing (under CI=true, 1: CI installs everything).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 CACHE SERIES CROSS_PREFIX" >&2; exit 1; }
cache=$1 series=$2 cross=$3
here=$(cd "$(dirname "$0")" && pwd)
say() { echo "bbbuild: $*" >&2; }
fail() { say "$*"; exit 1; }
# skip comes from the cache script.
# shellcheck source=debian-cache.sh
. "$here/debian-cache.sh"

for t in "${cross}gcc" "${cross}strip" make apt-get apt-cache dpkg-source flock sha256sum timeout; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
apt_for "$series" deb-src
# The newest busybox source of the series' suites.
source_version() {
  timeout 60 apt-cache "${apt_o[@]}" showsrc busybox | sed -n 's/^Version: //p' | sort -V | tail -n 1
}
version=$(lookup "$series-src" busybox-source source_version) ||
  skip "apt knows no busybox source on $series, and the cache has none"
ccver=$("${cross}gcc" -dumpfullversion)
key=$( { echo "recipe 2"; echo "$version $cross $ccver"; } | sha256sum | cut -c1-16)
top=$cache/bbbuild
mkdir -p "$top"
out=$top/busybox-${version//:/%3a}-${cross%-}-$key
build_once "$out/busybox" "$top/.lock-${cross%-}"

build=$(mktemp -d "${TMPDIR:-/tmp}/bbbuild.XXXXXX")
trap 'rm -rf "$build"' EXIT
say "building busybox $version for ${cross%-} with $jobs jobs"
start=$(date +%s)
(cd "$build" && timeout 900 apt-get "${apt_o[@]}" -q source --download-only "busybox=$version" >/dev/null 2>&1) ||
  skip "cannot download the busybox $version source"
# Apt checked the files against the signed lists; the .dsc's own signature
# would need debian-keyring, which is not needed here.
dpkg-source -x "$build"/busybox_*.dsc "$build/src" >/dev/null 2>&1 || fail "cannot unpack the busybox $version source"
src=$build/src
# As debian/rules makes the static flavour's configuration: the Linux
# overrides, then the flavour's file, settled by oldconfig.
cat "$src/debian/config/os/linux" "$src/debian/config/pkg/static" >"$src/.config"
# tc is left out: no guest runs it (guest-init.sh), and busybox 1.35's
# (Debian 12's) needs the CBQ queueing discipline's definitions
# (TCF_CBQ_LSS_BOUNDED, struct tc_cbq_lssopt in linux/pkt_sched.h), which
# the kernel's headers lost with CBQ: Debian 12's cross compilers' headers
# (6.1) have them, Debian 13's (6.12) not.
sed -i 's/^CONFIG_TC=y$/# CONFIG_TC is not set/' "$src/.config"
# yes ends on SIGPIPE once oldconfig stops reading.
{ yes "" || true; } | make -C "$src" -s oldconfig >/dev/null
grep -qx 'CONFIG_STATIC=y' "$src/.config" || { say "the configuration is not static"; exit 1; }
! grep -q '^CONFIG_TC=' "$src/.config" || { say "the configuration still has tc"; exit 1; }
# The compiler's warnings about busybox's code are not this build's news:
# they are shown only if the build fails.
make -C "$src" -s -j"$jobs" CROSS_COMPILE="$cross" SKIP_STRIP=y busybox >"$build/make.log" 2>&1 ||
  { tail -n 40 "$build/make.log" >&2; fail "the busybox build failed"; }
mkdir -p "$out.tmp"
"${cross}strip" -o "$out.tmp/busybox" "$src/busybox"
rm -rf "$out" && mv "$out.tmp" "$out"
# For each compiler, the binaries of an older source version go; one of
# another recipe or compiler version stays, for a tree or host beside this
# one that shares the cache.
for d in "$top"/busybox-*-"${cross%-}"-*/; do
  d=${d%/}
  case $d in "$top/busybox-${version//:/%3a}-${cross%-}-"*) ;; *) rm -rf "$d" ;; esac
done
say "built in $(( $(date +%s) - start )) s: $out/busybox"
echo "$out/busybox"
