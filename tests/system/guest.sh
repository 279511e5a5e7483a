#!/usr/bin/env bash
# guest.sh ARCH PHYX CASES
#   Boots a real Debian kernel for ARCH (x86_64 or armhf) under qemu, with an
#   emulated NIC whose driver answers the MII requests, runs the PHYX binary
#   inside the guest for every case of the CASES file and compares each
#   output byte for byte. Exit 0: all cases matched; 1: a case failed or the
#   guest did not finish; 77: qemu, a tool or a package is missing (skipped;
#   under CI=true that fails instead, since CI installs them all).
#
# CASES holds one case a line: NAME|OPERANDS|EXPECTED, OPERANDS split on
# spaces, EXPECTED the output with \n escapes (printf %b).
#
# Kernel, modules and busybox come from Debian's archive with apt-get
# download, the kernel version from the metapackage at run time, and are
# unpacked with dpkg-deb (no install scripts run) into a cache outside the
# source tree (PHYX_SYSTEM_CACHE, by default ~/.cache/phyx-system), so a
# second run downloads nothing. PHYX_SYSTEM_LOG names a file to keep the
# guest's console in. The guest's network is user networking with
# restrict=on and no address: it reaches nothing.
set -euo pipefail
arch=$1 tool=$2 cases=$3

# To standard error: skip also runs inside $(fetch ...), whose exit status
# set -e then passes on.
skip() {
  echo "skipped: $*" >&2
  if [ "${CI:-}" = true ]; then echo "CI installs everything this test needs: failing" >&2; exit 1; fi
  exit 77
}

case $arch in
  x86_64)
    deb_arch=amd64 meta=linux-image-amd64 flavour=amd64 unsigned=-unsigned
    qemu=qemu-system-x86_64 kargs="console=ttyS0 edd=off" triplet=x86_64-linux-gnu
    libdir=/lib/x86_64-linux-gnu
    modules=(drivers/net/ethernet/intel/e1000/e1000)
    # KVM was seen to hang on these machines; software emulation always works.
    # No option ROM: the kernel is booted directly, and ipxe-qemu may be absent.
    machine=(-M pc -accel tcg -device e1000,netdev=n0,romfile= -netdev user,id=n0,restrict=on)
    ;;
  armhf)
    deb_arch=armhf meta=linux-image-armmp flavour=armmp unsigned=
    qemu=qemu-system-arm kargs=console=ttyAMA0 triplet=arm-linux-gnueabihf
    libdir=/usr/arm-linux-gnueabihf/lib
    # The SMSC PHY driver must be there before the MAC driver probes its bus.
    modules=(drivers/net/phy/libphy drivers/net/phy/smsc drivers/net/ethernet/smsc/smsc911x)
    machine=(-M vexpress-a9 -nic user,model=lan9118,restrict=on)
    ;;
  *) echo "unknown architecture $arch"; exit 2 ;;
esac

for t in "$qemu" apt-get apt-cache dpkg-deb cpio gzip readelf od; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -x "$tool" ] || skip "no $arch build of phyx at $tool"

cache=${PHYX_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/phyx-system}/$arch
mkdir -p "$cache"

# The kernel's ABI name (such as 6.1.0-59), as the metapackage's candidate
# names it today.
abi=$(apt-cache show --no-all-versions "$meta:$deb_arch" 2>/dev/null |
      sed -n "s/^Depends:.*linux-image-\([0-9][^ ,]*\)-$flavour\b.*/\1/p" | head -n 1)
[ -n "$abi" ] || skip "apt knows no $meta for $deb_arch (dpkg --add-architecture $deb_arch; apt-get update)"
kpkg=linux-image-$abi-$flavour$unsigned

# fetch PKG: the package's .deb in the cache, downloaded only when missing.
fetch() {
  local pkg=$1 version file
  version=$(apt-cache show --no-all-versions "$pkg:$deb_arch" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
  [ -n "$version" ] || skip "apt knows no $pkg for $deb_arch"
  file=$cache/${pkg}_${version//:/%3a}_$deb_arch.deb
  if [ ! -s "$file" ]; then
    (cd "$cache" && apt-get download -q "$pkg:$deb_arch" >/dev/null 2>&1) || skip "cannot download $pkg:$deb_arch"
  fi
  [ -s "$file" ] || skip "download of $pkg gave no $file"
  echo "$file"
}

kdeb=$(fetch "$kpkg")
bdeb=$(fetch busybox-static)
kdir=$cache/$kpkg
if [ ! -e "$kdir/.unpacked" ]; then
  rm -rf "$kdir" && mkdir -p "$kdir"
  dpkg-deb -x "$kdeb" "$kdir"
  touch "$kdir/.unpacked"
fi
bdir=$cache/busybox
if [ ! -e "$bdir/.from" ] || [ "$(cat "$bdir/.from")" != "$bdeb" ]; then
  rm -rf "$bdir" && mkdir -p "$bdir"
  dpkg-deb -x "$bdeb" "$bdir"
  echo "$bdeb" >"$bdir/.from"
fi
kernel=$kdir/boot/vmlinuz-$abi-$flavour
moddir=$kdir/lib/modules/$abi-$flavour/kernel
[ -f "$kernel" ] || { echo "no kernel image in $kdeb"; exit 1; }
if [ "$arch" = armhf ]; then
  dtb=$kdir/usr/lib/linux-image-$abi-$flavour/vexpress-v2p-ca9.dtb
  [ -f "$dtb" ] || { echo "no vexpress-v2p-ca9.dtb in $kdeb"; exit 1; }
  machine+=(-dtb "$dtb")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,proc,sys,tmp,lib/modules,lib/$triplet}
cp "$bdir/bin/busybox" "$root/bin/busybox"
for m in "${modules[@]}"; do cp "$moddir/$m.ko" "$root/lib/modules/"; done

# The binary and the shared libraries it names, from the host or the cross
# toolchain, at the paths its loader looks in.
cp "$tool" "$root/phyx"
interp=$(readelf -l "$tool" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
if [ -n "$interp" ]; then
  mkdir -p "$root$(dirname "$interp")"
  cp -L "$libdir/$(basename "$interp")" "$root$interp"
  for lib in $(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    cp -L "$libdir/$lib" "$root/lib/$triplet/$lib"
  done
fi

# Each case's output goes out as hex on the console, so that line ends and
# empty lines arrive exactly as printed.
{
  echo '#!/bin/busybox sh'
  echo '/bin/busybox --install -s /bin'
  echo 'mount -t proc proc /proc; mount -t sysfs sys /sys'
  echo 'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'
  echo 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6'
  for m in "${modules[@]}"; do echo "insmod /lib/modules/$(basename "$m").ko"; done
  echo 'i=0; while [ ! -e /sys/class/net/eth0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done'
  # The driver attaches its PHY when the interface comes up; before that it
  # answers no MII request.
  echo 'ip link set eth0 up'
  echo 'run() { name=$1; shift; /phyx "$@" >/tmp/out 2>/tmp/err; rc=$?'
  echo '  o=$(od -An -v -tx1 /tmp/out | tr -d " \n"); e=$(od -An -v -tx1 /tmp/err | tr -d " \n")'
  echo '  echo "@@case $name $rc ${o:--} ${e:--}"; }'
  while IFS='|' read -r name operands expected; do
    [ -n "$name" ] && [ "${name#\#}" = "$name" ] || continue
    echo "run $name $operands"
  done <"$cases"
  echo 'echo "@@done"'
  echo 'poweroff -f'
} >"$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

start=$(date +%s)
timeout 300 "$qemu" "${machine[@]}" -m 256 -nographic -no-reboot -monitor none \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "$kargs loglevel=1 panic=-1 rdinit=/init" </dev/null >"$work/console" 2>&1 || true
echo "guest ran $(( $(date +%s) - start )) s, kernel $abi-$flavour"
tr -d '\r' <"$work/console" >"$work/log"
[ -z "${PHYX_SYSTEM_LOG:-}" ] || cp "$work/log" "$PHYX_SYSTEM_LOG"

# Firmware and kernel may leave escape codes in front of a line.
if ! grep -q '@@done' "$work/log"; then
  echo "the guest did not finish; its console:"; tail -n 40 "$work/log"; exit 1
fi

hex() { printf '%b' "$1" | od -An -v -tx1 | tr -d ' \n'; }
unhex() { [ "$1" = - ] || printf '%b' "$(echo "$1" | sed 's/../\\x&/g')"; }
# Shows a text, given with a trailing dot that keeps its line ends, quoted.
show() { printf '  %-9s %q\n' "$1:" "${2%.}"; }
failed=0 total=0
while IFS='|' read -r name operands expected; do
  [ -n "$name" ] && [ "${name#\#}" = "$name" ] || continue
  total=$((total + 1))
  line=$(grep -o -m1 "@@case $name .*" "$work/log" || true)
  read -r _ _ rc out err <<<"$line"
  want=$(hex "$expected")
  if [ -z "$line" ]; then
    echo "FAIL $name: no result from the guest"; failed=$((failed + 1))
  elif [ "$out" != "${want:--}" ] || [ "$rc" != 0 ] || [ "$err" != - ]; then
    echo "FAIL $name (phyx $operands): status $rc"
    show "expected" "$(printf '%b.' "$expected")"
    show "got" "$(unhex "$out"; echo .)"
    [ "$err" = - ] || show "stderr" "$(unhex "$err"; echo .)"
    failed=$((failed + 1))
  else
    echo "ok   $name (phyx $operands)"
  fi
done <"$cases"
echo "$arch guest: $((total - failed)) of $total cases matched"
[ "$failed" -eq 0 ]
