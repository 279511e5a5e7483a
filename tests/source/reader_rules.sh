#!/usr/bin/env bash
# reader_rules.sh: the source reader on a small made-up tree (fixture/):
# each kind of answer its rules tell apart (a running test, a PHY attached
# in open with and without a test for it, an own handler with a fibre
# condition and a write that reaches nothing, an MDIO bus that puts
# register 0x20 on the next address, a virtual device) must read as
# fixture.expected says, with both engines agreeing; and a table that only
# one engine can see (an array of tables, which the semantic patch does not
# match) must fail the agreement. Exit 77 without spatch (1 under CI=true).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3=$(command -v /usr/bin/python3 || command -v python3 || true)
skip() { echo "skipped: $*"; [ "${CI:-}" != true ] || { echo "CI installs everything: failing"; exit 1; }; exit 77; }
[ -n "$python3" ] || skip "python3 is not installed"
command -v spatch >/dev/null || skip "spatch is not installed (coccinelle)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
"$python3" "$here/reader.py" read "$here/fixture" "$tmp/out" fixture >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; echo "FAIL: the reader failed on the fixture"; exit 1; }
if ! diff -u "$here/fixture.expected" <("$python3" "$here/reader.py" summary "$tmp/out"); then
  echo "FAIL: the fixture's reading is not fixture.expected"
  fail=1
fi
cp -r "$here/fixture" "$tmp/tree"
cat >"$tmp/tree/drivers/net/ethernet/acme/arr.c" <<'C'
static const struct net_device_ops acme_arr_netdev_ops[2] = {
  { .ndo_eth_ioctl = acme_arr_ioctl, },
  { .ndo_eth_ioctl = acme_arr_ioctl, },
};
C
echo 'obj-$(CONFIG_ACME_ARR) += arr.o' >>"$tmp/tree/drivers/net/ethernet/acme/Makefile"
if "$python3" "$here/reader.py" read "$tmp/tree" "$tmp/out2" fixture >"$tmp/log2" 2>&1; then
  echo "FAIL: a table that only the path engine sees passed the agreement"
  fail=1
elif ! grep -q "the engines disagree: only the path engine finds: ioctl drivers/net/ethernet/acme/arr.c" "$tmp/log2"; then
  cat "$tmp/log2"
  echo "FAIL: the disagreement was not named"
  fail=1
fi
[ ! -e "$tmp/out2" ] || { echo "FAIL: a reading whose engines disagree was kept"; fail=1; }
[ "$fail" = 0 ] && echo "the fixture reads as fixture.expected says, and a disagreement fails"
exit "$fail"
