# debian-cache.sh: sourced by run-guest.sh, kbuild.sh, bbbuild.sh and
# qemu_test.sh. Debian's packages for a guest, each
# series read from its own suites through private apt lists in the cache,
# and the cache itself: looked up at most once a day, downloaded and
# unpacked under a lock, and kept to what the guests use, so that a guest
# that has run once runs again with apt unavailable.
#
# Needs: $here (tests/system), say (a message to standard error) and fail;
# $cache (the cache's root) when its functions run.
# PHYX_SYSTEM_LOOKUP_AGE: seconds a look-up is trusted (a day by default).

# skip WHY: what is missing, said, and exit 77; under CI=true, which
# installs everything the tests need, exit 1. Through say, to standard
# error: skip also runs inside $(...), whose exit status set -e then passes
# on.
skip() {
  say "skipped: $*"
  if [ "${CI:-}" = true ]; then say "CI installs everything this test needs: failing"; exit 1; fi
  exit 77
}

max_age=${PHYX_SYSTEM_LOOKUP_AGE:-86400}
# debian_archive: where Debian's archive is, from the machine's apt sources.
. "$here/../../cmake/debian-sources.sh"

# rigdata MODE...: the rig's data, as rigdata.py reads them (Debian's python3
# first: a version manager's shim on PATH starts far slower).
python3=$(command -v /usr/bin/python3 || command -v python3 || true)
rigdata() {
  [ -n "$python3" ] || skip "python3 is not installed"
  "$python3" "$here/rigdata.py" "$@"
}

# The suites of a series, its kernel's version, and every Debian
# architecture it lists.
series_line() { rigdata series "$1"; }

# apt_for SERIES [deb-src]: apt_o, the options that point apt-get and
# apt-cache at that series' private lists (of source packages, with
# deb-src, in a directory of their own), written on first use; and
# series_kernel, the version of the kernel the series' cases hold for.
apt_for() {
  local line suites archs
  line=$(series_line "$1")
  [ -n "$line" ] || fail "no series $1 in series"
  read -r _ suites series_kernel archs <<<"$line"
  apt_lists "$1${2:+-src}" "$suites" "$archs" "${2:-deb}"
}

# apt_lists NAME SUITES ARCHS TYPE: apt_o for private lists of type TYPE
# (deb, deb-src) under the cache's apt/NAME, of the comma list SUITES, for
# this machine's architecture and the Debian architectures ARCHS.
apt_lists() {
  local a=$cache/apt/$1 suites=$2 archs=$3 type=$4 suite url
  mkdir -p "$a/lists/partial" "$a/archives/partial"
  [ -e "$a/status" ] || : >"$a/status"
  # The lists written last stand when the machine's sources no longer name
  # an archive: a guest that has run once still runs.
  if debian_archive 2>"$a/archive.err"; then
    for suite in ${suites//,/ }; do
      case $suite in
        *-security) url=$debian_security_url ;;
        *) url=$debian_url ;;
      esac
      echo "$type [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $url $suite main"
    done >"$a/sources.list.$$"
    mv "$a/sources.list.$$" "$a/sources.list"
  elif [ ! -s "$a/sources.list" ]; then
    skip "$(cat "$a/archive.err")"
  fi
  apt_archs=$archs
  apt_o=(-o "Dir::Etc::SourceList=$a/sources.list" -o Dir::Etc::SourceParts=/dev/null
         -o "Dir::State=$a" -o "Dir::State::Lists=$a/lists" -o "Dir::State::status=$a/status"
         -o "Dir::Cache=$a" -o "Dir::Cache::Archives=$a/archives" -o Dir::Cache::pkgcache=
         -o Dir::Cache::srcpkgcache= -o "APT::Architecture=$(dpkg --print-architecture)"
         -o "APT::Architectures=$(dpkg --print-architecture)${archs:+,${archs// /,}}"
         -o Acquire::Retries=2 -o Acquire::http::Timeout=30 -o APT::Sandbox::User=root
         -o Acquire::Languages=none -o Acquire::GzipIndexes=true)
}

# fresh FILE: true when FILE was written less than max_age seconds ago.
fresh() { [ -s "$1" ] && [ $(( $(date +%s) - $(stat -c %Y "$1") )) -lt "$max_age" ]; }

# apt_update SERIES: the private lists brought up to date, at most once a
# day; a failure leaves the old lists (if any) in use.
apt_update() {
  local a=$cache/apt/$1
  (
    flock 9
    # Lists read for fewer architectures than the series now lists are read
    # again at once: an architecture added to it must not wait a day.
    same=0
    [ "$(cat "$a/architectures" 2>/dev/null)" != "$apt_archs" ] || same=1
    fresh "$a/updated" && [ $same = 1 ] && exit 0
    # An archive that did not answer is asked again an hour later at the
    # soonest, not by every guest of the run in turn.
    if [ -s "$a/failed" ] && [ $(( $(date +%s) - $(stat -c %Y "$a/failed") )) -lt 3600 ] &&
       [ "$max_age" -gt 0 ] && [ $same = 1 ]; then
      exit 0
    fi
    if timeout 120 apt-get "${apt_o[@]}" -qq update >"$a/update.log" 2>&1; then
      date -u +%FT%TZ >"$a/updated"
      echo "$apt_archs" >"$a/architectures"
      rm -f "$a/failed"
    else
      date -u +%FT%TZ >"$a/failed"
      echo "apt-get update of the $1 lists failed (see $a/update.log)" >&2
    fi
  ) 9>"$a/.lock"
}

# lookup SERIES NAME COMMAND...: what COMMAND prints, remembered for a day
# in the cache under NAME. When apt cannot answer, the last answer stands,
# and the guest says from when it is.
lookup() {
  local f=$cache/lookups/$1/$2 out
  if fresh "$f"; then cat "$f"; return 0; fi
  mkdir -p "$(dirname "$f")"
  apt_update "$1"
  if out=$("${@:3}" 2>/dev/null) && [ -n "$out" ]; then
    printf '%s\n' "$out" >"$f.new" && mv "$f.new" "$f"
    printf '%s\n' "$out"
    return 0
  fi
  [ -s "$f" ] || return 1
  echo "apt gave no answer for $2 on $1: using its answer of $(date -u -r "$f" +%FT%TZ)" >&2
  cat "$f"
}

# candidate PKG:ARCH: the version apt would take.
candidate() {
  timeout 60 apt-cache "${apt_o[@]}" show --no-all-versions "$1" | sed -n 's/^Version: //p' | head -n 1
}
# kernel_of META:ARCH FLAVOUR SUFFIX: the kernel package the metapackage
# depends on today, its version, and the packages that hold its files where
# they are others: "PKG VERSION [PART...]". From 7.x, Debian's
# linux-image-KVER-FLAVOUR is empty and depends on the image's, the
# modules' and the base files' packages, and SUFFIX -unsigned names
# linux-binary-unsigned-KVER-FLAVOUR, where it was a suffix of the image
# package's name (doc/DEVELOPING.md, "The cache, and running offline").
kernel_of() {
  local abi pkg version arch=${1#*:} binary part record rc=0
  abi=$(timeout 60 apt-cache "${apt_o[@]}" show --no-all-versions "$1" |
        sed -n "s/^Depends:.*linux-image-\([0-9][^ ,]*\)-$2\b.*/\1/p" | head -n 1)
  [ -n "$abi" ] || return 1
  pkg=linux-image-$abi-$2
  # The record whole first: grep -q on a pipe would end apt-cache with
  # SIGPIPE now and then, and pipefail would take a split kernel for the
  # old layout (seen on a cold cache). apt-cache's time-out fails the
  # look-up; a package it does not know (exit 100) is no split kernel.
  record=$(timeout 60 apt-cache "${apt_o[@]}" show --no-all-versions "$pkg:$arch" 2>/dev/null) || rc=$?
  [ "$rc" -ne 124 ] || return 1
  if grep -q "^Depends:.* linux-binary-$abi-$2 " <<<"$record"; then
    binary=linux-binary${3:+-${3#-}}-$abi-$2
    version=$(candidate "$binary:$arch")
    [ -n "$version" ] || return 1
    # All three from one build of the kernel.
    for part in "linux-modules-$abi-$2" "linux-base-$abi-$2"; do
      [ "$(candidate "$part:$arch")" = "$version" ] || return 1
    done
    echo "$pkg $version $binary linux-modules-$abi-$2 linux-base-$abi-$2"
    return 0
  fi
  pkg=$pkg$3
  version=$(candidate "$pkg:$arch")
  [ -n "$version" ] && echo "$pkg $version"
}

# download PKG:ARCH VERSION DIR: the package's .deb in DIR; prints its path.
download() {
  local file
  mkdir -p "$3"
  (cd "$3" && timeout 900 apt-get "${apt_o[@]}" download -q "$1=$2" >/dev/null 2>&1) ||
    return 1
  file=$(find "$3" -maxdepth 1 -name "${1%%:*}_*.deb" | head -n 1)
  [ -s "$file" ] && echo "$file"
}

# wanted ARCH SERIES META: what every guest of that architecture and kernel
# loads on that series, "module NAME" and "dtb NAME" lines, so that one
# pruned kernel serves them all (rigdata.py reads the guest files).
wanted() {
  rigdata wanted "$1" "$2" "$3" ||
    fail "the guest files do not say what the $1 kernel of $2 must hold"
}

# modname PATH: a module file's name without .ko and compression suffix.
modname() { local b=${1##*/}; b=${b%.xz}; b=${b%.zst}; b=${b%.gz}; echo "${b%.ko}"; }

# prune_kernel KVER WANTED TREE DEB...: from the unpacked packages (one, or
# from 7.x the image's, the modules' and the base files'), only the kernel
# image, modules.dep and modules.builtin, the wanted modules with all they
# need (decompressed: busybox's insmod reads plain files), and the wanted
# device trees.
prune_kernel() {
  local kver=$1 want=$2 tree=$3 tmp base moddir image rel dep n kind entry deb
  shift 3
  tmp=$tree.unpack
  rm -rf "$tmp" "$tree.new" && mkdir -p "$tmp" "$tree.new/boot" "$tree.new/modules" "$tree.new/dtbs"
  for deb in "$@"; do dpkg-deb -x "$deb" "$tmp"; done
  # The image is /boot/vmlinuz-KVER up to 6.12, usr/lib/modules/KVER/vmlinuz
  # (vmlinuz.unsigned unsigned) from 7.x; the tree keeps it as boot/vmlinuz-KVER.
  image=$(find "$tmp/boot" -maxdepth 1 \( -name "vmlinuz-$kver" -o -name "vmlinux-$kver" \) 2>/dev/null | head -n 1)
  [ -n "$image" ] || image=$(find "$tmp/usr/lib/modules/$kver" -maxdepth 1 \
                                \( -name vmlinuz -o -name vmlinux -o -name 'vmlinu[xz].unsigned' \) 2>/dev/null | head -n 1)
  [ -n "$image" ] || fail "no kernel image in $*"
  entry=${image##*/} && entry=${entry%.unsigned} && entry=${entry%-"$kver"}
  cp "$image" "$tree.new/boot/$entry-$kver"
  # Debian 13 has merged /usr: its modules are under usr/lib/modules.
  for base in "$tmp" "$tmp/usr"; do [ -d "$base/lib/modules/$kver" ] && break; done
  moddir=$base/lib/modules/$kver
  [ -d "$moddir" ] || fail "no modules for $kver in $*"
  # The package ships no modules.dep: it is made at install time.
  depmod -b "$base" "$kver"
  cp "$moddir/modules.dep" "$moddir/modules.builtin" "$tree.new/modules/"
  declare -A seen=()
  keep() {  # keep NAME: the module file and what it needs
    local line
    line=$(awk -F: -v m="$1" '{ f = $1; sub(/.*\//, "", f); sub(/\.(xz|zst|gz)$/, "", f); if (f == m ".ko") { print; exit } }' "$moddir/modules.dep")
    [ -n "$line" ] || return 0
    rel=${line%%:*}
    [ -z "${seen[$rel]:-}" ] || return 0
    seen[$rel]=1
    mkdir -p "$tree.new/modules/$(dirname "$rel")"
    case $rel in
      *.xz) xz -dc "$moddir/$rel" >"$tree.new/modules/${rel%.xz}" ;;
      *.zst) zstd -qdc "$moddir/$rel" >"$tree.new/modules/${rel%.zst}" ;;
      *.gz) gzip -dc "$moddir/$rel" >"$tree.new/modules/${rel%.gz}" ;;
      *) cp "$moddir/$rel" "$tree.new/modules/$rel" ;;
    esac
    for dep in ${line#*:}; do keep "$(modname "$dep")"; done
  }
  while read -r kind entry; do
    case $kind in
      module) keep "$entry" ;;
      dtb) n=$(find "$tmp" -name "$entry" | head -n 1)
           [ -z "$n" ] || cp "$n" "$tree.new/dtbs/" ;;
    esac
  done <<<"$want"
  printf '%s\n' "$want" >"$tree.new/.wanted"
  rm -rf "$tmp" "$tree"
  mv "$tree.new" "$tree"
}

# kernel_tree ARCH DEBARCH SERIES META FLAVOUR SUFFIX: sets kpkg, kversion,
# kparts (the packages of its files, where they are others), kver and
# ktree, the pruned kernel in the cache, fetching it first when it
# is missing or lacks what a guest now wants, and returns holding the shared
# lock on file descriptor 8: the tree stays as it is until the caller has
# copied out what it needs and closes 8. The tree keeps what every run that
# shared it wanted, so trees of the project with other guests add to it
# rather than prune each other's modules.
kernel_tree() {
  local arch=$1 darch=$2 series=$3 meta=$4 flavour=$5 suffix=$6 line want dir p deb debs tries=0
  line=$(lookup "$series" "$meta-$darch" kernel_of "$meta:$darch" "$flavour" "$suffix") ||
    skip "apt knows no $meta for $darch on $series, and the cache has none"
  read -r kpkg kversion kparts <<<"$line"
  [ -n "$kversion" ] || skip "apt knows no version of $kpkg for $darch on $series"
  kver=${kpkg#linux-image-}
  kver=${kver%"$suffix"}
  ktree=$cache/$arch/${kpkg}_$kversion
  want=$(wanted "$arch" "$series" "$meta")
  # has_all: the pruned tree holds everything this guest's tree wants.
  has_all() { [ -f "$ktree/.wanted" ] && [ -z "$(comm -13 "$ktree/.wanted" <(printf '%s\n' "$want"))" ]; }
  while :; do
    exec 8>>"$cache/$arch/.lock"
    flock -s 8
    if has_all; then
      # When a run last used the tree: what no run has used for a week goes.
      touch "$ktree/.used"
      return 0
    fi
    exec 8>&-
    tries=$((tries + 1))
    [ "$tries" -le 3 ] || fail "the cached kernel $ktree keeps losing what this guest loads"
    (
      flock 9
      if ! has_all; then
        dir=$cache/$arch/.download
        rm -rf "$dir"
        debs=()
        for p in ${kparts:-$kpkg}; do
          deb=$(download "$p:$darch" "$kversion" "$dir") || skip "cannot download $p $kversion for $darch"
          debs+=("$deb")
        done
        prune_kernel "$kver" "$( { [ ! -f "$ktree/.wanted" ] || cat "$ktree/.wanted"; printf '%s\n' "$want"; } | sort -u)" "$ktree" "${debs[@]}"
        touch "$ktree/.used"
        rm -rf "$dir"
        prune_unused "$cache/$arch" "$ktree"
      fi
    ) 9>"$cache/$arch/.lock" || exit $?
  done
}

# prune_unused DIR KEEP: the kernels, busyboxes and qemus in DIR that no run
# has used for a week, KEEP aside; called under DIR's exclusive lock.
prune_unused() {
  local t
  for t in "$1"/linux-image-*_* "$1"/busybox_* "$1"/qemu_*; do
    [ -d "$t" ] && [ "$t" != "$2" ] || continue
    # A tree from before runs kept the time starts its week now.
    [ -e "$t/.used" ] || touch "$t/.used"
    [ -n "$(find "$t" -maxdepth 1 -name .used -mtime -7)" ] || rm -rf "$t"
  done
}

# busybox_of DEBARCH SERIES: sets busybox, the static busybox of that
# series' suite, from the cache.
busybox_of() {
  local darch=$1 series=$2 version dir deb tree
  version=$(lookup "$series" "busybox-static-$darch" candidate "busybox-static:$darch") ||
    skip "apt knows no busybox-static for $darch on $series, and the cache has none"
  tree=$cache/$arch/busybox_$version
  busybox=$tree/busybox
  if [ -x "$busybox" ]; then touch "$tree/.used"; return 0; fi
  (
    flock 9
    if [ ! -x "$busybox" ]; then
      dir=$cache/$arch/.download-busybox
      rm -rf "$dir"
      deb=$(download "busybox-static:$darch" "$version" "$dir") || skip "cannot download busybox-static for $darch"
      dpkg-deb -x "$deb" "$dir/root"
      mkdir -p "$tree"
      # Debian 13 has merged /usr: its busybox is in usr/bin.
      cp "$(find "$dir/root/bin" "$dir/root/usr/bin" -name busybox 2>/dev/null | head -n 1)" "$busybox"
      touch "$tree/.used"
      rm -rf "$dir"
    fi
  ) 9>"$cache/$arch/.lock"
  [ -x "$busybox" ] || fail "no busybox at $busybox"
}

# build_once OUT LOCK: for what kbuild.sh and bbbuild.sh build into the
# cache as the file OUT. When OUT is there, prints it and ends the script;
# else takes the lock file LOCK for the rest of the script (two guests never
# build the same thing at once), looks again, since another run may have
# built it meanwhile, and sets jobs, make's job count: PHYX_BUILD_JOBS, or
# the CPUs this process may use, at most 6, as the machine is shared.
build_once() {
  if [ -f "$1" ]; then echo "$1"; exit 0; fi
  exec 9>"$2"
  flock 9
  if [ -f "$1" ]; then echo "$1"; exit 0; fi
  jobs=${PHYX_BUILD_JOBS:-$(nproc)}
  [ -n "${PHYX_BUILD_JOBS:-}" ] || [ "$jobs" -le 6 ] || jobs=6
}

# qemu_tree EMULATOR: sets qemu_dir and qemu_version, the cache's qemu:
# Debian's build of the file "qemu", with every library it links and its
# own loader, and bin/ a script for each system emulator a guest file
# names, which runs it from there. It is fetched first when the cache has
# none, or none with EMULATOR (a guest file added since): the packages and
# all they depend on, from an empty package status, unpacked with
# dpkg-deb. Needs no lock once there: a tree that a run used in the last
# week is never pruned.
qemu_tree() {
  local line suites want packages version tree a=$cache/apt/qemu
  line=$(rigdata qemu) || fail "the file qemu cannot be read"
  read -r suites want packages <<<"$line"
  apt_lists qemu "$suites" "" deb
  # Backports is NotAutomatic: apt takes its qemu only when told to prefer
  # the suite.
  apt_o+=(-o "APT::Default-Release=${suites%%,*}")
  version=$(lookup qemu qemu-version candidate "${packages%% *}") ||
    skip "apt knows no ${packages%% *} in $suites, and the cache has none"
  case ${version#*:} in
    "$want".*) ;;
    *) fail "tests/system/qemu says qemu $want, but its suites now have $version: run every guest, correct the cases where the answers moved, and set its version" ;;
  esac
  qemu_version=${version#*:}
  tree=$cache/qemu/qemu_$qemu_version
  qemu_dir=$tree
  mkdir -p "$cache/qemu"
  if [ -f "$tree/.complete" ] && [ -x "$tree/bin/$1" ]; then touch "$tree/.used"; return 0; fi
  (
    flock 9
    [ ! -f "$tree/.complete" ] || [ ! -x "$tree/bin/$1" ] || exit 0
    rm -rf "$a/archives"/*.deb "$tree.new"
    local p pins=()
    for p in $packages; do pins+=("$p=$version"); done
    timeout 900 apt-get "${apt_o[@]}" -qq -y -d --no-install-recommends install "${pins[@]}" \
      >"$a/install.log" 2>&1 || skip "cannot download qemu $version (see $a/install.log)"
    mkdir -p "$tree.new/unpack"
    for p in "$a/archives"/*.deb; do dpkg-deb -x "$p" "$tree.new/unpack"; done
    qemu_prune "$tree.new" "$(rigdata emulators)"
    rm -rf "$a/archives"/*.deb
    # The scripts run it, or the tree is no good.
    "$(find "$tree.new/bin" -name 'qemu-system-*' | head -n 1)" --version >"$tree.new/version" 2>&1 ||
      fail "the unpacked qemu does not run: $(cat "$tree.new/version")"
    grep -q "version ${qemu_version%%+*}" "$tree.new/version" ||
      fail "the unpacked qemu says $(head -n 1 "$tree.new/version"), not $qemu_version"
    touch "$tree.new/.used" "$tree.new/.complete"
    rm -rf "$tree"
    mv "$tree.new" "$tree"
    prune_unused "$cache/qemu" "$tree"
  ) 9>"$cache/qemu/.lock" || exit $?
}

# qemu_prune TREE EMULATORS: from TREE/unpack, those emulators, the
# libraries and the firmware, into TREE/root; and TREE/bin, a script for
# each emulator. The qemu-bundle link beside the loader keeps qemu from the
# host's firmware, module and configuration folders, and no module is kept
# (doc/DEVELOPING.md, "The emulator", says why).
qemu_prune() {
  local u=$1/unpack r=$1/root ma interp loader e d
  ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  mkdir -p "$r/usr/bin" "$r/usr/share" "$r/usr/lib" "$1/bin"
  for e in $2; do
    [ -f "$u/usr/bin/$e" ] || fail "no $e in the packages of tests/system/qemu"
    mv "$u/usr/bin/$e" "$r/usr/bin/"
  done
  rm -rf "$u/usr/lib/$ma/qemu"
  # Libraries: Debian 12's packages keep them in /lib and /usr/lib.
  for d in lib/$ma usr/lib/$ma; do
    mkdir -p "$r/$d"
    [ ! -d "$u/$d" ] || cp -a "$u/$d/." "$r/$d/"
  done
  for d in usr/share/qemu usr/share/seabios usr/lib/ipxe usr/lib/riscv64-linux-gnu; do
    [ ! -d "$u/$d" ] || { mkdir -p "$r/${d%/*}"; mv "$u/$d" "$r/$d"; }
  done
  rm -rf "$u"
  e=$(find "$r/usr/bin" -name 'qemu-system-*' | head -n 1)
  interp=$(readelf -l "$e" 2>/dev/null |
           sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  loader=lib/$ma/${interp##*/}
  [ -e "$r/$loader" ] || fail "no loader $loader in the unpacked qemu"
  ln -s ../.. "$r/lib/$ma/qemu-bundle"
  for e in "$r"/usr/bin/qemu-system-*; do
    e=${e##*/}
    # Paths from the script's own place: the cache may move.
    cat >"$1/bin/$e" <<SCRIPT
#!/bin/sh
# $e of the cache's qemu, on its own loader and libraries.
r=\$(cd "\$(dirname "\$0")/../root" && pwd)
exec "\$r/$loader" --inhibit-cache --library-path "\$r/lib/$ma:\$r/usr/lib/$ma" "\$r/usr/bin/$e" "\$@"
SCRIPT
    chmod +x "$1/bin/$e"
  done
}
