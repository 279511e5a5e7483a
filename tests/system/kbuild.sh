#!/usr/bin/env bash
# kbuild.sh DEB ARCH CROSS_PREFIX BASE FRAGMENT OUT JOBS
#   Builds a kernel image from Debian's kernel source package DEB (the .deb
#   of linux-source-X, which rig.py fetches), for guests of architectures
#   that Debian ships no kernel for that qemu boots (big-endian MIPS and
#   32-bit PowerPC), or that need options Debian's kernels leave out
#   (x86_64 with a DSA switch), into the directory OUT: the image qemu's
#   -kernel takes (vmlinux, stripped, or bzImage on x86) and its .config as
#   "config". Messages go to standard error.
#     ARCH          the kernel's ARCH (mips, powerpc, x86_64)
#     CROSS_PREFIX  the compiler prefix (mips-linux-gnu-), or "-" for the
#                   machine's own compiler (x86_64 here)
#     BASE          the configuration to start from: a defconfig name
#                   (malta_defconfig), tinyconfig or allnoconfig
#     FRAGMENT      a configuration fragment file merged over BASE
#     JOBS          make's job count
#   Every option the fragment sets must be in the final configuration as
#   set: merge_config only warns when Kconfig drops one (a missing
#   dependency, a typo), so the build fails instead. The source tree is
#   deleted. rig.py (build_kernel) decides when to build, under a lock, and
#   keeps the result in the cache.
# Exit 0: image built; 1: the build failed.
set -euo pipefail
[ $# -eq 7 ] || { echo "usage: $0 DEB ARCH CROSS_PREFIX BASE FRAGMENT OUT JOBS" >&2; exit 1; }
deb=$1 arch=$2 cross=$3 base=$4 fragment=$5 out=$6 jobs=$7
[ "$cross" != - ] || cross=''
say() { echo "kbuild: $*" >&2; }
fail() { say "$*"; exit 1; }
image=vmlinux
case $arch in x86|x86_64|i386) image=bzImage ;; esac
fragment=$(realpath "$fragment")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kbuild.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# The package holds the patched tree as one tarball under /usr/src.
dpkg-deb --fsys-tarfile "$deb" | tar -x -O --wildcards './usr/src/linux-source-*.tar.xz' |
  { mkdir "$tmp/src" && tar -xJ -C "$tmp/src" --strip-components=1; }
build=$tmp/src
k=(make -C "$build" -s ARCH="$arch" CROSS_COMPILE="$cross" -j"$jobs")
"${k[@]}" "$base" >/dev/null
(cd "$build" && ARCH=$arch CROSS_COMPILE=$cross scripts/kconfig/merge_config.sh -m .config "$fragment" >/dev/null)
"${k[@]}" olddefconfig >/dev/null
# Each option as the fragment sets it must be in .config; "is not set" also
# holds when Kconfig leaves the option out altogether.
lost=0
while read -r line; do
  case $line in
    CONFIG_*=*) grep -qxF "$line" "$build/.config" || { say "not taken: $line (.config: $(grep "^${line%%=*}=" "$build/.config" || echo unset))"; lost=1; } ;;
    '# CONFIG_'*' is not set') opt=${line#\# }; opt=${opt%% *}
                              ! grep -q "^$opt=" "$build/.config" || { say "not taken: $line"; lost=1; } ;;
  esac
done <"$fragment"
[ "$lost" -eq 0 ] || { say "the fragment's options above did not take"; exit 1; }
"${k[@]}" "$image" >"$tmp/make.log" 2>&1 || { tail -n 40 "$tmp/make.log" >&2; fail "the kernel build failed"; }
mkdir -p "$out"
if [ "$image" = bzImage ]; then
  [ -f "$build/arch/x86/boot/bzImage" ] || fail "the build left no bzImage"
  cp "$build/arch/x86/boot/bzImage" "$out/bzImage"
else
  [ -f "$build/vmlinux" ] || fail "the build left no vmlinux"
  "${cross}strip" -o "$out/vmlinux" "$build/vmlinux"
fi
cp "$build/.config" "$out/config"
