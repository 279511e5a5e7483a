#!/bin/sh
# package_test.sh BUILD ARCH [CROSS_BUILD CROSS_ARCH]...: cmake --install puts
# the binary into sbin, the gzipped manual page into man8, the completion
# where bash-completion looks and the copyright, changelog and documents
# into share/doc/phyx; cpack -G DEB makes a package of those files for ARCH.
# Each cross build, when it has been built (always under CI=true), must
# package for its CROSS_ARCH, with a binary of that architecture's machine,
# word size and byte order (and, for ARM, float ABI: armhf and armel differ
# only there). A dynamic binary's package depends on libc6 of at least the
# newest glibc symbol version the binary refers to.
set -u
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null ||
  { echo "skipped: needs cpack and dpkg-deb"; exit 77; }
. "$(dirname "$0")/builds.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "$*"; fail=1; }

files="./usr/sbin/phyx ./usr/share/bash-completion/completions/phyx ./usr/share/man/man8/phyx.8.gz
./usr/share/doc/phyx/copyright ./usr/share/doc/phyx/changelog.gz ./usr/share/doc/phyx/README.md.gz
./usr/share/doc/phyx/compatibility.md.gz ./usr/share/doc/phyx/drivers.md.gz ./usr/share/doc/phyx/DEVELOPING.md.gz
./usr/share/doc/phyx/drivers-read.md.gz"

# Class, byte order and machine of an ELF file, and the float ABI that ARM's
# header flags name: "ELF32 big MIPS R3000", "ELF32 little ARM soft-float".
elf_of() {
  readelf -h "$1" | awk -F': *' '
    $1 ~ /Class$/ { c = $2 } $1 ~ /Data$/ { d = $2; sub(/.*, /, "", d); sub(/ endian/, "", d) }
    $1 ~ /Machine$/ { m = $2 }
    $1 ~ /Flags$/ && match($2, /(hard|soft)-float/) { m = m " " substr($2, RSTART, RLENGTH) }
    END { print c, d, m }'
}

check() {  # check BUILD ARCH MACHINE
  build=$1 arch=$2 machine=$3 dest=$tmp/$arch
  cmake --install "$build" --prefix "$dest/usr" >/dev/null || { bad "install failed for $build"; return; }
  for f in $files; do [ -f "$dest/$f" ] || bad "install lacks ${f#.}"; done
  [ -x "$dest/usr/sbin/phyx" ] || bad "installed phyx is not executable"
  [ "$(elf_of "$dest/usr/sbin/phyx")" = "$machine" ] ||
    bad "installed phyx is $(elf_of "$dest/usr/sbin/phyx"), not $machine"

  (cd "$build" && cpack -G DEB -B "$dest/pkg" >/dev/null) || { bad "cpack failed for $build"; return; }
  deb=$(ls "$dest"/pkg/*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { bad "cpack made no .deb in $build"; return; }
  [ "$(dpkg-deb -f "$deb" Package)" = phyx ] || bad "package is not named phyx"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || bad "package is for $(dpkg-deb -f "$deb" Architecture), not $arch"
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
  want=$(printf '%s\n' $files | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || bad "package holds: $got; wanted: $want"
  mkdir -p "$dest/unpacked" && dpkg-deb -x "$deb" "$dest/unpacked"
  [ "$(elf_of "$dest/unpacked/usr/sbin/phyx")" = "$machine" ] ||
    bad "packaged phyx is $(elf_of "$dest/unpacked/usr/sbin/phyx"), not $machine"
  if readelf -l "$dest/unpacked/usr/sbin/phyx" | grep -q 'program interpreter'; then
    # At least the newest glibc symbol version phyx refers to: a cross
    # package's field is not dpkg-shlibdeps's, and a toolchain moves it.
    need=$(readelf -VW "$dest/unpacked/usr/sbin/phyx" | grep -o 'GLIBC_[0-9][0-9.]*[0-9]' |
      sed 's/^GLIBC_//' | sort -uV | tail -n 1)
    have=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([^)]*\)).*/\1/p')
    if [ -z "$have" ]; then
      bad "package does not depend on a version of libc6: $(dpkg-deb -f "$deb" Depends)"
    elif [ -z "$need" ] || ! dpkg --compare-versions "$have" ge "$need"; then
      bad "package depends on libc6 (>= $have), but phyx refers to GLIBC_${need:-?}"
    fi
  fi
  gzip -t "$dest/usr/share/man/man8/phyx.8.gz" || bad "the installed manual page is not gzipped"
  for doc in README compatibility drivers DEVELOPING; do
    zcat "$dest/unpacked/usr/share/doc/phyx/$doc.md.gz" 2>/dev/null | grep -q '^# ' ||
      bad "the package's $doc.md.gz is no gzipped Markdown document"
  done
  grep -q '^License: Expat' "$dest/usr/share/doc/phyx/copyright" || bad "copyright names no licence"
  [ $fail -eq 0 ] && echo "$arch: installed and packaged: $(basename "$deb")"
}

machine_of() {  # as elf_of prints it
  case $1 in
    amd64) echo "ELF64 little Advanced Micro Devices X86-64" ;;
    arm64) echo "ELF64 little AArch64" ;;
    armhf) echo "ELF32 little ARM hard-float" ;;
    armel) echo "ELF32 little ARM soft-float" ;;
    i386) echo "ELF32 little Intel 80386" ;;
    riscv64) echo "ELF64 little RISC-V" ;;
    mipsel) echo "ELF32 little MIPS R3000" ;;
    mips64el) echo "ELF64 little MIPS R3000" ;;
    mips) echo "ELF32 big MIPS R3000" ;;
    powerpc) echo "ELF32 big PowerPC" ;;
    *) echo "unknown architecture $1" ;;
  esac
}
check "$1" "$2" "$(machine_of "$2")"
shift 2
while [ $# -ge 2 ]; do
  absent "$1" "$2" || check "$1" "$2" "$(machine_of "$2")"
  shift 2
done
exit $fail
