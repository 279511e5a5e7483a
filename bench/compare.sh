#!/bin/sh
# Holds phyx against a plain C program that makes the same calls
# (bench/baseline.c), both built by the same toolchain with the same flags:
# instructions per run under callgrind, which counts the same on every run,
# stripped size, and the system calls made. Each run has an empty
# environment (env -i) from a fixed path, since the environment's size moves
# the count of the C library's start-up.
#   bench/compare.sh [BUILD_DIR [TOOLCHAIN_FILE]]
#     BUILD_DIR defaults to build-bench and is made if missing, with
#     TOOLCHAIN_FILE if given (cmake/x86_64-linux-musl.cmake for musl).
# Needs valgrind and strace.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
if [ ! -x "$build/app/phyx" ] || [ ! -x "$build/bench/phyx_baseline" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    ${2:+--toolchain "$2"} >/dev/null
  cmake --build "$build" --target phyx phyx_baseline >/dev/null
fi
tool=$build/app/phyx base=$build/bench/phyx_baseline
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

valgrind=$(command -v valgrind)
instructions() {
  (cd / && env -i "$valgrind" --tool=callgrind --callgrind-out-file="$tmp/cg" "$@" >/dev/null 2>"$tmp/vg")
  sed -n 's/^summary: *//p' "$tmp/cg"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
syscalls() {
  (cd / && env -i "$(command -v strace)" -f -qq -o "$tmp/st" "$@" >/dev/null)
  sed 's/^[0-9]* *//; s/(.*//' "$tmp/st" | grep -v -e '^+++' -e '^---' | tr '\n' ' '
}

printf '%-28s %12s %12s %7s\n' "" phyx "plain C" ratio
for run in "usage:-h" "error:phyx-nosuch0 1"; do
  name=${run%%:*} args=${run#*:}
  # shellcheck disable=SC2086 # the operands are meant to split
  t=$(instructions "$tool" $args); b=$(instructions "$base" $args)
  printf '%-28s %12s %12s %7s\n' "instructions, $name run" "$t" "$b" "$(ratio "$t" "$b")"
done
strip -o "$tmp/t" "$tool"; strip -o "$tmp/b" "$base"
t=$(stat -c %s "$tmp/t"); b=$(stat -c %s "$tmp/b")
printf '%-28s %12s %12s %7s\n' "stripped bytes" "$t" "$b" "$(ratio "$t" "$b")"

for args in "-h" "phyx-nosuch0 1" "lo 0 1"; do
  # shellcheck disable=SC2086
  t=$(syscalls "$tool" $args | sed "s|$tool|PROG|"); b=$(syscalls "$base" $args | sed "s|$base|PROG|")
  if [ "$t" = "$b" ]; then echo "system calls, phyx $args: the same ($(echo "$t" | wc -w))"
  else printf 'system calls differ for %s:\n  phyx:    %s\n  plain C: %s\n' "$args" "$t" "$b"; fi
done
