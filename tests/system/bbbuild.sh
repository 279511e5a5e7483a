#!/usr/bin/env bash
# bbbuild.sh DSC CROSS_PREFIX OUT JOBS
#   Builds a static busybox from Debian's busybox source package (DSC, its
#   .dsc beside the files it names, which rig.py downloads) with Debian's
#   own configuration for busybox-static, for the guests of an architecture
#   that Debian ships no busybox-static for (mips, powerpc), into OUT/busybox.
#   Messages go to standard error.
#     CROSS_PREFIX  the compiler prefix (mips-linux-gnu-), whose C library
#                   busybox is linked against statically
#     JOBS          make's job count
#   The source and the build tree are deleted. rig.py (build_busybox)
#   decides when to build, under a lock, and keeps the result in the cache.
# Exit 0: binary built; 1: the build failed.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 DSC CROSS_PREFIX OUT JOBS" >&2; exit 1; }
dsc=$1 cross=$2 out=$3 jobs=$4
say() { echo "bbbuild: $*" >&2; }
fail() { say "$*"; exit 1; }
build=$(mktemp -d "${TMPDIR:-/tmp}/bbbuild.XXXXXX")
trap 'rm -rf "$build"' EXIT
# Apt checked the files against the signed lists; the .dsc's own signature
# would need debian-keyring, which is not needed here.
dpkg-source -x "$dsc" "$build/src" >/dev/null 2>&1 || fail "cannot unpack $dsc"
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
mkdir -p "$out"
"${cross}strip" -o "$out/busybox" "$src/busybox"
