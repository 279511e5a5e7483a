#!/usr/bin/env bash
# run-guest.sh GUEST SERIES LABEL=PHYX[:STRERROR]...
#   Boots the real Debian kernel of kernel series SERIES (5.10, 6.1, 6.12,
#   newest: see the file "series") that the GUEST file describes under the
#   cache's qemu (the file "qemu"), with the emulated NICs it names, and
#   runs every PHYX binary given (glibc and
#   musl builds, say, each under its LABEL) inside the guest against each
#   NIC's cases, comparing each output byte for byte, with the status and
#   standard error checked too. STRERROR is a program of the same build that
#   prints the C library's message for an errno; the guest runs it to learn
#   the texts that the cases name as {ENAME}. Exit 0: all cases matched;
#   1: a case failed or the guest did not finish; 77: a tool, a binary or a
#   package is missing (skipped; under CI=true that fails instead, since
#   CI installs them all).
#
# The GUEST file, its case files and the series are read by rigdata.py,
# which gives the guest as SERIES reads it; their formats are described in
# doc/DEVELOPING.md, "A guest file" and "A case file". The guest's init is
# guest-init.sh, which works from a plan this script writes.
#
# Kernel, modules, busybox and qemu come from Debian's archive
# (debian-cache.sh): each series, and the qemu, from its own suites through private apt lists, looked up at most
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

# shellcheck source=debian-cache.sh
. "$here/debian-cache.sh"
# The guest as this series reads it, resolved by rigdata.py, the one reader
# of the rig's data: its settings, its nic and iface lines, and every case.
[ -n "$python3" ] || skip "python3 is not installed"
resolved=$(rigdata resolve "$guest" "$series" 2>&1) || fail "$resolved"
abi32_roots=() arch='' meta='' flavour='' suffix='' ksource=() bbsource='' qemu=() console='' append=''
dtb='' dtedit='' modules=() timeout=300 nics=() resolved_cases=()
if_name=() if_cases=() if_lower=() if_ns=() if_cmd=()
while read -r key rest; do
  case $key in
    arch) read -r arch deb_arch triplet libroot <<<"$rest" ;;
    abi32) read -r _ t r <<<"$rest"; abi32_roots+=("$t=$r") ;;
    kernel) read -r meta flavour suffix <<<"$rest" ;;
    kernel-source) read -r -a ksource <<<"$rest" ;;
    busybox-source) read -r bbsource _ <<<"$rest" ;;
    qemu) read -r -a qemu <<<"$rest" ;;
    console) console=$rest ;;
    append) append=$rest ;;
    dtb) dtb=$rest ;;
    dtedit) dtedit=$rest ;;
    modules) read -r -a modules <<<"$rest" ;;
    timeout) timeout=$rest ;;
    nic) nics+=("${rest#* }") ;;
    iface) IFS='|' read -r _ n c lower ns cmd <<<"$rest"
           if_name+=("$n") if_cases+=("$c") if_lower+=("$lower") if_ns+=("$ns") if_cmd+=("$cmd") ;;
    case) resolved_cases+=("$rest") ;;
  esac
done <<<"$resolved"

# The errno numbers come from the target's own headers (EOPNOTSUPP is 95
# on x86 but 122 on MIPS), through its compiler.
cc=$triplet-gcc
command -v "$cc" >/dev/null || [ "$(gcc -dumpmachine)" != "$triplet" ] || cc=gcc
for t in apt-get apt-cache dpkg-deb depmod flock cpio gzip tar perl xz zstd readelf timeout "$cc"; do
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
# The emulator first: apt_for then points apt at the series' lists.
qemu_tree "${qemu[0]}"
qemu_bin=$qemu_dir/bin/${qemu[0]}
[ -x "$qemu_bin" ] || fail "the cache's qemu has no ${qemu[0]}: add its package to tests/system/qemu"
echo "$name: qemu $qemu_version, from the cache ($qemu_dir)"
apt_for "$series"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Busybox first: kernel_tree returns holding the cache's shared lock, under
# which nothing more is fetched.
if [ -n "$bbsource" ]; then
  busybox=$(bash "$here/bbbuild.sh" "$cache" "$series" "$bbsource") || exit $?
else
  busybox_of "$deb_arch" "$series"
fi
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
  kversion=$sversion
else
  kernel_tree "$arch" "$deb_arch" "$series" "$meta" "$flavour" "$suffix"
  kernel=$(find "$ktree/boot" -maxdepth 1 -type f | head -n 1)
  moddir=$ktree/modules
  echo "$name: kernel $kpkg $kversion${kparts:+ (${kparts// /, })}, from the cache ($ktree)"
fi
# The cases and the tables hold for the series' kernel version: a series
# named otherwise ("newest") whose suites have moved on to another one
# has answers that no one has compared with them yet.
case $kversion in
  "$series_kernel".*|"$series_kernel"-*) ;;
  *) fail "series $series is kernel $series_kernel in tests/system/series, but its suites now have $kversion: run its guests, correct the cases where the answers moved, and set its kernel= to the new version" ;;
esac
# kernel_tree returned holding the cache's shared lock (file descriptor 8):
# what this guest takes from the kernel tree is copied out before it closes.
cp "$kernel" "$work/" && kernel=$work/$(basename "$kernel")
machine=("${qemu[@]:1}")
dtbfile=''
if [ -n "$dtb" ]; then
  [ -f "$ktree/dtbs/$dtb" ] || fail "no $dtb in $kpkg"
  cp "$ktree/dtbs/$dtb" "$work/" && dtbfile=$work/$dtb
fi
if [ -n "$dtedit" ]; then
  rigdata dtedit "$dtedit" "$series" >"$work/edits" 2>"$work/edits.err" ||
    fail "$(cat "$work/edits.err")"
fi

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
# looks in; a static one alone. A 32-bit build's loader and libraries come
# from the root of the architecture whose loader it names (armhf's and
# armel's differ).
copy_with_libs() {
  cp "$1" "$root/$2"
  local interp lib from d lroot='' ltriplet r ldir
  interp=$(readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  [ -n "$interp" ] || return 0
  # The 32-bit roots first: this machine's own root may hold an i386 loader
  # too (/lib/ld-linux.so.2), with no i386 libraries beside it.
  for r in "${abi32_roots[@]}" "$triplet=$libroot"; do
    [ -e "${r#*=}$interp" ] || continue
    lroot=${r#*=} ltriplet=${r%%=*}; break
  done
  [ -n "$lroot" ] || fail "no $interp under $libroot ${abi32_roots[*]#*=} for $1"
  lroot=${lroot%/}
  # The loader looks in its multiarch directory, which for i686-linux-gnu's
  # libraries is i386-linux-gnu.
  ldir=$(dpkg-architecture -t "$ltriplet" -qDEB_HOST_MULTIARCH 2>/dev/null) || ldir=$ltriplet
  mkdir -p "$root$(dirname "$interp")" "$root/lib/$ldir"
  cp -L "$lroot$interp" "$root$interp"
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    from=''
    for d in lib/$ltriplet lib/$ldir lib lib64 usr/lib/$ltriplet usr/lib/$ldir usr/lib; do
      [ -e "$lroot/$d/$lib" ] && { from=$lroot/$d/$lib; break; }
    done
    [ -n "$from" ] || fail "no $lib under $lroot for $1"
    cp -L "$from" "$root/lib/$ldir/$lib"
  done
}
for i in "${!labels[@]}"; do
  copy_with_libs "${tools[$i]}" "phyx-${labels[$i]}"
  [ -z "${helpers[$i]}" ] || copy_with_libs "${helpers[$i]}" "strerror-${labels[$i]}"
done

# Interfaces made at run time need an ip that makes every kind of link and
# network namespaces: busybox's makes few. Where the guest runs this
# machine's own architecture, the machine's iproute2 goes in with every
# library it needs, in the place of busybox's.
if [ ${#if_name[@]} -gt 0 ] && [ "$(gcc -dumpmachine 2>/dev/null)" = "$triplet" ] &&
   command -v ip >/dev/null && command -v ldd >/dev/null; then
  # ip netns keeps its names under /var/run/netns.
  mkdir -p "$root/sbin" "$root/run/netns" "$root/var" && ln -s ../run "$root/var/run"
  cp "$(command -v ip)" "$root/sbin/ip"
  while read -r lib; do
    case $lib in
      */ld-linux*) mkdir -p "$root$(dirname "$lib")"; cp -L "$lib" "$root$lib" ;;
      /*) cp -L "$lib" "$root/lib/$triplet/" ;;
    esac
  done < <(ldd "$(command -v ip)" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^[ \t]*\(\/[^ ]*\) (.*/\1/p')
fi

# Every run the guest makes, one line each, in the order it makes them within
# a phase: PHASE|NS|KEY|LABEL|TARGET|OPERANDS|EXPECTED, TARGET the index of
# the nic line, iN for the iface line N, "-" for the cases that name no
# interface. Both the guest's plan and the comparison read it; a run is
# known to both by its index. Each target's cases run under every build.
runs=()
declare -A cases_of=()
targets=()
for c in "${resolved_cases[@]}"; do
  target=${c%%|*}
  [ -n "${cases_of[$target]+set}" ] || targets+=("$target")
  cases_of[$target]+="${c#*|}"$'\n'
done
for target in "${targets[@]}"; do
  for l in "${labels[@]}"; do
    while IFS='|' read -r key phase ns cname operands expected; do
      [ -n "$key" ] || continue
      runs+=("$phase|$ns|$key/$l/$cname|$l|$target|$operands|$expected")
    done <<<"${cases_of[$target]}"
  done
done
# The phases that need a lower NIC: only an iface names one.
declare -A lowers_of=([lower-down]='' [no-carrier]='') ifaces_of=([lower-down]='' [no-carrier]='')
for r in "${runs[@]}"; do
  IFS='|' read -r phase _ key _ target _ <<<"$r"
  case $phase in lower-down|no-carrier) ;; *) continue ;; esac
  l=${if_lower[${target#i}]}
  [[ " ${lowers_of[$phase]} " == *" $l "* ]] || lowers_of[$phase]+=" $l"
  [[ " ${ifaces_of[$phase]} " == *" ${target#i} "* ]] || ifaces_of[$phase]+=" ${target#i}"
done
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

# The NICs on qemu's command line, each on a user network of its own, netdev
# nI for the monitor's set_link.
for i in "${!nics[@]}"; do
  read -r kind model _ _ <<<"${nics[$i]}"
  case $kind in
    pci) machine+=(-device "$model,netdev=n$i,romfile=" -netdev "user,id=n$i,restrict=on") ;;
    sysbus) machine+=(-device "$model,netdev=n$i" -netdev "user,id=n$i,restrict=on") ;;
    # A USB NIC, on an xHCI controller the first one adds.
    usb) [[ " ${machine[*]} " == *" qemu-xhci,id=usbnics "* ]] || machine+=(-device "qemu-xhci,id=usbnics")
         machine+=(-device "$model,bus=usbnics.0,netdev=n$i" -netdev "user,id=n$i,restrict=on") ;;
    board) if [ "$model" = - ]; then machine+=(-nic "user,id=n$i,restrict=on")
           else machine+=(-nic "user,id=n$i,model=$model,restrict=on"); fi ;;
    *) fail "unknown NIC kind $kind" ;;
  esac
done

# The guest's init is guest-init.sh; what it works on is the plan, files
# under /plan (see that script's header).
cp "$here/guest-init.sh" "$root/init"
chmod +x "$root/init"
plan=$root/plan
mkdir -p "$plan"
for rel in "${order[@]}"; do basename "$rel"; done >"$plan/modules"
for i in "${!nics[@]}"; do
  read -r _ _ driver _ <<<"${nics[$i]}"
  dev=''
  [[ $driver != *@* ]] || { dev=${driver#*@}; driver=${driver%%@*}; }
  echo "$i|$driver|$dev"
done >"$plan/nics"
for i in "${!labels[@]}"; do
  [ -z "${helpers[$i]}" ] && continue
  for e in $enames; do echo "${labels[$i]}|${errno_of[$e]}|$e"; done
done >"$plan/texts"
for i in "${!if_name[@]}"; do echo "$i|${if_name[$i]}|${if_ns[$i]}|${if_cmd[$i]}"; done >"$plan/ifaces"
for i in "${!nics[@]}"; do
  read -r _ _ _ file <<<"${nics[$i]}"
  [ "$file" = - ] || echo "$i"
done >"$plan/carrier-up"
# plan_runs PHASE nic|iface|all: the runs of that phase for nic lines and
# the cases that name none, for iface lines, or both, nic lines first.
plan_runs() {
  local idx r phase ns key label target operands expected t
  for idx in "${!runs[@]}"; do
    r=${runs[$idx]}
    IFS='|' read -r phase ns key label target operands expected <<<"$r"
    [ "$phase" = "$1" ] || continue
    case $target in -) t=- ;; i*) t=iface:${if_name[${target#i}]} ;; *) t=nic:$target ;; esac
    case $2 in nic) [[ $target != i* ]] || continue ;; iface) [[ $target == i* ]] || continue ;; esac
    echo "$idx|$t|$ns|$label|$operands"
  done
}
plan_runs down nic >"$plan/runs-down-nic"
plan_runs down iface >"$plan/runs-down-iface"
{ plan_runs up nic; plan_runs up iface; } >"$plan/runs-up"
for phase in lower-down no-carrier; do
  plan_runs "$phase" iface >"$plan/runs-$phase"
  for l in ${lowers_of[$phase]}; do echo "$l"; done >"$plan/lowers-$phase"
  for i in ${ifaces_of[$phase]}; do echo "${if_name[$i]}|${if_ns[$i]}"; done >"$plan/settle-$phase"
done
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
# Left out of the boot: the self-tests of the kernel's crypto and its
# jitter entropy source, and the parsing of its module-signing keys, none of
# which a case needs (a module whose signature goes unchecked still loads:
# module_sig_check refuses it only when is_module_sig_enforced, which
# Debian's kernels are under Secure Boot alone). What it saves under
# emulation: doc/DEVELOPING.md, "Measurements".
cmdline="console=$console $append cryptomgr.notests"
cmdline+=" initcall_blacklist=jent_mod_init,load_system_certificate_list,clk_debug_init"
cmdline+=" loglevel=1 panic=-1 rdinit=/init"

# The device tree, edited: the kernel package's, or the one qemu writes
# for the machine, which holds the initrd's place and so is dumped for this
# initrd, with the same arguments.
if [ -n "$dtedit" ]; then
  if [ -z "$dtbfile" ]; then
    "$qemu_bin" "${machine[@]}" -machine "dumpdtb=$work/machine.dtb" -nographic -monitor none \
      -kernel "$kernel" -initrd "$work/initrd.gz" -append "$cmdline" </dev/null >"$work/dump.log" 2>&1 || true
    [ -s "$work/machine.dtb" ] || { cat "$work/dump.log" >&2; fail "qemu wrote no device tree"; }
    dtbfile=$work/machine.dtb
  fi
  cp "$dtbfile" "$work/edited.dtb"
  bash "$here/dtedit.sh" "$work/edited.dtb" "$work/edits" || fail "the edits in $dtedit did not apply"
  dtbfile=$work/edited.dtb
fi
[ -z "$dtbfile" ] || machine+=(-dtb "$dtbfile")

# The monitor, on a pair of pipes, only where a case wants a carrier dropped.
monitor=(-monitor none) mpid=''
if [ -n "${lowers_of[no-carrier]}" ]; then
  mkfifo "$work/mon.in" "$work/mon.out"
  monitor=(-monitor "pipe:$work/mon")
  cat "$work/mon.out" >"$work/monitor.log" &
  mpid=$!
fi

# Some boards have no power-off that qemu emulates (the SABRE Lite's guest
# just halts), so qemu is ended once the guest has said it is done.
start=$(date +%s)
: >"$work/console"
"$qemu_bin" "${machine[@]}" -nographic -no-reboot "${monitor[@]}" \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "$cmdline" </dev/null >"$work/console" 2>&1 &
qpid=$!
declare -A dropped=()
while kill -0 "$qpid" 2>/dev/null; do
  if grep -q '@@done' "$work/console" || [ $(( $(date +%s) - start )) -ge "$timeout" ]; then
    # A board that powers off ends qemu itself, at once; one that halts is
    # waited for no longer.
    for _ in 1 2 3 4 5; do kill -0 "$qpid" 2>/dev/null || break; sleep 0.1; done
    kill "$qpid" 2>/dev/null || true; break
  fi
  if [ -n "$mpid" ]; then
    for l in $(grep -ao '@@carrier [0-9]*' "$work/console" | awk '{ print $2 }'); do
      [ -z "${dropped[$l]:-}" ] || continue
      dropped[$l]=1
      echo "set_link n$l off" >"$work/mon.in"
    done
  fi
  sleep 0.2
done
wait "$qpid" 2>/dev/null || true
[ -z "$mpid" ] || kill "$mpid" 2>/dev/null || true
echo "$name: guest ran $(( $(date +%s) - start )) s"
tr -d '\r' <"$work/console" >"$work/log"
[ -z "${PHYX_SYSTEM_LOG:-}" ] || cp "$work/log" "$PHYX_SYSTEM_LOG"

# Firmware and kernel may leave escape codes in front of a line.
if ! grep -q '@@done' "$work/log"; then
  echo "the guest did not finish; its console:"; tail -n 40 "$work/log"; exit 1
fi
res=$work/results
mkdir -p "$res"
sed -n '/@@results/,/@@done/{ /@@/d; p; }' "$work/log" |
  perl -ne 's/[^0-9a-f]//g; print pack("H*", $_)' | gzip -dc | tar -xf - -C "$res" ||
  { echo "the guest's results did not arrive whole; its console:"; tail -n 40 "$work/log"; exit 1; }

failed=0
# The interface each NIC had in the guest, and each iface line's, made.
declare -A ifname_of=([-]=)
for i in "${!nics[@]}"; do
  read -r _ _ driver _ <<<"${nics[$i]}"
  ifn=$(grep -o -m1 "@@if $i .*" "$work/log" | awk '{ print $3 }')
  if [ -n "$ifn" ]; then ifname_of[$i]=$ifn
  else echo "FAIL $driver: no interface of that driver in the guest"; failed=$((failed + 1)); fi
done
for i in "${!if_name[@]}"; do
  if [ "$(cat "$res/make-$i.s" 2>/dev/null)" = 0 ]; then ifname_of[i$i]=${if_name[$i]}
  else
    echo "FAIL ${if_name[$i]}: not made (status $(cat "$res/make-$i.s" 2>/dev/null || echo none))"
    [ ! -s "$res/make-$i.o" ] || sed 's/^/  /' "$res/make-$i.o"
    failed=$((failed + 1))
  fi
done
for l in ${lowers_of[no-carrier]}; do
  [ "$(cat "$res/carrier-$l" 2>/dev/null)" = 0 ] ||
    { echo "FAIL the carrier of nic $l did not drop ($(cat "$res/carrier-$l" 2>/dev/null))"; failed=$((failed + 1)); }
done
# Each run against its case, by check-runs.py in one process.
for idx in "${!runs[@]}"; do
  IFS='|' read -r _ _ key label target operands expected <<<"${runs[$idx]}"
  [ -n "${ifname_of[$target]+set}" ] || continue
  echo "$idx|$key|$label|${operands//\$IF/${ifname_of[$target]}}|$expected"
done >"$work/checks"
"$python3" "$here/check-runs.py" "$res" "$work/checks" "$work/counts" || fail "the runs could not be compared"
read -r bad total <"$work/counts"
failed=$((failed + bad))
echo "$name guest: $((total - failed)) of $total cases matched"
[ "$failed" -eq 0 ]
