#!/usr/bin/env bash
# qemu_test.sh: the cache's qemu (fetched first when it is not there) runs
# from its own tree alone: each emulator a guest file names says the
# version the file "qemu" gives, and looks for firmware in the tree's
# folders and in no folder of the host's (-L help lists them). And the NIC
# models: each of the file "qemu-nics" is one this qemu offers on its bus
# (-device help) or, for the machines' own NICs, on some guest's machine
# (-M MACHINE -nic model=help), and each nic line's model is offered by its
# guest's emulator and machine, so that the table rigdata.py checks the
# guest files against says what qemu has.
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

declare -A devices=() models=() offered=()
bus_of() { case $1 in pci) echo PCI ;; usb) echo usb-bus ;; sysbus) echo System ;; esac; }
# has EMULATOR MACHINE KIND MODEL: whether qemu offers MODEL there.
has() {
  local bus
  if [ "$3" = board ]; then
    [ -n "${models[$1 $2]+set}" ] ||
      models[$1 $2]=$("$qemu_dir/bin/$1" -M "$2" -nic model=help 2>&1 | sed -e 1d -e 's/ (aka .*//')
    grep -qxF -- "$4" <<<"${models[$1 $2]}"
  else
    bus=$(bus_of "$3")
    [ -n "${devices[$1]+set}" ] || devices[$1]=$("$qemu_dir/bin/$1" -device help 2>&1)
    grep -qE "^name \"$4\", bus $bus(,|$)|^name \"[^\"]*\", bus $bus, alias \"$4\"" <<<"${devices[$1]}"
  fi
}
while read -r e machine kind model guest series; do
  [ "$model" != - ] || continue
  if has "$e" "$machine" "$kind" "$model"; then offered[$kind $model]=1
  else echo "FAIL $guest on $series: $e -M $machine offers no $kind NIC $model"; bad=1; fi
done < <(rigdata nics)
while read -r kind model; do
  [ -z "${offered[$kind $model]:-}" ] || continue
  found=''
  if [ "$kind" = board ]; then
    while read -r e machine _; do has "$e" "$machine" board "$model" && { found=1; break; }; done < <(rigdata nics | sort -u -k1,2)
  else
    for e in $(rigdata emulators); do has "$e" - "$kind" "$model" && { found=1; break; }; done
  fi
  [ -n "$found" ] || { echo "FAIL qemu-nics names $kind model $model, which no emulator a guest names offers"; bad=1; }
done < <(rigdata nic-models)
[ $bad -eq 0 ] && echo "every emulator runs qemu $qemu_version from $qemu_dir alone, and offers every NIC model of qemu-nics and the guest files"
exit $bad
