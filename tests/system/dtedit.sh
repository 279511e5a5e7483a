#!/usr/bin/env bash
# dtedit.sh DTB EDITS
#   Applies the edits EDITS to the flattened device tree DTB, in place, with
#   fdtget and fdtput from device-tree-compiler. qemu runs no firmware behind
#   a board's clock, power, pin and reset providers, and models fewer buses
#   than some boards wire, so a few boards' trees need edits before a Debian
#   kernel finds their MACs and PHYs. Keeping them as text edits of the
#   kernel package's own tree, rather than as a binary tree, lets the same
#   edits follow each kernel series' tree.
#
# EDITS is a board's dtedit file as one series reads it, which rigdata.py
# (the reader of the rig's files: "rigdata.py dtedit FILE SERIES") gives
# with its includes read in and its OP@SERIES lines resolved: one edit a
# line, "FILE:LINE OP ARGS...", FILE:LINE naming the edit in a message. It
# has checked each edit's operation and arguments when it read the file
# (when CMake configured), so what comes here is one of these:
#   delprop NODE PROP...         remove properties (a missing one is an error,
#                                so an edit that no longer applies is noticed)
#   set NODE PROP TYPE VALUE...  fdtput -t TYPE; a VALUE &NODE stands for that
#                                node's phandle (given one if it has none)
#   mknode NODE                  create a node; its parent must exist
#   delnode NODE
#   move NODE NEWPARENT          the node, its properties (its phandle too, so
#                                references stay valid) and subnodes, under
#                                NEWPARENT
# NODE is an absolute path, or a node's name alone (ethernet-phy@1), which
# must then be unique in the tree. Never a phandle number: those change
# from one build of a tree to the next.
set -euo pipefail
dtb=$1 edits=$2
fail() { echo "dtedit $where: $*" >&2; exit 1; }
where=$edits

# Every node's path, one a line, read from the tree as dtc prints it.
paths() {
  dtc -q -I dtb -O dts "$dtb" | awk '
    /^[ \t]*\/ \{$/ { depth = 0; path[0] = ""; print "/"; next }
    /\{$/ { name = $0; sub(/^[ \t]*/, "", name); sub(/ \{$/, "", name); sub(/^[^ ]*: /, "", name)
            depth++; path[depth] = path[depth - 1] "/" name; print path[depth]; next }
    /^[ \t]*\};$/ { depth-- }'
}
# resolve NODE: its absolute path.
resolve() {
  local all found n clash
  all=$(paths)
  if [[ $1 == /* ]]; then
    grep -xF "$1" >/dev/null <<<"$all" || fail "no node $1"
    found=$1
  else
    found=$(awk -v n="$1" '{ k = split($0, p, "/"); if (p[k] == n) print }' <<<"$all")
    n=$(printf '%s' "$found" | grep -c . || true)
    [ "$n" -eq 1 ] || fail "$n nodes named $1${found:+: $(echo "$found" | tr '\n' ' ')}"
  fi
  # fdtput finds a path's part without a unit address in the first sibling
  # of that name with any unit address: on 5.10's ZCU102 tree "/axi" is
  # "/axi@0", the GIC's bus, and not "/axi". Such a path reaches the wrong
  # node, so it is refused here rather than edited there.
  clash=$(awk -v p="$found" 'BEGIN { k = split(p, c, "/"); pre = ""
      for (i = 2; i <= k; i++) { if (c[i] !~ /@/) want[pre "/" c[i] "@"] = pre "/" c[i]; pre = pre "/" c[i] } }
    { for (w in want) if (index($0, w) == 1 && $0 !~ ("^" w ".*/")) { print want[w] " and " $0; exit } }' <<<"$all")
  [ -z "$clash" ] || fail "fdtput cannot tell $clash apart: edit the tree so that $1 has a path of its own"
  echo "$found"
}
# phandle PATH: the node's phandle, giving it the next free one if it has none.
phandle() {
  local p
  p=$(fdtget -t u "$dtb" "$1" phandle 2>/dev/null || true)
  if [ -z "$p" ]; then
    p=0
    while read -r v; do
      [ $((v)) -le "$p" ] || p=$((v))
    done < <(dtc -q -I dtb -O dts "$dtb" | sed -n 's/.*phandle = <\(0x[0-9a-f]*\)>;.*/\1/p')
    p=$((p + 1))
    fdtput -t u "$dtb" "$1" phandle "$p"
  fi
  echo "$p"
}
# copy FROM TO: the node FROM, its properties and subnodes, as TO.
copy() {
  local prop sub
  fdtput -c "$dtb" "$2"
  while read -r prop; do
    [ -n "$prop" ] || continue
    # shellcheck disable=SC2046  # one byte a word
    fdtput -t bx "$dtb" "$2" "$prop" $(fdtget -t bx "$dtb" "$1" "$prop")
  done < <(fdtget -p "$dtb" "$1")
  while read -r sub; do
    [ -z "$sub" ] || copy "$1/$sub" "$2/$sub"
  done < <(fdtget -l "$dtb" "$1")
}

while read -r where op rest; do
  read -r -a a <<<"$rest"
  case $op in
    delprop)
      node=$(resolve "${a[0]}")
      for prop in "${a[@]:1}"; do
        fdtget "$dtb" "$node" "$prop" >/dev/null 2>&1 || fail "no property $prop in $node"
        fdtput -d "$dtb" "$node" "$prop"
      done ;;
    set)
      node=$(resolve "${a[0]}")
      prop=${a[1]} type=${a[2]}
      values=()
      for v in "${a[@]:3}"; do
        if [[ $v == '&'* ]]; then
          p=$(phandle "$(resolve "${v#&}")")
          case $type in *x*) v=$(printf '%x' "$p") ;; *) v=$p ;; esac
        fi
        values+=("$v")
      done
      fdtput -t "$type" "$dtb" "$node" "$prop" "${values[@]}" ;;
    mknode)
      fdtput -c "$dtb" "${a[0]}" ;;
    delnode)
      fdtput -r "$dtb" "$(resolve "${a[0]}")" ;;
    move)
      node=$(resolve "${a[0]}")
      parent=$(resolve "${a[1]}")
      copy "$node" "${parent%/}/$(basename "$node")"
      fdtput -r "$dtb" "$node" ;;
    # rigdata.py has checked every edit and its arguments as it read them.
    *) fail "rigdata.py gave an edit this script does not know: '$op'" ;;
  esac
done <"$edits"
