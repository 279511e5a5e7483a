#!/bin/sh
# stack_test.sh BUILD: every program and shared library that the build in
# BUILD linked (the tool, its static and musl twins, the strerror programs,
# the yardsticks, the test programs, the cross builds' binaries) asks for a
# non-executable stack: a GNU_STACK program header without the E flag. One
# missing header is a failure too, since then the kernel may map the stack
# executable. The compiler checks under CMakeFiles are not the build's own.
set -u
command -v readelf >/dev/null || { echo "skipped: needs readelf (apt-get install binutils)"; exit 77; }
build=$1
fail=0 n=0 tool=0
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find "$build" -name CMakeFiles -prune -o -type f -perm -u+x -print >"$list"
while IFS= read -r f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  headers=$(readelf -l -W "$f" 2>/dev/null) || continue
  echo "$headers" | grep -q '^ *LOAD ' || continue   # an object file
  n=$((n + 1))
  case $f in */app/phyx) tool=$((tool + 1)) ;; esac
  flags=$(echo "$headers" | awk '$1 == "GNU_STACK" { for (i = 7; i < NF; i++) printf "%s", $i }')
  case $flags in
    RW) ;;
    "") echo "no GNU_STACK header: ${f#"$build"/}"; fail=1 ;;
    *) echo "executable stack ($flags): ${f#"$build"/}"; fail=1 ;;
  esac
done <"$list"
[ $tool -gt 0 ] || { echo "no phyx found under $build"; fail=1; }
[ $fail -eq 0 ] && echo "$n binaries ($tool of them phyx), each with a non-executable stack"
exit $fail
