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
# to keep the guest's console in. Where PHYX_SYSTEM_RESULTS names a
# directory (CMake gives every system test one), the run's results record,
# GUEST-SERIES.json, goes there whatever the verdict, and none for a run
# that is skipped (runs.py record; doc/DEVELOPING.md, "The results record").
set -euo pipefail
guest=$1 series=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$guest" .guest)-$series

work=$(mktemp -d)
record=${PHYX_SYSTEM_RESULTS:+$PHYX_SYSTEM_RESULTS/$name.json}
# A record left by an earlier run is not this run's: it goes first, so that
# a run killed before its end leaves none.
[ -z "$record" ] || rm -f "$record"
# on_exit STATUS: the record of the run, then the scratch directory.
on_exit() {
  if [ -n "$record" ] && [ "$1" -ne 77 ] && [ -n "${python3:-}" ]; then
    "$python3" "$here/runs.py" record "$guest" "$series" "$work" "$1" "$record" ||
      echo "$name: the results record $record could not be written" >&2
  fi
  rm -rf "$work"
}
trap 'on_exit $?' EXIT
say() { echo "$*" >&2; }
# error TEXT: a failure besides the cases, for the record.
error() { local t=$*; echo "${t//$'\n'/ }" >>"$work/errors"; }
fail() { echo "$name: $*" >&2; error "$*"; exit 1; }

# skip comes from the cache script.
# shellcheck source=debian-cache.sh
. "$here/debian-cache.sh"
# The guest as this series reads it, resolved by rigdata.py, the one reader
# of the rig's data: its settings, its nic and iface lines, and every case.
[ -n "$python3" ] || skip "python3 is not installed"
resolved=$(rigdata resolve "$guest" "$series" 2>&1) || fail "$resolved"
abi32_roots=() arch='' meta='' flavour='' suffix='' ksource=() bbsource='' qemu=() console='' append=''
dtb='' dtedit='' modules=() timeout=300 nics=()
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
  echo "build $label $(realpath "$tool")" >>"$work/facts"
done
# The guest's runner of phyx (tests/runner.c) is the first build's, built
# beside its strerror helper: a build of the guest's own architecture.
runner=${helpers[0]:+${helpers[0]%/*}/phyx_runner}
[ -n "$runner" ] && [ -x "$runner" ] || skip "no runner beside the ${labels[0]} build's strerror helper"

cache=${PHYX_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/phyx-system}
mkdir -p "$cache/$arch"
# The emulator first: apt_for then points apt at the series' lists.
qemu_tree "${qemu[0]}"
qemu_bin=$qemu_dir/bin/${qemu[0]}
[ -x "$qemu_bin" ] || fail "the cache's qemu has no ${qemu[0]}: add its package to tests/system/qemu"
echo "$name: qemu $qemu_version, from the cache ($qemu_dir)"
echo "qemu $qemu_version $(rigdata qemu | awk '{ print $2 }')" >>"$work/facts"
apt_for "$series"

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
  echo "kernel $spkg $sversion 1" >>"$work/facts"
else
  kernel_tree "$arch" "$deb_arch" "$series" "$meta" "$flavour" "$suffix"
  kernel=$(find "$ktree/boot" -maxdepth 1 -type f | head -n 1)
  # An ARM zImage goes to qemu decompressed, kept beside the tree: its own
  # decompressor would run emulated on every boot (kimage.py).
  kernel=$("$python3" "$here/kimage.py" "$kernel" "$ktree/noload.uimage") ||
    fail "the kernel $kernel could not be decompressed"
  moddir=$ktree/modules
  echo "$name: kernel $kpkg $kversion${kparts:+ (${kparts// /, })}, from the cache ($ktree)"
  echo "kernel $kpkg $kversion 0" >>"$work/facts"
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
# modules.dep and modules.builtin are read once, by name.
declare -A loaded=() dep_of=() builtin=()
order=()
if [ ${#modules[@]} -gt 0 ] && [ -n "$moddir" ]; then
  while IFS= read -r line; do
    f=${line%%:*} && f=${f##*/} && f=${f%.xz} && f=${f%.zst} && f=${f%.gz}
    [[ $f != *.ko ]] || [ -n "${dep_of[${f%.ko}]+set}" ] || dep_of[${f%.ko}]=$line
  done <"$moddir/modules.dep"
  while IFS= read -r line; do
    f=${line##*/}
    [[ $f != *.ko ]] || builtin[${f%.ko}]=1
  done <"$moddir/modules.builtin"
fi
load() {
  local line rel d
  [ -n "$moddir" ] || fail "a kernel built from source has no modules: $1"
  line=${dep_of[$1]:-}
  if [ -z "$line" ]; then
    [ -n "${builtin[$1]:-}" ] || fail "no module $1 in $kpkg"
    return 0
  fi
  rel=${line%%:*}
  rel=${rel%.xz} rel=${rel%.zst} rel=${rel%.gz}
  [ -z "${loaded[$rel]:-}" ] || return 0
  for d in ${line#*:}; do
    d=${d##*/} && d=${d%.xz} && d=${d%.zst} && d=${d%.gz}
    load "${d%.ko}"
  done
  loaded[$rel]=1
  order+=("$rel")
}
for m in "${modules[@]}"; do load "$m"; done
[ ${#order[@]} -eq 0 ] || cp "${order[@]/#/$moddir/}" "$root/lib/modules/"
exec 8>&-

# Each binary with the shared libraries it names, at the paths its loader
# looks in; a static one alone. A 32-bit build's loader and libraries come
# from the root of the architecture whose loader it names (armhf's and
# armel's differ).
declare -A multiarch_of=()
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
  if [ -z "${multiarch_of[$ltriplet]:-}" ]; then
    multiarch_of[$ltriplet]=$(dpkg-architecture -t "$ltriplet" -qDEB_HOST_MULTIARCH 2>/dev/null) ||
      multiarch_of[$ltriplet]=$ltriplet
  fi
  ldir=${multiarch_of[$ltriplet]}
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
copy_with_libs "$runner" runner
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
for i in "${!if_name[@]}"; do echo "$i|${if_name[$i]}|${if_ns[$i]}|${if_cmd[$i]}"; done >"$plan/ifaces"
for i in "${!nics[@]}"; do
  read -r _ _ _ file <<<"${nics[$i]}"
  [ "$file" = - ] || echo "$i"
done >"$plan/carrier-up"
# Every run the guest makes, and the table the comparison reads (runs.py):
# each build runs every case of every target. What each phase needs a
# lower NIC for comes with them, and the texts of the errno names the cases
# use, from the builds with a strerror helper.
texted=()
for i in "${!labels[@]}"; do [ -z "${helpers[$i]}" ] || texted+=("${labels[$i]}"); done
"$python3" "$here/runs.py" plan "$guest" "$series" "$plan" "$work/runs" "$cc" "${labels[*]}" "${texted[*]}" ||
  fail "the guest's runs could not be planned"
nocarrier=$(<"$plan/lowers-no-carrier")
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
if [ -n "$nocarrier" ]; then
  mkfifo "$work/mon.in" "$work/mon.out"
  monitor=(-monitor "pipe:$work/mon")
  cat "$work/mon.out" >"$work/monitor.log" &
  mpid=$!
fi

# Some boards have no power-off that qemu emulates (the SABRE Lite's guest
# just halts), so qemu is ended once the guest has said it is done.
start=$EPOCHSECONDS
: >"$work/console"
"$qemu_bin" "${machine[@]}" -nographic -no-reboot "${monitor[@]}" \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "$cmdline" </dev/null >"$work/console" 2>&1 &
qpid=$!
# The console is read as it grows, a line at a time, and the waits are
# reads from a pipe no one writes to: watching a guest for minutes starts
# no process (doc/DEVELOPING.md, "Measurements").
mkfifo "$work/tick"
exec 5<"$work/console" 6<>"$work/tick"
pause() { read -r -t "$1" -u 6 _ || true; }
declare -A dropped=()
finished='' partial='' carrier_re='@@carrier ([0-9]*)(.*)'
# scan LINE: notes the end, and drops each carrier the guest asks to.
scan() {
  local l=$1 n
  [[ $l != *@@done* ]] || finished=1
  while [[ $l =~ $carrier_re ]]; do
    n=${BASH_REMATCH[1]} l=${BASH_REMATCH[2]}
    [ -n "$n" ] && [ -n "$mpid" ] && [ -z "${dropped[$n]:-}" ] || continue
    dropped[$n]=1
    echo "set_link n$n off" >"$work/mon.in"
  done
}
while kill -0 "$qpid" 2>/dev/null; do
  while IFS= read -r line <&5; do scan "$partial$line"; partial=''; done
  partial+=$line
  if [ -n "$finished" ] || [ $((EPOCHSECONDS - start)) -ge "$timeout" ]; then
    # A board that powers off ends qemu itself, at once; one that halts is
    # waited for no longer.
    for _ in 1 2 3 4 5; do kill -0 "$qpid" 2>/dev/null || break; pause 0.1; done
    kill "$qpid" 2>/dev/null || true; break
  fi
  pause 0.2
done
exec 5<&- 6<&-
wait "$qpid" 2>/dev/null || true
[ -z "$mpid" ] || kill "$mpid" 2>/dev/null || true
echo "$name: guest ran $((EPOCHSECONDS - start)) s"
tr -d '\r' <"$work/console" >"$work/log"
[ -z "${PHYX_SYSTEM_LOG:-}" ] || cp "$work/log" "$PHYX_SYSTEM_LOG"

# Firmware and kernel may leave escape codes in front of a line.
if ! grep -q '@@done' "$work/log"; then
  error "the guest did not finish within $timeout s"
  echo "the guest did not finish; its console:"; tail -n 40 "$work/log"; exit 1
fi
res=$work/results
mkdir -p "$res"
sed -n '/@@results/,/@@done/{ /@@/d; p; }' "$work/log" |
  perl -MMIME::Base64 -ne '$in = 0 if /^====/; print decode_base64($_) if $in; $in = 1 if /^begin-base64 /' |
  gzip -dc | tar -xf - -C "$res" ||
  { error "the guest's results did not arrive whole"
    echo "the guest's results did not arrive whole; its console:"; tail -n 40 "$work/log"; exit 1; }

failed=0
# The interface each NIC had in the guest, and each iface line's, made:
# their runs are compared.
echo - >"$work/ifnames"
for i in "${!nics[@]}"; do
  read -r _ _ driver _ <<<"${nics[$i]}"
  ifn=$(grep -o -m1 "@@if $i .*" "$work/log" | awk '{ print $3 }')
  if [ -n "$ifn" ]; then echo "$i $ifn" >>"$work/ifnames"
  else echo "FAIL $driver: no interface of that driver in the guest"; failed=$((failed + 1))
       error "nic $i ($driver): no interface of that driver in the guest"; fi
done
for i in "${!if_name[@]}"; do
  if [ "$(cat "$res/make-$i.s" 2>/dev/null)" = 0 ]; then echo "i$i ${if_name[$i]}" >>"$work/ifnames"
  else
    echo "FAIL ${if_name[$i]}: not made (status $(cat "$res/make-$i.s" 2>/dev/null || echo none))"
    error "iface ${if_name[$i]}: not made (status $(cat "$res/make-$i.s" 2>/dev/null || echo none))"
    [ ! -s "$res/make-$i.o" ] || sed 's/^/  /' "$res/make-$i.o"
    failed=$((failed + 1))
  fi
done
for l in $nocarrier; do
  [ "$(cat "$res/carrier-$l" 2>/dev/null)" = 0 ] ||
    { echo "FAIL the carrier of nic $l did not drop ($(cat "$res/carrier-$l" 2>/dev/null))"; failed=$((failed + 1))
      error "the carrier of nic $l did not drop"; }
done
"$python3" "$here/runs.py" check "$res" "$work/runs" "$work/ifnames" "$work/counts" ||
  fail "the runs could not be compared"
read -r bad total <"$work/counts"
failed=$((failed + bad))
echo "$name guest: $((total - failed)) of $total cases matched"
[ "$failed" -eq 0 ]
