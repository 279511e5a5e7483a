#!/usr/bin/env bash
# guest.sh GUEST SERIES LABEL=PHYX[:STRERROR]...
#   Boots the real Debian kernel of kernel series SERIES (5.10, 6.1, 6.12:
#   see the file "series") that the GUEST file describes under qemu, with
#   the emulated NICs it names, and runs every PHYX binary given (glibc and
#   musl builds, say, each under its LABEL) inside the guest against each
#   NIC's cases, comparing each output byte for byte, with the status and
#   standard error checked too. STRERROR is a program of the same build that
#   prints the C library's message for an errno; the guest runs it to learn
#   the texts that the cases name as {ENAME}. Exit 0: all cases matched;
#   1: a case failed or the guest did not finish; 77: qemu, a tool, a binary
#   or a package is missing (skipped; under CI=true that fails instead, since
#   CI installs them all).
#
# A GUEST file holds one setting a line, "key value...", # for comments:
#   arch     ARCH                                   a line of the file "arches"
#   series   SERIES...                              (optional) the series it runs
#                                                   on; by default every one that
#                                                   has its architecture
#   kernel   METAPACKAGE FLAVOUR [PACKAGE_SUFFIX]   e.g. linux-image-armmp armmp
#   kernel-source PACKAGE ARCH CROSS BASE FRAGMENT  instead of kernel: built from
#                                                   Debian's source (kbuild.sh)
#   busybox-source CROSS                            (optional) busybox built from
#                                                   source, for an architecture
#                                                   Debian has no busybox-static for
#   qemu     PROGRAM ARGUMENTS...                   machine, cpu, memory
#   console  DEVICE                                 the kernel's console=
#   append   KERNEL ARGUMENTS...                    (optional) more for the kernel
#   dtb      NAME.dtb                               (optional) from the kernel package
#   dtedit   FILE                                   (optional) edits (dtedit.sh) of
#                                                   that tree, or with no dtb line of
#                                                   the one qemu writes itself
#   modules  NAME...                                loaded with what modules.dep says
#                                                   they need; built-in ones skipped
#   nic      pci|board|sysbus MODEL DRIVER[@DEVICE] CASES
#                                                   one emulated NIC; its case file
#   cases    CASES                                  (optional) cases that name no interface
#   timeout  SECONDS                                (optional) for the whole boot, 300 by default
# A key written KEY@SERIES[,SERIES] is read only on those series: modules
# lines add up, and of the others the last one read holds.
# A pci NIC is "-device MODEL,romfile=" on a user network of its own (MODEL
# may carry more properties: e1000,addr=0x12), a sysbus NIC the same without
# the romfile, a board NIC the machine's own, "-nic user,model=MODEL" (MODEL
# "-": the board's default). The NIC's interface is the one whose device is
# bound to DRIVER, and, given @DEVICE, whose device is named DEVICE in sysfs
# (fec@20b4000.ethernet): a board with two MACs of one driver has a nic line
# for each. All user networks are restrict=on with no address: the guest
# reaches nothing.
#
# A CASES file (in cases/ beside this script) holds one case a line,
# NAME|OPERANDS|EXPECTED: OPERANDS split on spaces, $IF standing for the
# NIC's interface, EXPECTED the output with \n escapes (printf %b) and
# {ENAME} for the C library's text of errno ENAME. Cases after a line
# "[down]" run before the interfaces are brought up, those after "[up]" (the
# default) once they are up. A case NAME@SERIES[,SERIES] replaces the case
# NAME on those series: a driver that answers otherwise on one series says
# so once, where it does. Lines starting with "@" (as "@kind phylib") are
# facts about the driver for the documentation.
#
# Kernel, modules and busybox come from Debian's archive (archive.sh): each
# series from its own suites through private apt lists, looked up at most
# once a day, downloaded and unpacked with dpkg-deb (no install scripts run)
# under a lock into a cache outside the source tree (PHYX_SYSTEM_CACHE, by
# default ~/.cache/phyx-system) that keeps only what the guests use. A guest
# that has run once runs again with no network. PHYX_SYSTEM_LOG names a file
# to keep the guest's console in.
set -euo pipefail
guest=$1 series=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$guest" .guest)-$series

# To standard error: skip also runs inside $(...), whose exit status set -e
# then passes on.
skip() {
  echo "skipped: $*" >&2
  if [ "${CI:-}" = true ]; then echo "CI installs everything this test needs: failing" >&2; exit 1; fi
  exit 77
}
fail() { echo "$name: $*" >&2; exit 1; }

arch='' meta='' flavour='' suffix='' ksource=() bbsource='' qemu=() console='' append=''
dtb='' dtedit='' modules=() timeout=300 runs_on='' nics=() common=''
while read -r key rest; do
  rest=${rest%%#*}
  if [[ $key == *@* ]]; then
    [[ ",${key#*@}," == *",$series,"* ]] || continue
    key=${key%%@*}
  fi
  case $key in
    ''|'#'*) ;;
    arch) read -r arch _ <<<"$rest" ;;
    series) runs_on=$rest ;;
    kernel) read -r meta flavour suffix <<<"$rest" ;;
    kernel-source) read -r -a ksource <<<"$rest"; [ ${#ksource[@]} -eq 5 ] ||
                     fail "kernel-source needs PACKAGE ARCH CROSS BASE FRAGMENT: $rest" ;;
    busybox-source) read -r bbsource _ <<<"$rest" ;;
    qemu) read -r -a qemu <<<"$rest" ;;
    console) console=${rest%% *} ;;
    append) append=$rest ;;
    dtb) dtb=${rest%% *} ;;
    dtedit) dtedit=${rest%% *} ;;
    modules) read -r -a more <<<"$rest"; modules+=("${more[@]}") ;;
    nic) read -r -a nic <<<"$rest"; [ ${#nic[@]} -eq 4 ] || fail "nic needs KIND MODEL DRIVER CASES: $rest"
         nics+=("${nic[*]}") ;;
    cases) common=${rest%% *} ;;
    timeout) timeout=${rest%% *} ;;
    *) fail "unknown setting '$key'" ;;
  esac
done <"$guest"
[ -n "$arch" ] && { [ -n "$meta" ] || [ ${#ksource[@]} -gt 0 ]; } && [ ${#qemu[@]} -gt 0 ] &&
  [ -n "$console" ] || fail "needs arch, kernel, qemu and console"

read -r _ deb_arch triplet libroot _ < <(awk -v a="$arch" '$1 == a { print; exit }' "$here/arches") ||
  fail "unknown architecture $arch (see arches)"
series_archs=$(awk -v s="$series" '$1 == s { $1 = ""; $2 = ""; print }' "$here/series")
[ -n "$series_archs" ] || fail "unknown series $series (see series)"
if [ -n "$runs_on" ]; then
  [[ " $runs_on " == *" $series "* ]] || fail "does not run on series $series (its series: $runs_on)"
elif [[ " $series_archs " != *" $deb_arch "* ]]; then
  fail "series $series has no kernel for $deb_arch"
fi

# The errno numbers come from the target's own headers (EOPNOTSUPP is 95
# on x86 but 122 on MIPS), through its compiler.
cc=$triplet-gcc
command -v "$cc" >/dev/null || [ "$(gcc -dumpmachine)" != "$triplet" ] || cc=gcc
for t in "${qemu[0]}" apt-get apt-cache dpkg-deb depmod flock cpio gzip xz zstd readelf od timeout "$cc"; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -z "$dtedit" ] || for t in dtc fdtget fdtput; do
  command -v "$t" >/dev/null || skip "$t is not installed (device-tree-compiler)"
done
[ $# -gt 0 ] || fail "no phyx binary given"
labels=() tools=() helpers=()
for build in "$@"; do
  label=${build%%=*} paths=${build#*=}
  tool=${paths%%:*} helper=${paths#*:}
  [ "$helper" != "$paths" ] || helper=
  [ -x "$tool" ] || skip "no $label build of phyx for $arch at $tool"
  [ -z "$helper" ] || [ -x "$helper" ] || skip "no $label strerror helper at $helper"
  labels+=("$label") tools+=("$tool") helpers+=("$helper")
done

cache=${PHYX_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/phyx-system}
mkdir -p "$cache/$arch"
# shellcheck source=archive.sh
. "$here/archive.sh"
apt_for "$series"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

moddir=''
if [ ${#ksource[@]} -gt 0 ]; then
  # A kernel built from Debian's own source, for the architectures Debian
  # has no kernel package for; it has what it needs built in.
  read -r spkg karch kcross kbase kfrag <<<"${ksource[*]}"
  sversion=$(lookup "$series" "$spkg" candidate "$spkg") ||
    skip "apt knows no $spkg on $series, and the cache has none"
  kernel=$(bash "$here/kbuild.sh" "$cache" "$series" "$spkg" "$sversion" "$karch" "$kcross" \
             "$kbase" "$here/guests/$kfrag") || exit $?
  echo "$name: kernel built from $spkg $sversion: $kernel"
else
  kernel_tree "$arch" "$deb_arch" "$series" "$meta" "$flavour" "$suffix"
  kernel=$(find "$ktree/boot" -maxdepth 1 -type f | head -n 1)
  moddir=$ktree/modules
  echo "$name: kernel $kpkg $kversion, from the cache ($ktree)"
fi
if [ -n "$bbsource" ]; then
  busybox=$(bash "$here/bbbuild.sh" "$cache" "$series" "$bbsource") || exit $?
else
  busybox_of "$deb_arch" "$series"
fi
# What this guest takes from the cache is copied out under a shared lock:
# a guest that wants more modules re-prunes the kernel under the exclusive one.
exec 8>>"$cache/$arch/.lock"
flock -s 8
cp "$kernel" "$work/" && kernel=$work/$(basename "$kernel")
machine=("${qemu[@]:1}")
dtbfile=''
if [ -n "$dtb" ]; then
  [ -f "$ktree/dtbs/$dtb" ] || fail "no $dtb in $kpkg"
  cp "$ktree/dtbs/$dtb" "$work/" && dtbfile=$work/$dtb
fi
[ -z "$dtedit" ] || [ -f "$here/guests/$dtedit" ] || fail "no device-tree edits guests/$dtedit"

root=$work/root
mkdir -p "$root"/{bin,proc,sys,tmp,lib/modules,lib/$triplet}
cp "$busybox" "$root/bin/busybox"

# The modules in the order they load: each after what modules.dep says it
# needs. A name is a module's file name without .ko; one that this kernel
# has built in is left out.
declare -A loaded=()
order=()
load() {
  local line rel deps d
  [ -n "$moddir" ] || fail "a kernel built from source has no modules: $1"
  line=$(awk -F: -v m="$1" '{ f = $1; sub(/.*\//, "", f); sub(/\.(xz|zst|gz)$/, "", f); if (f == m ".ko") { print; exit } }' "$moddir/modules.dep")
  if [ -z "$line" ]; then
    awk -v m="$1.ko" '{ f = $0; sub(/.*\//, "", f); if (f == m) found = 1 } END { exit !found }' "$moddir/modules.builtin" ||
      fail "no module $1 in $kpkg"
    return 0
  fi
  deps=${line#*:}
  rel=${line%%:*}
  rel=${rel%.xz} rel=${rel%.zst} rel=${rel%.gz}
  [ -z "${loaded[$rel]:-}" ] || return 0
  for d in $deps; do load "$(modname "$d")"; done
  loaded[$rel]=1
  order+=("$rel")
}
for m in "${modules[@]}"; do load "$m"; done
for rel in "${order[@]}"; do cp "$moddir/$rel" "$root/lib/modules/"; done
exec 8>&-

# Each binary with the shared libraries it names, at the paths its loader
# looks in; a static one alone.
copy_with_libs() {
  cp "$1" "$root/$2"
  local interp lib from d
  interp=$(readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  [ -n "$interp" ] || return 0
  mkdir -p "$root$(dirname "$interp")"
  from=${libroot%/}$interp
  [ -e "$from" ] || fail "no $interp under $libroot for $1"
  cp -L "$from" "$root$interp"
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    from=''
    for d in lib/$triplet lib lib64 usr/lib/$triplet usr/lib; do
      [ -e "${libroot%/}/$d/$lib" ] && { from=${libroot%/}/$d/$lib; break; }
    done
    [ -n "$from" ] || fail "no $lib under $libroot for $1"
    cp -L "$from" "$root/lib/$triplet/$lib"
  done
}
for i in "${!labels[@]}"; do
  copy_with_libs "${tools[$i]}" "phyx-${labels[$i]}"
  [ -z "${helpers[$i]}" ] || copy_with_libs "${helpers[$i]}" "strerror-${labels[$i]}"
done

# cases_of FILE PHASE: the case lines of that phase on this series, comments
# and facts left out; a case NAME@SERIES takes the place of NAME there.
cases_of() {
  awk -F'|' -v want="$2" -v s="$series" '
    /^\[down\]$/ { phase = "down"; next } /^\[up\]$/ { phase = "up"; next }
    /^[#@]/ || NF == 0 { next }
    (phase ? phase : "up") != want { next }
    { n = $1; rest = substr($0, length($1) + 1)
      if (n ~ /@/) {
        split(n, np, "@"); if (index("," np[2] ",", "," s ",") == 0) next
        n = np[1]
        if (n in at) { line[at[n]] = n rest; next }
      }
      if (n in at) next
      at[n] = ++k; line[k] = n rest }
    END { for (i = 1; i <= k; i++) print line[i] }' "$here/cases/$1"
}
for n in "${nics[@]}"; do
  read -r _ _ _ file <<<"$n"
  [ -f "$here/cases/$file" ] || fail "no case file cases/$file"
done
[ -z "$common" ] || [ -f "$here/cases/$common" ] || fail "no case file cases/$common"

# Every run the guest makes, one line each, in the order it makes them within
# a phase: PHASE|KEY|LABEL|NIC|OPERANDS|EXPECTED, NIC the index of the nic
# line, "-" for the cases that name no NIC. Both the guest's script and the
# comparison read it.
runs=()
add_runs() {  # add_runs NIC NAME FILE
  local l phase cname operands expected
  for l in "${labels[@]}"; do
    for phase in down up; do
      while IFS='|' read -r cname operands expected; do
        runs+=("$phase|$2/$l/$cname|$l|$1|$operands|$expected")
      done < <(cases_of "$3" "$phase")
    done
  done
}
declare -A named=()
for i in "${!nics[@]}"; do
  read -r _ _ driver file <<<"${nics[$i]}"
  [ -z "${named[$driver]:-}" ] || fail "two nic lines for $driver: name each one's device (DRIVER@DEVICE)"
  named[$driver]=1
  add_runs "$i" "$driver" "$file"
done
[ -z "$common" ] || add_runs - common "$common"

# The errno names the cases use, and their numbers from the target's headers.
enames=$(printf '%s\n' "${runs[@]}" | grep -o '{E[A-Z0-9]*}' | tr -d '{}' | sort -u || true)
declare -A errno_of=()
if [ -n "$enames" ]; then
  # The name goes in quotes, which the preprocessor leaves alone.
  while read -r e v; do errno_of[$e]=$v; done < <(
    { echo '#include <errno.h>'; for e in $enames; do echo "@@= \"$e\" $e"; done; } |
      "$cc" -E -P -x c - | sed -n 's/^@@= "\([A-Z0-9]*\)" /\1 /p')
fi
for e in $enames; do
  [[ ${errno_of[$e]:-} =~ ^[0-9]+$ ]] || fail "no errno $e in $cc's errno.h"
done

# The NICs on qemu's command line, each on a user network of its own.
for i in "${!nics[@]}"; do
  read -r kind model _ _ <<<"${nics[$i]}"
  case $kind in
    pci) machine+=(-device "$model,netdev=n$i,romfile=" -netdev "user,id=n$i,restrict=on") ;;
    sysbus) machine+=(-device "$model,netdev=n$i" -netdev "user,id=n$i,restrict=on") ;;
    board) if [ "$model" = - ]; then machine+=(-nic user,restrict=on)
           else machine+=(-nic "user,model=$model,restrict=on"); fi ;;
    *) fail "unknown NIC kind $kind" ;;
  esac
done

# The guest's script. Each case's output goes out as hex on the console, so
# that line ends and empty lines arrive exactly as printed.
{
  echo '#!/bin/busybox sh'
  echo '/bin/busybox --install -s /bin'
  echo 'mount -t proc proc /proc; mount -t sysfs sys /sys'
  echo 'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'
  echo 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6'
  for rel in "${order[@]}"; do echo "insmod /lib/modules/$(basename "$rel")"; done
  # ifname DRIVER [DEVICE]: the interface whose device is bound to DRIVER
  # (and is named DEVICE), once it has probed.
  echo 'ifname() { for d in /sys/class/net/*; do'
  echo '  [ "$(basename "$(readlink "$d/device/driver" 2>/dev/null)" 2>/dev/null)" = "$1" ] || continue'
  echo '  [ -z "$2" ] || [ "$(basename "$(readlink "$d/device")")" = "$2" ] || continue'
  echo '  basename "$d"; return; done; }'
  echo 'hex() { od -An -v -tx1 "$1" | tr -d " \n"; }'
  echo 'run() { key=$1; shift; "$@" >/tmp/out 2>/tmp/err; rc=$?'
  echo '  o=$(hex /tmp/out); e=$(hex /tmp/err); echo "@@case $key $rc ${o:--} ${e:--}"; }'
  for i in "${!nics[@]}"; do
    read -r _ _ driver _ <<<"${nics[$i]}"
    dev=''
    [[ $driver != *@* ]] || { dev=${driver#*@}; driver=${driver%%@*}; }
    echo "i=0; while [ -z \"\$(ifname $driver $dev)\" ] && [ \$i -lt 200 ]; do sleep 0.1; i=\$((i+1)); done"
    echo "IF_$i=\$(ifname $driver $dev); echo \"@@if $i \$IF_$i\""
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
    local r phase key label nic operands expected
    for r in "${runs[@]}"; do
      IFS='|' read -r phase key label nic operands expected <<<"$r"
      [ "$phase" = "$1" ] || continue
      if [ "$nic" = - ]; then echo "run $key /phyx-$label $operands"
      else echo "IF=\$IF_$nic; run $key /phyx-$label $operands"; fi
    done
  }
  emit down
  # A phylib or phylink driver attaches its PHY when the interface comes up,
  # and some drivers answer no MII request before that.
  for i in "${!nics[@]}"; do echo "ip link set \"\$IF_$i\" up"; done
  emit up
  echo 'echo "@@done"'
  echo 'poweroff -f'
} >"$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
cmdline="console=$console $append loglevel=1 panic=-1 rdinit=/init"

# The device tree, edited: the kernel package's, or the one qemu writes
# for the machine, which holds the initrd's place and so is dumped for this
# initrd, with the same arguments.
if [ -n "$dtedit" ]; then
  if [ -z "$dtbfile" ]; then
    "${qemu[0]}" "${machine[@]}" -machine "dumpdtb=$work/machine.dtb" -nographic -monitor none \
      -kernel "$kernel" -initrd "$work/initrd.gz" -append "$cmdline" </dev/null >"$work/dump.log" 2>&1 || true
    [ -s "$work/machine.dtb" ] || { cat "$work/dump.log" >&2; fail "qemu wrote no device tree"; }
    dtbfile=$work/machine.dtb
  fi
  cp "$dtbfile" "$work/edited.dtb"
  bash "$here/dtedit.sh" "$work/edited.dtb" "$here/guests/$dtedit" "$series" || fail "the edits in $dtedit did not apply"
  dtbfile=$work/edited.dtb
fi
[ -z "$dtbfile" ] || machine+=(-dtb "$dtbfile")

# Some boards have no power-off that qemu emulates (the SABRE Lite's guest
# just halts), so qemu is ended once the guest has said it is done.
start=$(date +%s)
"${qemu[0]}" "${machine[@]}" -nographic -no-reboot -monitor none \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "$cmdline" </dev/null >"$work/console" 2>&1 &
qpid=$!
while kill -0 "$qpid" 2>/dev/null; do
  if grep -q '@@done' "$work/console" || [ $(( $(date +%s) - start )) -ge "$timeout" ]; then
    sleep 1; kill "$qpid" 2>/dev/null || true; break
  fi
  sleep 0.5
done
wait "$qpid" 2>/dev/null || true
echo "$name: guest ran $(( $(date +%s) - start )) s"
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
# The interface each NIC had in the guest.
declare -A ifname_of=([-]=)
for i in "${!nics[@]}"; do
  read -r _ _ driver _ <<<"${nics[$i]}"
  ifn=$(grep -o -m1 "@@if $i .*" "$work/log" | awk '{ print $3 }')
  if [ -n "$ifn" ]; then ifname_of[$i]=$ifn
  else echo "FAIL $driver: no interface of that driver in the guest"; failed=$((failed + 1)); fi
done
for r in "${runs[@]}"; do
  IFS='|' read -r _ key label nic operands expected <<<"$r"
  [ -n "${ifname_of[$nic]+set}" ] || continue
  check "$key" "$label" "${operands//\$IF/${ifname_of[$nic]}}" "$expected"
done
echo "$name guest: $((total - failed)) of $total cases matched"
[ "$failed" -eq 0 ]
