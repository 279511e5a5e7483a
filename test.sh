#!/usr/bin/env bash
# Builds phyx and runs its whole test suite, twice: a plain build with
# warnings as errors, then the same tests against a build under
# AddressSanitizer and UndefinedBehaviorSanitizer. On a fresh Debian machine
# run as root, it first installs what the tests need.
#   ./test.sh [extra ctest arguments, e.g. -L system or -R Usage]
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  cmake g++ libgtest-dev       # build and unit tests
  util-linux iproute2          # setpriv, unshare, ip: the real-kernel cases
  libcap2-bin                  # setcap: running without root
  groff-base dpkg-dev          # the manual page test; dpkg-shlibdeps for cpack
  busybox                      # the manual page's examples under busybox's shell
  lintian devscripts           # the package's lintian check; hardening-check
  binutils                     # readelf, nm: the footprint test
  git                          # the release tests: clones, git archive
  python3                      # the compatibility tables' generator
  coccinelle                   # spatch: the source reader's structural engine
  musl-dev                     # the static musl build (the cross ones below)
  g++-riscv64-linux-gnu g++-mipsel-linux-gnu g++-mips64el-linux-gnuabi64
  g++-mips-linux-gnu g++-powerpc-linux-gnu g++-i686-linux-gnu
  g++-arm-linux-gnueabi
                               # the other cross builds
  kmod zstd
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
                               # the system tests: real kernels under qemu,
                               # which they fetch into their cache like the
                               # kernels (depmod reads the kernel package's
                               # modules, which 6.12 compresses with xz,
                               # others zstd)
  device-tree-compiler
  make bc bison flex xz-utils debian-archive-keyring libelf-dev
                               # the big-endian guests' kernels and busybox,
                               # built from Debian's source (kbuild.sh,
                               # bbbuild.sh), and the DSA guest's x86_64
                               # kernel, whose objtool needs libelf; fdtput
                               # for device-tree edits
)

# The cross targets' musl-dev: installed from the host's own release for
# the architectures it builds (added to dpkg for that), and for the others
# fetched, as ARCH:SUITE, from the release that builds it into a cache
# outside the tree (cmake/fetch-musl.sh), where the toolchain files look.
# The release is VERSION_CODENAME in /etc/os-release. (The guests' kernels
# and busybox come from neither: the guest runner reads them through apt
# lists of its own, for every architecture it needs.)
musl_arches="armhf arm64 riscv64 mipsel mips64el i386 armel"
release=$(. /etc/os-release 2>/dev/null; echo "${VERSION_CODENAME:-}")
case $release in
  bookworm) musl_fetched="riscv64:trixie" ;;                   # Debian 12 builds no riscv64
  *)        musl_fetched="mipsel:bookworm mips64el:bookworm" ;; # Debian 13 has neither
esac
musl_installed=()
for arch in $musl_arches; do
  case " $musl_fetched " in *" $arch:"*) continue ;; esac
  musl_installed+=("$arch")
  packages+=("musl-dev:$arch")
done

added=0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  for arch in "${musl_installed[@]}"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      echo "adding the $arch architecture to apt, for its musl-dev"
      dpkg --add-architecture "$arch"
      added=1
    fi
  done
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  if [ $added -eq 1 ] || [ ${#missing[@]} -gt 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 update -qq
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
      --no-install-recommends "${missing[@]}" >/dev/null
  fi
elif [ ${#missing[@]} -gt 0 ]; then
  echo "missing packages (tests that need them will say skipped): ${missing[*]}" >&2
fi

# Once; a second run needs no network.
for pair in $musl_fetched; do
  cmake/fetch-musl.sh "${pair%:*}" "${pair#*:}" ||
    echo "could not fetch musl for ${pair%:*}: its build and tests are left out" >&2
done

jobs=$(nproc)
echo "== plain build"
# BUILD_TESTING is given, since the quick start's build of the tool alone
# leaves it off in the same directory's cache.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPHYX_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$jobs" >/dev/null
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" "$@"

echo "== sanitized build"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPHYX_WERROR=ON -DPHYX_SANITIZE=ON \
  -DBUILD_TESTING=ON >/dev/null
cmake --build build-sanitize -j"$jobs" >/dev/null
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -LE system "$@"
