#!/bin/sh
# manual_test.sh PAGE PHYX FAKE_KERNEL: the manual page renders without a
# warning, has its sections, and agrees with the tool: every form in the usage
# text is in SYNOPSIS, every example in it is in EXAMPLES, and the read and
# write lines shown under OUTPUT are what the tool prints for them.
set -u
page=$1 tool=$2 fake=$3
command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }
fail=0
bad() { echo "$*"; fail=1; }

warnings=$(groff -man -ww -z "$page" 2>&1) || bad "groff failed"
[ -z "$warnings" ] || bad "groff warns: $warnings"

text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
# section NAME: the rendered lines under that heading, trimmed.
section() {
  echo "$text" | awk -v h="$1" '/^[A-Z]/ { on = ($0 == h); next } on { sub(/^ +/, ""); print }'
}
for h in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" DIAGNOSTICS DRIVERS WARNINGS EXAMPLES \
  "STANDARD REGISTERS" "MMD AND PAGED REGISTERS" BUGS REPORTING "SEE ALSO"; do
  [ -n "$(section "$h")" ] || bad "no $h section"
done
section NAME | grep -q '^phyx  *- ' || bad "NAME does not start with 'phyx - '"

# A run of phyx that has not ended after 10 s has hung: killed, and said so.
phyx() {
  timeout -s KILL 10 "$tool" "$@"
  rc=$?
  [ $rc -ne 137 ] || echo "phyx $* did not end within 10 s and was killed" >&2
  return $rc
}
usage=$(phyx -h) || bad "phyx -h failed or hung"
synopsis=$(section SYNOPSIS) examples=$(section EXAMPLES)
# "read operation: phyx reg_addr" names the operands after the interface.
echo "$usage" | sed -n 's/^[a-z]* operation: phyx //p' | while read -r operands; do
  echo "$synopsis" | grep -qx "phyx interface $operands" || { echo "SYNOPSIS lacks: phyx interface $operands"; exit 1; }
done || fail=1
echo "$synopsis" | grep -qx 'phyx \[-h\]' || bad "SYNOPSIS lacks: phyx [-h]"
echo "$usage" | grep '^phyx ' | while read -r example; do
  echo "$examples" | grep -qxF "$example" || { echo "EXAMPLES lack: $example"; exit 1; }
done || fail=1

# The OUTPUT examples, against the tool in front of the stand-in kernel (whose
# PHY at address 1 holds 0x796d in register 1).
if readelf -l "$tool" | grep -q 'program interpreter'; then
  output=$(section OUTPUT)
  for args in "eth0 1" "eth0 0 0x1200"; do
    # shellcheck disable=SC2086 # the operands are meant to split
    line=$(LD_PRELOAD=$fake PHYX_FAKE_PHY=1 ASAN_OPTIONS=verify_asan_link_order=0 phyx $args | head -n 1)
    echo "$output" | grep -qxF "$line" || bad "OUTPUT does not show the line phyx prints: '$line'"
  done
fi

[ $fail -eq 0 ] && echo "manual page renders cleanly and matches the tool"
exit $fail
