#!/bin/sh
# package_test.sh BUILD ARCH [CROSS_BUILD CROSS_ARCH]...: cmake --install puts
# the binary into sbin, the gzipped manual page into man8, the completion
# where bash-completion looks and the copyright and changelog into
# share/doc/phyx; cpack -G DEB makes a package of those files for ARCH.
# Each cross build, when it has been built, must package for its CROSS_ARCH.
set -u
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null ||
  { echo "skipped: needs cpack and dpkg-deb"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "$*"; fail=1; }

files="./usr/sbin/phyx ./usr/share/bash-completion/completions/phyx ./usr/share/man/man8/phyx.8.gz
./usr/share/doc/phyx/copyright ./usr/share/doc/phyx/changelog.gz"

check() {  # check BUILD ARCH MACHINE
  build=$1 arch=$2 machine=$3 dest=$tmp/$arch
  cmake --install "$build" --prefix "$dest/usr" >/dev/null || { bad "install failed for $build"; return; }
  for f in $files; do [ -f "$dest/$f" ] || bad "install lacks ${f#.}"; done
  [ -x "$dest/usr/sbin/phyx" ] || bad "installed phyx is not executable"
  readelf -h "$dest/usr/sbin/phyx" | grep -q "Machine: *$machine" || bad "installed phyx is not for $machine"

  (cd "$build" && cpack -G DEB -B "$dest/pkg" >/dev/null) || { bad "cpack failed for $build"; return; }
  deb=$(ls "$dest"/pkg/*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { bad "cpack made no .deb in $build"; return; }
  [ "$(dpkg-deb -f "$deb" Package)" = phyx ] || bad "package is not named phyx"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || bad "package is for $(dpkg-deb -f "$deb" Architecture), not $arch"
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
  want=$(printf '%s\n' $files | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || bad "package holds: $got; wanted: $want"
  mkdir -p "$dest/unpacked" && dpkg-deb -x "$deb" "$dest/unpacked"
  readelf -h "$dest/unpacked/usr/sbin/phyx" | grep -q "Machine: *$machine" || bad "packaged phyx is not for $machine"
  if readelf -l "$dest/unpacked/usr/sbin/phyx" | grep -q 'program interpreter'; then
    dpkg-deb -f "$deb" Depends | grep -q 'libc6' || bad "package does not depend on libc6"
  fi
  gzip -t "$dest/usr/share/man/man8/phyx.8.gz" || bad "the installed manual page is not gzipped"
  grep -q '^License: Expat' "$dest/usr/share/doc/phyx/copyright" || bad "copyright names no licence"
  [ $fail -eq 0 ] && echo "$arch: installed and packaged: $(basename "$deb")"
}

machine_of() {
  case $1 in
    amd64) echo "Advanced Micro Devices X86-64" ;;
    arm64) echo AArch64 ;;
    armhf) echo ARM ;;
    *) echo . ;;
  esac
}
check "$1" "$2" "$(machine_of "$2")"
shift 2
while [ $# -ge 2 ]; do
  if [ -x "$1/app/phyx" ]; then check "$1" "$2" "$(machine_of "$2")"
  else echo "$2: no cross build at $1"; fi
  shift 2
done
exit $fail
