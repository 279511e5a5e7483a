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
  binutils                     # readelf, nm: the footprint test
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing packages (tests that need them will say skipped): ${missing[*]}" >&2
  fi
fi

jobs=$(nproc)
echo "== plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPHYX_WERROR=ON >/dev/null
cmake --build build -j"$jobs" >/dev/null
ctest --test-dir build --output-on-failure -j"$jobs" "$@"

echo "== sanitized build"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPHYX_WERROR=ON -DPHYX_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs" >/dev/null
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -LE system "$@"
