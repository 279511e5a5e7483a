#!/usr/bin/env bash
# kbuild.sh CACHE SERIES PACKAGE VERSION ARCH CROSS_PREFIX BASE FRAGMENT
#   Builds a kernel image from Debian's kernel source package, for guests
#   of architectures that Debian ships no kernel for that qemu boots
#   (big-endian MIPS and 32-bit PowerPC), or that need options Debian's
#   kernels leave out (x86_64 with a DSA switch), and prints the image's
#   path on standard output; messages go to standard error. The image is
#   what qemu's -kernel takes: vmlinux, or bzImage on x86.
#     CACHE         the guests' cache (run-guest.sh's); the image is kept under
#                   CACHE/kbuild
#     SERIES        the kernel series (see "series") whose suites the
#                   package is downloaded from, through the private apt
#                   lists of debian-cache.sh
#     PACKAGE       the source package (linux-source-6.1), or a path to its
#                   .deb, which is then used as it is (SERIES and VERSION may
#                   be "-")
#     VERSION       the package's version (the runner's look-up)
#     ARCH          the kernel's ARCH (mips, powerpc, x86_64)
#     CROSS_PREFIX  the compiler prefix (mips-linux-gnu-), or "-" for the
#                   machine's own compiler (x86_64 here)
#     BASE          the configuration to start from: a defconfig name
#                   (malta_defconfig), tinyconfig or allnoconfig
#     FRAGMENT      a configuration fragment file merged over BASE
#   The image is built once for each source version, ARCH, compiler, BASE
#   and fragment content, under a lock so that two guests never build the
#   same one at once; a later run with the same inputs builds nothing and
#   downloads nothing. Every option the fragment sets must be in the final
#   configuration as set: merge_config only warns when Kconfig drops one (a
#   missing dependency, a typo), so the build fails instead. The package
#   and the build tree are deleted; the cache keeps vmlinux (stripped) and
#   its .config (bzImage is compressed as it is), one image for each series
#   and fragment file (a new one replaces it; two series that share a
#   fragment keep one each).
#   PHYX_BUILD_JOBS: make's job count (default: the CPUs this process may
#   use, at most 6, as the machine is shared).
# Exit 0: image built or found; 1: the build failed; 77: a tool or the
# package is missing (under CI=true, 1: CI installs everything).
set -euo pipefail
[ $# -eq 8 ] || { echo "usage: $0 CACHE SERIES PACKAGE VERSION ARCH CROSS_PREFIX BASE FRAGMENT" >&2; exit 1; }
cache=$1 series=$2 package=$3 version=$4 arch=$5 cross=$6 base=$7 fragment=$8
[ "$cross" != - ] || cross=''
here=$(cd "$(dirname "$0")" && pwd)
say() { echo "kbuild: $*" >&2; }
fail() { say "$*"; exit 1; }
# skip comes from the cache script.
# shellcheck source=debian-cache.sh
. "$here/debian-cache.sh"

for t in "${cross}gcc" "${cross}strip" gcc make bc bison flex flock dpkg-deb tar xz sha256sum; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
image=vmlinux
case $arch in x86|x86_64|i386) image=bzImage ;; esac
[ -f "$fragment" ] || fail "no fragment $fragment"
fragment=$(realpath "$fragment")
deb=''
if [ -f "$package" ]; then
  deb=$(realpath "$package")
  version=$(dpkg-deb -f "$deb" Version)
fi
ccver=$("${cross}gcc" -dumpfullversion)
# The key: everything the image depends on, this recipe's revision included.
key=$( { echo "recipe 1"; echo "$version $arch $cross $ccver $base"; cat "$fragment"; } | sha256sum | cut -c1-16)
top=$cache/kbuild
mkdir -p "$top"
name=$(basename "$fragment" .config)
out=$top/$name-${version//:/%3a}-$key
build_once "$out/$image" "$top/.lock-$name"
# x86's build runs objtool over every object, and objtool is built against
# libelf.
[ "$image" != bzImage ] || [ -f /usr/include/gelf.h ] ||
  skip "libelf's headers are not installed (libelf-dev), which objtool needs"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kbuild.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if [ -z "$deb" ]; then
  apt_for "$series"
  apt_update "$series"
  deb=$(download "$package" "$version" "$tmp/deb") || skip "cannot download $package $version on $series"
fi
say "building $arch kernel $version ($base + $(basename "$fragment")) with $jobs jobs"
start=$(date +%s)
# The package holds the patched tree as one tarball under /usr/src.
dpkg-deb --fsys-tarfile "$deb" | tar -x -O --wildcards './usr/src/linux-source-*.tar.xz' |
  { mkdir "$tmp/src" && tar -xJ -C "$tmp/src" --strip-components=1; }
# The source is all that is needed of the package now.
rm -rf "$tmp/deb"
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
mkdir -p "$out.tmp"
if [ "$image" = bzImage ]; then
  [ -f "$build/arch/x86/boot/bzImage" ] || fail "the build left no bzImage"
  cp "$build/arch/x86/boot/bzImage" "$out.tmp/bzImage"
else
  [ -f "$build/vmlinux" ] || fail "the build left no vmlinux"
  "${cross}strip" -o "$out.tmp/vmlinux" "$build/vmlinux"
fi
cp "$build/.config" "$out.tmp/config"
echo "$series $name" >"$out.tmp/fragment"
rm -rf "$out" && mv "$out.tmp" "$out"
# One image for each series and fragment file: those of its older versions
# or of an older package go, and the other series' stay.
for d in "$top"/*/; do
  d=${d%/}
  [ "$d" = "$out" ] || [ "$(cat "$d/fragment" 2>/dev/null)" != "$series $name" ] || rm -rf "$d"
done
say "built in $(( $(date +%s) - start )) s: $out/$image"
echo "$out/$image"
