#!/usr/bin/env bash
# guest.sh GUEST LABEL=PHYX[:STRERROR]...
#   Boots the real Debian kernel that the GUEST file describes under qemu,
#   with the emulated NICs it names, and runs every PHYX binary given (glibc
#   and musl builds, say, each under its LABEL) inside the guest against each
#   NIC's cases, comparing each output byte for byte, with the status and
#   standard error checked too. STRERROR is a program of the same build that
#   prints the C library's message for an errno; the guest runs it to learn
#   the texts that the cases name as {ENAME}. Exit 0: all cases matched;
#   1: a case failed or the guest did not finish; 77: qemu, a tool, a binary
#   or a package is missing (skipped; under CI=true that fails instead, since
#   CI installs them all).
#
# A GUEST file holds one setting a line, "key value...", # for comments:
#   arch     x86_64 | armhf | aarch64
#   kernel   METAPACKAGE FLAVOUR [PACKAGE_SUFFIX]   e.g. linux-image-armmp armmp
#   qemu     PROGRAM ARGUMENTS...                   machine, cpu, memory
#   console  DEVICE                                 the kernel's console=
#   append   KERNEL ARGUMENTS...                    (optional) more for the kernel
#   dtb      NAME.dtb                               (optional) from the kernel package
#   modules  NAME...                                loaded with what modules.dep says they need
#   nic      pci|board MODEL DRIVER CASES           one emulated NIC; its driver's case file
#   cases    CASES                                  (optional) cases that name no interface
#   timeout  SECONDS                                (optional) for the whole boot, 300 by default
# A pci NIC is "-device MODEL" on a user network of its own; a board NIC is
# the machine's own, "-nic user,model=MODEL" (MODEL "-": the board's default).
# All user networks are restrict=on with no address: the guest reaches nothing.
#
# A CASES file (in cases/ beside this script) holds one case a line,
# NAME|OPERANDS|EXPECTED: OPERANDS split on spaces, $IF standing for the
# interface of the NIC's driver, EXPECTED the output with \n escapes
# (printf %b) and {ENAME} for the C library's text of errno ENAME. Cases
# after a line "[down]" run before the interfaces are brought up, those after
# "[up]" (the default) once they are up.
#
# Kernel, modules and busybox come from Debian's archive with apt-get
# download, the kernel version from the metapackage at run time, and are
# unpacked with dpkg-deb (no install scripts run) into a cache outside the
# source tree (PHYX_SYSTEM_CACHE, by default ~/.cache/phyx-system), so a
# second run downloads nothing. PHYX_SYSTEM_LOG names a file to keep the
# guest's console in.
set -euo pipefail
guest=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$guest" .guest)

# To standard error: skip also runs inside $(fetch ...), whose exit status
# set -e then passes on.
skip() {
  echo "skipped: $*" >&2
  if [ "${CI:-}" = true ]; then echo "CI installs everything this test needs: failing" >&2; exit 1; fi
  exit 77
}
fail() { echo "$name: $*" >&2; exit 1; }

arch='' meta='' flavour='' suffix='' qemu=() console='' append='' dtb='' modules=() timeout=300
nics=() common=''
while read -r key rest; do
  rest=${rest%%#*}
  case $key in
    ''|'#'*) ;;
    arch) read -r arch _ <<<"$rest" ;;
    kernel) read -r meta flavour suffix <<<"$rest" ;;
    qemu) read -r -a qemu <<<"$rest" ;;
    console) console=${rest%% *} ;;
    append) append=$rest ;;
    dtb) dtb=${rest%% *} ;;
    modules) read -r -a more <<<"$rest"; modules+=("${more[@]}") ;;
    nic) read -r -a nic <<<"$rest"; [ ${#nic[@]} -eq 4 ] || fail "nic needs KIND MODEL DRIVER CASES: $rest"
         nics+=("${nic[*]}") ;;
    cases) common=${rest%% *} ;;
    timeout) timeout=${rest%% *} ;;
    *) fail "unknown setting '$key'" ;;
  esac
done <"$guest"
[ -n "$arch" ] && [ -n "$meta" ] && [ ${#qemu[@]} -gt 0 ] && [ -n "$console" ] ||
  fail "needs arch, kernel, qemu and console"

case $arch in
  x86_64) deb_arch=amd64 triplet=x86_64-linux-gnu libdir=/lib/x86_64-linux-gnu ;;
  armhf) deb_arch=armhf triplet=arm-linux-gnueabihf libdir=/usr/arm-linux-gnueabihf/lib ;;
  aarch64) deb_arch=arm64 triplet=aarch64-linux-gnu libdir=/usr/aarch64-linux-gnu/lib ;;
  *) fail "unknown architecture $arch" ;;
esac

for t in "${qemu[0]}" apt-get apt-cache dpkg-deb depmod flock cpio gzip readelf od gcc; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ $# -gt 0 ] || fail "no phyx binary given"
labels=() tools=() helpers=()
for spec in "$@"; do
  label=${spec%%=*} paths=${spec#*=}
  tool=${paths%%:*} helper=${paths#*:}
  [ "$helper" != "$paths" ] || helper=
  [ -x "$tool" ] || skip "no $label build of phyx for $arch at $tool"
  [ -z "$helper" ] || [ -x "$helper" ] || skip "no $label strerror helper at $helper"
  labels+=("$label") tools+=("$tool") helpers+=("$helper")
done

cache=${PHYX_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/phyx-system}/$arch
mkdir -p "$cache"

# The kernel's ABI name (such as 6.1.0-59), as the metapackage's candidate
# names it today.
abi=$(apt-cache show --no-all-versions "$meta:$deb_arch" 2>/dev/null |
      sed -n "s/^Depends:.*linux-image-\([0-9][^ ,]*\)-$flavour\b.*/\1/p" | head -n 1)
[ -n "$abi" ] || skip "apt knows no $meta for $deb_arch (dpkg --add-architecture $deb_arch; apt-get update)"
kver=$abi-$flavour
kpkg=linux-image-$kver$suffix

# fetch PKG: the package's .deb in the cache, downloaded only when missing.
# Guests of one architecture share the cache and may fetch at once, so the
# download goes through a lock.
fetch() {
  local pkg=$1 version file
  version=$(apt-cache show --no-all-versions "$pkg:$deb_arch" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
  [ -n "$version" ] || skip "apt knows no $pkg for $deb_arch"
  file=$cache/${pkg}_${version//:/%3a}_$deb_arch.deb
  (
    flock 9
    if [ ! -s "$file" ]; then
      (cd "$cache" && apt-get download -q "$pkg:$deb_arch" >/dev/null 2>&1) || skip "cannot download $pkg:$deb_arch"
    fi
  ) 9>"$cache/.lock"
  [ -s "$file" ] || skip "download of $pkg gave no $file"
  echo "$file"
}
# unpack DEB DIR: the package's files in DIR, unpacked once (under the lock).
unpack() {
  (
    flock 9
    if [ ! -e "$2/.from" ] || [ "$(cat "$2/.from")" != "$1" ]; then
      rm -rf "$2" && mkdir -p "$2"
      dpkg-deb -x "$1" "$2"
      # Which module needs which: the package ships no modules.dep.
      [ ! -d "$2/lib/modules/$kver" ] || depmod -b "$2" "$kver"
      echo "$1" >"$2/.from"
    fi
  ) 9>"$cache/.lock"
}

kdeb=$(fetch "$kpkg")
bdeb=$(fetch busybox-static)
kdir=$cache/$kpkg bdir=$cache/busybox
unpack "$kdeb" "$kdir"
unpack "$bdeb" "$bdir"
kernel=$kdir/boot/vmlinuz-$kver
moddir=$kdir/lib/modules/$kver
[ -f "$kernel" ] || fail "no kernel image in $kdeb"
machine=("${qemu[@]:1}")
if [ -n "$dtb" ]; then
  dtbfile=$(find "$kdir/usr/lib/linux-image-$kver" -name "$dtb" | head -n 1)
  [ -n "$dtbfile" ] || fail "no $dtb in $kdeb"
  machine+=(-dtb "$dtbfile")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,proc,sys,tmp,lib/modules,lib/$triplet}
cp "$bdir/bin/busybox" "$root/bin/busybox"

# The modules in the order they load: each after what modules.dep says it
# needs. A name is a module's file name without .ko.
declare -A loaded=()
order=()
load() {
  local rel deps d
  rel=$(awk -F: -v m="/$1.ko" 'substr($1, length($1) - length(m) + 1) == m || $1 == substr(m, 2) { print; exit }' "$moddir/modules.dep")
  [ -n "$rel" ] || fail "no module $1 in $kpkg"
  deps=${rel#*:}
  rel=${rel%%:*}
  [ -z "${loaded[$rel]:-}" ] || return 0
  for d in $deps; do load "$(basename "$d" .ko)"; done
  loaded[$rel]=1
  order+=("$rel")
}
for m in "${modules[@]}"; do load "$m"; done
for rel in "${order[@]}"; do cp "$moddir/$rel" "$root/lib/modules/"; done

# Each binary with the shared libraries it names, at the paths its loader
# looks in; a static one alone.
copy_with_libs() {
  cp "$1" "$root/$2"
  local interp lib
  interp=$(readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  [ -n "$interp" ] || return 0
  mkdir -p "$root$(dirname "$interp")"
  cp -L "$libdir/$(basename "$interp")" "$root$interp"
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    cp -L "$libdir/$lib" "$root/lib/$triplet/$lib"
  done
}
for i in "${!labels[@]}"; do
  copy_with_libs "${tools[$i]}" "phyx-${labels[$i]}"
  [ -z "${helpers[$i]}" ] || copy_with_libs "${helpers[$i]}" "strerror-${labels[$i]}"
done

# cases_of FILE PHASE: the case lines of that phase, comments left out.
cases_of() {
  awk -v want="$2" '/^\[down\]$/ { phase = "down"; next } /^\[up\]$/ { phase = "up"; next }
    /^#/ || NF == 0 { next } { if ((phase ? phase : "up") == want) print }' "$here/cases/$1"
}
for n in "${nics[@]}"; do
  read -r _ _ _ file <<<"$n"
  [ -f "$here/cases/$file" ] || fail "no case file cases/$file"
done
[ -z "$common" ] || [ -f "$here/cases/$common" ] || fail "no case file cases/$common"

# Every run the guest makes, one line each, in the order it makes them within
# a phase: PHASE|KEY|LABEL|DRIVER|OPERANDS|EXPECTED, DRIVER "-" for the cases
# that name no NIC. Both the guest's script and the comparison read it.
runs=()
add_runs() {  # add_runs DRIVER FILE
  local l phase cname operands expected
  for l in "${labels[@]}"; do
    for phase in down up; do
      while IFS='|' read -r cname operands expected; do
        runs+=("$phase|$1/$l/$cname|$l|$1|$operands|$expected")
      done < <(cases_of "$2" "$phase")
    done
  done
}
for n in "${nics[@]}"; do
  read -r _ _ driver file <<<"$n"
  add_runs "$driver" "$file"
done
[ -z "$common" ] || add_runs - "$common"

# The errno names the cases use, and their numbers from the kernel's headers.
enames=$(printf '%s\n' "${runs[@]}" | grep -o '{E[A-Z0-9]*}' | tr -d '{}' | sort -u || true)
declare -A errno_of=()
for e in $enames; do
  errno_of[$e]=$(echo '#include <linux/errno.h>' | gcc -E -dM - | awk -v n="$e" '$2 == n { print $3 }')
  [ -n "${errno_of[$e]}" ] || fail "no errno $e in linux/errno.h"
done

# The NICs on qemu's command line, each on a user network of its own.
i=0
for n in "${nics[@]}"; do
  read -r kind model _ _ <<<"$n"
  case $kind in
    pci) machine+=(-device "$model,netdev=n$i,romfile=" -netdev "user,id=n$i,restrict=on") ;;
    board) if [ "$model" = - ]; then machine+=(-nic user,restrict=on)
           else machine+=(-nic "user,model=$model,restrict=on"); fi ;;
    *) fail "unknown NIC kind $kind" ;;
  esac
  i=$((i + 1))
done

# The guest's shell variable for a driver's interface name.
ifvar() { echo "IF_${1//[^a-zA-Z0-9]/_}"; }

# The guest's script. Each case's output goes out as hex on the console, so
# that line ends and empty lines arrive exactly as printed.
{
  echo '#!/bin/busybox sh'
  echo '/bin/busybox --install -s /bin'
  echo 'mount -t proc proc /proc; mount -t sysfs sys /sys'
  echo 'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'
  echo 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6'
  for rel in "${order[@]}"; do echo "insmod /lib/modules/$(basename "$rel")"; done
  # The interface that a driver's device has, once it has probed.
  echo 'ifname() { for d in /sys/class/net/*; do'
  echo '  [ "$(basename "$(readlink "$d/device/driver" 2>/dev/null)" 2>/dev/null)" = "$1" ] && { basename "$d"; return; }; done; }'
  echo 'hex() { od -An -v -tx1 "$1" | tr -d " \n"; }'
  echo 'run() { key=$1; shift; "$@" >/tmp/out 2>/tmp/err; rc=$?'
  echo '  o=$(hex /tmp/out); e=$(hex /tmp/err); echo "@@case $key $rc ${o:--} ${e:--}"; }'
  for n in "${nics[@]}"; do
    read -r _ _ driver _ <<<"$n"
    echo "i=0; while [ -z \"\$(ifname $driver)\" ] && [ \$i -lt 200 ]; do sleep 0.1; i=\$((i+1)); done"
    echo "$(ifvar "$driver")=\$(ifname $driver); echo \"@@if $driver \$$(ifvar "$driver")\""
  done
  for i in "${!labels[@]}"; do
    l=${labels[$i]}
    [ -z "${helpers[$i]}" ] && continue
    for e in $enames; do
      echo "/strerror-$l ${errno_of[$e]} >/tmp/out; echo \"@@text $l $e \$(hex /tmp/out)\""
    done
  done
  # emit PHASE: the runs of that phase.
  emit() {
    local r phase key label driver operands expected
    for r in "${runs[@]}"; do
      IFS='|' read -r phase key label driver operands expected <<<"$r"
      [ "$phase" = "$1" ] || continue
      if [ "$driver" = - ]; then echo "run $key /phyx-$label $operands"
      else echo "IF=\$$(ifvar "$driver"); run $key /phyx-$label $operands"; fi
    done
  }
  emit down
  # A phylib or phylink driver attaches its PHY when the interface comes up,
  # and some drivers answer no MII request before that.
  for n in "${nics[@]}"; do
    read -r _ _ driver _ <<<"$n"
    echo "ip link set \"\$$(ifvar "$driver")\" up"
  done
  emit up
  echo 'echo "@@done"'
  echo 'poweroff -f'
} >"$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# Some boards have no power-off that qemu emulates (the SABRE Lite's guest
# just halts), so qemu is ended once the guest has said it is done.
start=$(date +%s)
"${qemu[0]}" "${machine[@]}" -nographic -no-reboot -monitor none \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "console=$console $append loglevel=1 panic=-1 rdinit=/init" </dev/null >"$work/console" 2>&1 &
qpid=$!
while kill -0 "$qpid" 2>/dev/null; do
  if grep -q '@@done' "$work/console" || [ $(( $(date +%s) - start )) -ge "$timeout" ]; then
    sleep 1; kill "$qpid" 2>/dev/null || true; break
  fi
  sleep 0.5
done
wait "$qpid" 2>/dev/null || true
echo "$name: guest ran $(( $(date +%s) - start )) s, kernel $kver"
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
# expand LABEL EXPECTED: EXPECTED with each {ENAME} replaced by that build's text.
expand() {
  local text=$2 e t
  for e in $enames; do
    case $text in *"{$e}"*) ;; *) continue ;; esac
    t=$(grep -o -m1 "@@text $1 $e [0-9a-f]*" "$work/log" | awk '{ print $4 }')
    [ -n "$t" ] || { echo "no $1 text for $e" >&2; t=3f3f3f; }
    text=${text//\{$e\}/$(unhex "$t")}
  done
  printf '%s' "$text"
}
failed=0 total=0
# check KEY LABEL OPERANDS EXPECTED
check() {
  local line rc out err want
  total=$((total + 1))
  line=$(grep -o -m1 "@@case $1 .*" "$work/log" || true)
  read -r _ _ rc out err <<<"$line"
  want=$(hex "$(expand "$2" "$4")")
  if [ -z "$line" ]; then
    echo "FAIL $1: no result from the guest"; failed=$((failed + 1))
  elif [ "$out" != "${want:--}" ] || [ "$rc" != 0 ] || [ "$err" != - ]; then
    echo "FAIL $1 (phyx $3): status $rc"
    show "expected" "$(printf '%b.' "$(expand "$2" "$4")")"
    show "got" "$(unhex "$out"; echo .)"
    [ "$err" = - ] || show "stderr" "$(unhex "$err"; echo .)"
    failed=$((failed + 1))
  else
    echo "ok   $1 (phyx $3)"
  fi
}
# The interface each driver's device had in the guest.
declare -A ifname_of=([-]=)
for n in "${nics[@]}"; do
  read -r _ _ driver _ <<<"$n"
  ifn=$(grep -o -m1 "@@if $driver .*" "$work/log" | awk '{ print $3 }')
  if [ -n "$ifn" ]; then ifname_of[$driver]=$ifn
  else echo "FAIL $driver: no interface of that driver in the guest"; failed=$((failed + 1)); fi
done
for r in "${runs[@]}"; do
  IFS='|' read -r _ key label driver operands expected <<<"$r"
  [ -n "${ifname_of[$driver]+set}" ] || continue
  check "$key" "$label" "${operands//\$IF/${ifname_of[$driver]}}" "$expected"
done
echo "$name guest: $((total - failed)) of $total cases matched"
[ "$failed" -eq 0 ]
