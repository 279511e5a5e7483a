#!/usr/bin/env bash
# dtedit_test.sh: a board's device-tree edits as rigdata.py reads them and
# dtedit.sh applies them, on a small made-up tree: a variant's edits that
# include its board's file get the board's edits at that point and on the
# same series, an edit written OP@SERIES holds from that series on (and
# OP@..LAST up to LAST), and an include of a missing file, or of one whose
# edits fail, stops the edit. Skipped without device-tree-compiler.
set -u
for t in dtc fdtget fdtput; do
  command -v "$t" >/dev/null || {
    echo "skipped: $t is not installed (device-tree-compiler)"
    [ "${CI:-}" = true ] && exit 1; exit 77; }
done
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dtc -q -I dts -O dtb -o "$work/tree.dtb" - <<'EOF_DTS'
/dts-v1/;
/ { mac@1 { phy-handle = <1>; status = "disabled"; }; };
EOF_DTS
mkdir -p "$work/guests"
cp "$here/rigdata.py" "$work/"
printf '5.10 bullseye amd64\n6.1 bookworm amd64\n6.12 trixie amd64\n' >"$work/series"
cat >"$work/guests/board.dtedit" <<'EOF_E'
set      /mac@1 status s okay
set@6.1  /mac@1 seen-on s 6.1   # from 6.1 on
set@..5.10 /mac@1 old s yes     # up to 5.10
EOF_E
cat >"$work/guests/variant.dtedit" <<'EOF_E'
include  board.dtedit
delprop  /mac@1 phy-handle
mknode   /mac@1/fixed-link
set      /mac@1/fixed-link speed u 1000
EOF_E
fail=0
check() {  # check WHAT WANT GOT
  [ "$2" = "$3" ] || { printf 'FAIL %s: wanted %q, got %q\n' "$1" "$2" "$3"; fail=1; }
}
# apply FILE SERIES: the file's edits on that series, on a fresh copy of the tree.
apply() {
  cp "$work/tree.dtb" "$work/t.dtb"
  "${PYTHON3:-python3}" "$work/rigdata.py" dtedit "$1" "$2" >"$work/edits" &&
    bash "$here/dtedit.sh" "$work/t.dtb" "$work/edits"
}
for s in 5.10 6.1 6.12; do
  apply variant.dtedit "$s" || { echo "FAIL $s: the variant did not apply"; fail=1; }
  check "$s status from the board's file" okay "$(fdtget "$work/t.dtb" /mac@1 status 2>&1)"
  check "$s the variant's own edit" 1000 "$(fdtget "$work/t.dtb" /mac@1/fixed-link speed 2>&1)"
  fdtget "$work/t.dtb" /mac@1 phy-handle >/dev/null 2>&1 && { echo "FAIL $s: phy-handle kept"; fail=1; }
  check "$s the board's edit from 6.1 on" "$([ $s = 5.10 ] || echo 6.1)" "$(fdtget "$work/t.dtb" /mac@1 seen-on 2>/dev/null)"
  check "$s the board's edit up to 5.10" "$([ $s = 5.10 ] && echo yes)" "$(fdtget "$work/t.dtb" /mac@1 old 2>/dev/null)"
done
# The board's edits come first: a variant that removes what the board sets
# finds it there.
printf 'set /mac@1 added s yes\n' >"$work/guests/adds.dtedit"
printf 'include adds.dtedit\ndelprop /mac@1 added\n' >"$work/guests/order.dtedit"
apply order.dtedit 5.10 2>/dev/null || { echo "FAIL order: did not apply"; fail=1; }
fdtget "$work/t.dtb" /mac@1 added >/dev/null 2>&1 && { echo "FAIL order: the variant's edit ran before the include"; fail=1; }
# A missing file, and a file whose edit fails, stop the variant, naming the
# line that did.
printf 'delprop /mac@1 no-such-property\n' >"$work/guests/broken.dtedit"
for inc in missing.dtedit:bad.dtedit:1 broken.dtedit:broken.dtedit:1; do
  printf 'include %s\nset /mac@1 after s yes\n' "${inc%%:*}" >"$work/guests/bad.dtedit"
  if out=$(apply bad.dtedit 5.10 2>&1); then
    echo "FAIL ${inc%%:*}: the edit went on"; fail=1
  fi
  grep -qF "${inc#*:}" <<<"$out" || { echo "FAIL ${inc%%:*}: ${inc#*:} is not named: $out"; fail=1; }
  fdtget "$work/t.dtb" /mac@1 after >/dev/null 2>&1 && { echo "FAIL ${inc%%:*}: edits after the include ran"; fail=1; }
done
[ $fail -eq 0 ] && echo "a board's edits are included where and on the series they are meant for"
exit $fail
