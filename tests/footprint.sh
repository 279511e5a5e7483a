#!/bin/sh
# footprint.sh PHYX BASELINE: the tool must need libc alone, pull in nothing of
# the C++ runtime, and run no static constructor beyond what a plain C program
# of the same compiler has (BASELINE).
#   footprint.sh --static PHYX: the tool must be linked statically instead.
# A PHYX that was not built (a cross build without its compiler) is skipped;
# under CI=true, which installs every compiler, that is a failure.
set -u
bin=$1; [ "$1" = --static ] && bin=$2
if [ ! -e "$bin" ]; then
  echo "no build at $bin"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
if [ "$1" = --static ]; then
  headers=$(readelf -l -W "$2") || exit 1
  if echo "$headers" | grep -q -E '^ *(INTERP|DYNAMIC) '; then
    echo "not static:"; echo "$headers" | grep -E '^ *(INTERP|DYNAMIC) '; exit 1
  fi
  echo "static: no interpreter, no dynamic section"
  exit 0
fi
tool=$1 base=$2
fail=0

needed=$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || { echo "needs not just libc: ${needed:-nothing}"; fail=1; }

# __cxa_finalize is libc's own, weakly referenced by every program.
cxx=$(nm -D --undefined-only "$tool" 2>/dev/null | grep -E ' (_Z|__cxa_|__gxx_|_Unwind_)' | grep -v ' __cxa_finalize')
[ -z "$cxx" ] || { echo "C++ runtime symbols: $cxx"; fail=1; }

init_size() {
  hex=$(readelf -S -W "$1" | awk '{ for (i = 1; i < NF; i++) if ($i == ".init_array") print $(i + 4) }')
  echo $((0x${hex:-0}))
}
t=$(init_size "$tool") b=$(init_size "$base")
[ "$t" = "$b" ] || { echo ".init_array is $t bytes, a plain C program's $b"; fail=1; }

[ $fail -eq 0 ] && echo "needs: $needed; .init_array $t bytes as in C"
exit $fail
