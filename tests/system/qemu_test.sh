#!/usr/bin/env bash
# qemu_test.sh: the cache's qemu (fetched first when it is not there) runs
# from its own tree alone: each emulator a guest file names says the
# version the file "qemu" gives, and looks for firmware in the tree's
# folders and in no folder of the host's (-L help lists them).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
say() { echo "$*" >&2; }
fail() { echo "qemu: $*" >&2; exit 1; }
# skip comes from the cache script.
# shellcheck source=debian-cache.sh
. "$here/debian-cache.sh"
cache=${PHYX_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/phyx-system}
bad=0
for e in $(rigdata emulators); do
  qemu_tree "$e"
  out=$("$qemu_dir/bin/$e" --version 2>&1) || { echo "FAIL $e does not run: $out"; bad=1; continue; }
  grep -q "version $(rigdata qemu | awk '{ print $2 }')\." <<<"$out" ||
    { echo "FAIL $e says: $(head -n 1 <<<"$out")"; bad=1; }
  while read -r d; do
    case $d in
      "$qemu_dir"/*) [ -d "$d" ] || { echo "FAIL $e: its firmware folder $d is not there"; bad=1; } ;;
      *) echo "FAIL $e looks for firmware in $d, outside the cache's tree"; bad=1 ;;
    esac
  done < <("$qemu_dir/bin/$e" -L help 2>&1)
done
[ $bad -eq 0 ] && echo "every emulator runs qemu $qemu_version from $qemu_dir alone"
exit $bad
