#!/usr/bin/env bash
# dtedit_test.sh: dtedit.sh's include, on a small made-up tree: a variant's
# edits that include its board's file get the board's edits at that point
# and on the same series, and an include of a missing file, or of one whose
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
cat >"$work/board.dtedit" <<'EOF_E'
set      /mac@1 status s okay
set@6.1  /mac@1 seen-on s 6.1
EOF_E
cat >"$work/variant.dtedit" <<'EOF_E'
include  board.dtedit
delprop  /mac@1 phy-handle
mknode   /mac@1/fixed-link
set      /mac@1/fixed-link speed u 1000
EOF_E
fail=0
check() {  # check WHAT WANT GOT
  [ "$2" = "$3" ] || { printf 'FAIL %s: wanted %q, got %q\n' "$1" "$2" "$3"; fail=1; }
}
for s in 5.10 6.1; do
  cp "$work/tree.dtb" "$work/t.dtb"
  bash "$here/dtedit.sh" "$work/t.dtb" "$work/variant.dtedit" "$s" || { echo "FAIL $s: the variant did not apply"; fail=1; }
  check "$s status from the board's file" okay "$(fdtget "$work/t.dtb" /mac@1 status 2>&1)"
  check "$s the variant's own edit" 1000 "$(fdtget "$work/t.dtb" /mac@1/fixed-link speed 2>&1)"
  fdtget "$work/t.dtb" /mac@1 phy-handle >/dev/null 2>&1 && { echo "FAIL $s: phy-handle kept"; fail=1; }
  seen=$(fdtget "$work/t.dtb" /mac@1 seen-on 2>/dev/null)
  check "$s the board's series edit" "$([ $s = 6.1 ] && echo 6.1)" "$seen"
done
# The board's edits come first: a variant that removes what the board sets
# finds it there.
printf 'set /mac@1 added s yes\n' >"$work/adds.dtedit"
printf 'include adds.dtedit\ndelprop /mac@1 added\n' >"$work/order.dtedit"
cp "$work/tree.dtb" "$work/t.dtb"
bash "$here/dtedit.sh" "$work/t.dtb" "$work/order.dtedit" 5.10 2>/dev/null || { echo "FAIL order: did not apply"; fail=1; }
fdtget "$work/t.dtb" /mac@1 added >/dev/null 2>&1 && { echo "FAIL order: the variant's edit ran before the include"; fail=1; }
# A missing file, and a file whose edit fails, stop the variant.
for inc in missing.dtedit broken.dtedit; do
  printf 'delprop /mac@1 no-such-property\n' >"$work/broken.dtedit"
  printf 'include %s\nset /mac@1 after s yes\n' "$inc" >"$work/bad.dtedit"
  cp "$work/tree.dtb" "$work/t.dtb"
  if out=$(bash "$here/dtedit.sh" "$work/t.dtb" "$work/bad.dtedit" 5.10 2>&1); then
    echo "FAIL $inc: the edit went on"; fail=1
  fi
  grep -qF "bad.dtedit:1:" <<<"$out" || { echo "FAIL $inc: the including line is not named: $out"; fail=1; }
  fdtget "$work/t.dtb" /mac@1 after >/dev/null 2>&1 && { echo "FAIL $inc: edits after the include ran"; fail=1; }
done
[ $fail -eq 0 ] && echo "dtedit.sh includes a board's edits where and on the series it is told"
exit $fail
