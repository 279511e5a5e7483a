#!/usr/bin/env bash
# rigdata_test.sh [PYTHON3]: how rigdata.py reads the rig's files, on small
# made-up ones in a scratch directory: an override holds from its series
# on, and a series added at the end of "series" inherits the newest one;
# spans; keys that hold one value and keys that add up; $ADDR from the nic
# or iface line; @include; the test list and what a kernel must hold; and a
# guest whose NICs all fall away on a series, which fails there, in the
# runner too, on a copy of the real data; and a table of mistakes, each
# made in one file of a copy of the real data, each failing the check CMake
# runs with its file, line and what was expected.
# The case lines' $IF and $ADDR are the runner's, never the shell's.
# shellcheck disable=SC2016
set -u
py=${1:-python3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL $*"; fail=1; }

mkdir -p "$work/t/guests" "$work/t/cases"
cp "$here/rigdata.py" "$here/qemu-nics" "$work/t/"
printf 'bookworm 10.0 qemu-system-x86\n' >"$work/t/qemu"
printf '5.10 bullseye amd64\n6.1 bookworm amd64 arm64\n6.12 trixie amd64 arm64\n' >"$work/t/series"
printf 'x86_64 amd64 x86_64-linux-gnu / x86_64-linux-musl -\naarch64 arm64 aarch64-linux-gnu /usr/aarch64-linux-gnu aarch64-linux-musl -\n' \
  >"$work/t/arches"
cat >"$work/t/guests/b-x86_64.guest" <<'EOF'
# qemu@6.1 comes first: the line from the latest series wins, wherever it is.
arch     x86_64
kernel   linux-image-amd64 amd64
qemu@6.1 qemu-system-x86_64 -M pc
qemu     qemu-system-x86_64 -M q35
console  ttyS0
dtb      b.dtb
modules  e1000
modules@6.12 extra
nic      pci e1000 e1000 drv.cases addr=0x5
cases    common.cases
EOF
cat >"$work/t/cases/drv.cases" <<'EOF'
@kind phylib
@include down.cases
[up]
reg|$IF 1|read phy addr: $ADDR  reg: 0x1   value : 0x1\n\n
reg@6.1|$IF 1|read phy addr: $ADDR  reg: 0x1   value : 0x61\n\n
only_old@..5.10|$IF 2|read phy addr: $ADDR  reg: 0x2   value : 0x2\n\n
only_61@6.1..6.1|$IF 3|read phy addr: $ADDR  reg: 0x3   value : 0x3\n\n
EOF
printf '[down]\ndown_bind|$IF|\n' >"$work/t/cases/down.cases"
printf 'usage||phyx:\\n\n' >"$work/t/cases/common.cases"
rig() { (cd "$work/t" && "$py" rigdata.py "$@"); }
# has WHAT WANT LINES: LINES hold the line WANT; lacks: they do not.
has() { grep -qxF -- "$2" <<<"$3" || bad "$1: no line '$2' in:"$'\n'"$3"; }
lacks() { ! grep -qxF -- "$2" <<<"$3" || bad "$1: a line '$2'"; }

r510=$(rig resolve guests/b-x86_64.guest 5.10) || bad "5.10 does not resolve: $r510"
r61=$(rig resolve guests/b-x86_64.guest 6.1) || bad "6.1 does not resolve: $r61"
r612=$(rig resolve guests/b-x86_64.guest 6.12) || bad "6.12 does not resolve: $r612"
has "5.10 qemu" "qemu qemu-system-x86_64 -M q35" "$r510"
has "6.12 qemu, from 6.1 on" "qemu qemu-system-x86_64 -M pc" "$r612"
has "5.10 modules" "modules e1000" "$r510"
has "6.12 modules add up" "modules e1000 extra" "$r612"
has "5.10 case" 'case 0|e1000|up||reg|$IF 1|read phy addr: 0x5  reg: 0x1   value : 0x1\n\n' "$r510"
has "6.12 case, from 6.1 on" 'case 0|e1000|up||reg|$IF 1|read phy addr: 0x5  reg: 0x1   value : 0x61\n\n' "$r612"
has "5.10 up to 5.10" 'case 0|e1000|up||only_old|$IF 2|read phy addr: 0x5  reg: 0x2   value : 0x2\n\n' "$r510"
lacks "6.1 up to 5.10" 'case 0|e1000|up||only_old|$IF 2|read phy addr: 0x5  reg: 0x2   value : 0x2\n\n' "$r61"
has "6.1 span" 'case 0|e1000|up||only_61|$IF 3|read phy addr: 0x5  reg: 0x3   value : 0x3\n\n' "$r61"
lacks "6.12 span" 'case 0|e1000|up||only_61|$IF 3|read phy addr: 0x5  reg: 0x3   value : 0x3\n\n' "$r612"
has "include, in its phase" 'case 0|e1000|down||down_bind|$IF|' "$r510"
has "common cases" 'case -|common|up||usage||phyx:\n' "$r510"
[ "$(grep -c '^case 0|' <<<"$r61")" = 3 ] || bad "6.1: not 3 cases for the nic: $r61"

# A new series is one line, and it has the newest answers.
echo '7.0 forky amd64' >>"$work/t/series"
r70=$(rig resolve guests/b-x86_64.guest 7.0) || bad "7.0 does not resolve: $r70"
[ "$(grep -v '^arch' <<<"$r70")" = "$(grep -v '^arch' <<<"$r612")" ] ||
  bad "7.0 is not read as 6.12 is:"$'\n'"$(diff <(echo "$r612") <(echo "$r70"))"
has "tests, by architecture" "b-x86_64 7.0 x86_64 -" "$(rig tests)"
has "wanted" "module extra" "$(rig wanted x86_64 7.0 linux-image-amd64)"
has "wanted dtb" "dtb b.dtb" "$(rig wanted x86_64 5.10 linux-image-amd64)"
lacks "wanted on 5.10" "module extra" "$(rig wanted x86_64 5.10 linux-image-amd64)"

# A 64-bit kernel that runs two 32-bit ABIs: each gives its root, in order;
# one with no line of its own is refused.
cp "$work/t/arches" "$work/arches.one"
printf 'armhf armhf arm-linux-gnueabihf /usr/arm-linux-gnueabihf - -\narmel armel arm-linux-gnueabi /usr/arm-linux-gnueabi - -\n' >>"$work/t/arches"
sed -i 's/aarch64-linux-musl -$/aarch64-linux-musl armhf,armel/' "$work/t/arches"
sed 's/^arch .*/arch aarch64/; s/linux-image-amd64 amd64/linux-image-arm64 arm64/' \
  "$work/t/guests/b-x86_64.guest" >"$work/t/guests/a-aarch64.guest"
ra=$(rig resolve guests/a-aarch64.guest 6.1) || bad "two 32-bit ABIs do not resolve: $ra"
[ "$(grep '^abi32' <<<"$ra")" = $'abi32 armhf arm-linux-gnueabihf /usr/arm-linux-gnueabihf\nabi32 armel arm-linux-gnueabi /usr/arm-linux-gnueabi' ] ||
  bad "two 32-bit ABIs: $(grep '^abi32' <<<"$ra")"
has "tests, with both 32-bit ABIs" "a-aarch64 6.1 aarch64 armhf,armel" "$(rig tests)"
sed -i '/^armel /d' "$work/t/arches"
out=$(rig arches 2>&1) && bad "a 32-bit ABI with no line: read"
grep -qF "aarch64's 32-bit architecture armel has no line" <<<"$out" || bad "a 32-bit ABI with no line: says $out"
cp "$work/arches.one" "$work/t/arches"
rm "$work/t/guests/a-aarch64.guest"

# A series named for what it is, not for its version, says its kernel's
# version, which the runner reads with its suites.
echo 'newest sid amd64' >>"$work/t/series"
out=$(rig tests 2>&1) && bad "a series named newest with no kernel=: read"
grep -qF 'series:5: newest is not a kernel version: give its kernel=MAJOR.MINOR' <<<"$out" ||
  bad "no kernel=: says $out"
sed -i 's/^newest sid amd64$/newest sid amd64 kernel=7.2/' "$work/t/series"
has "series line with kernel=" "newest sid 7.2 amd64" "$(rig series newest)"
has "series line named for its version" "6.1 bookworm 6.1 amd64 arm64" "$(rig series 6.1)"
rnew=$(rig resolve guests/b-x86_64.guest newest) || bad "newest does not resolve: $rnew"
[ "$(grep -v '^arch' <<<"$rnew")" = "$(grep -v '^arch' <<<"$r70")" ] || bad "newest is not read as 7.0 is"

# Errors name the file: $ADDR with no addr=, a comma list, a missing include.
sed 's/ addr=0x5//' "$work/t/guests/b-x86_64.guest" >"$work/t/guests/n-x86_64.guest"
out=$(rig resolve guests/n-x86_64.guest 6.1 2>&1) && bad "no addr=: resolved"
grep -qF 'cases/drv.cases:5: $ADDR, but nic line e1000 of n-x86_64.guest gives no addr=' <<<"$out" ||
  bad "no addr=: says $out"
rm "$work/t/guests/n-x86_64.guest"
sed -i 's/^qemu@6.1 /qemu@6.1,6.12 /' "$work/t/guests/b-x86_64.guest"
out=$(rig resolve guests/b-x86_64.guest 6.1 2>&1) && bad "a comma list: resolved"
grep -qF 'b-x86_64.guest:4: qemu@6.1,6.12: name one series' <<<"$out" || bad "a comma list: says $out"
sed -i 's/^qemu@6.1,6.12 /qemu@6.1 /' "$work/t/guests/b-x86_64.guest"

# NICs that all fall away on a series: the guest fails there, unless its
# file says it runs its common cases alone.
sed -i 's/^nic /nic@..5.10 /' "$work/t/guests/b-x86_64.guest"
rig resolve guests/b-x86_64.guest 5.10 >/dev/null || bad "nic up to 5.10: 5.10 fails"
out=$(rig resolve guests/b-x86_64.guest 6.1 2>&1) && bad "nic up to 5.10: 6.1 resolved"
grep -qF 'no nic or iface line with cases holds on this series' <<<"$out" || bad "no nic: says $out"
echo 'common-only the board has no NIC from 6.1 on' >>"$work/t/guests/b-x86_64.guest"
rig resolve guests/b-x86_64.guest 6.1 >/dev/null || bad "common-only: 6.1 fails"

# The same on the real data, through the runner, before it boots anything.
# (The runner's cache reads cmake/debian-sources.sh, two levels up.)
real=$work/tree/tests/system
mkdir -p "$work/tree/tests" "$work/tree/cmake"
cp -r "$here" "$real"
cp "$here/../../cmake/debian-sources.sh" "$work/tree/cmake/"
sed -i 's/^nic /nic@..6.1 /' "$real/guests/sabrelite-armhf.guest"
out=$(PHYX_SYSTEM_RESULTS=$work/res "$py" "$real/rig.py" run "$real/guests/sabrelite-armhf.guest" 6.12 glibc=/bin/true 2>&1)
rc=$?
# Its results record says so, with no case run.
"$py" - "$work/res/sabrelite-armhf-6.12.json" <<'EOF_PY' || bad "the record of the runner's failure"
import json, sys
r = json.load(open(sys.argv[1]))
want = "sabrelite-armhf.guest (series 6.12): no nic or iface line with cases holds on this series"
ok = (r["format"] == 1 and r["guest"] == "sabrelite-armhf" and r["series"] == "6.12" and r["verdict"] == "fail"
      and r["cases"] == [] and any(want in e for e in r["errors"]))
sys.exit(0 if ok else print(r) or 1)
EOF_PY
[ $rc -eq 1 ] || bad "the runner on a guest with no NIC on 6.12: status $rc, not 1"
grep -qF 'sabrelite-armhf.guest (series 6.12): no nic or iface line with cases holds on this series' <<<"$out" ||
  bad "the runner on a guest with no NIC on 6.12 says: $out"
(cd "$real" && "$py" rigdata.py resolve guests/sabrelite-armhf.guest 6.1 >/dev/null) ||
  bad "the same guest on 6.1 fails"

# Each kind of mistake, made in one file of a fresh copy of the real data,
# fails "rigdata.py tests" (the check "rig.py tests" makes when CMake configures, before
# anything is fetched) with the file, the line and what was expected. LINE
# in the message is the line the edit changed.
mistake() {  # mistake FILE SED_EDIT MESSAGE
  local copy=$work/m/tests/system line out
  rm -rf "$work/m"; mkdir -p "$work/m/tests"; cp -r "$here" "$copy"
  sed -i "$2" "$copy/$1"
  line=$(diff "$here/$1" "$copy/$1" | sed -n '1s/^\([0-9]*\).*/\1/p')
  [ -n "$line" ] || { bad "mistake in $1 ($2): the edit changed nothing"; return; }
  out=$(cd "$copy" && "$py" rigdata.py tests 2>&1) && { bad "mistake in $1 ($2): read"; return; }
  grep -qxF -- "rigdata: ${3//LINE/$line}" <<<"$out" || bad "mistake in $1 ($2): says $out"$'\n'"  wanted: ${3//LINE/$line}"
}
mistake guests/pc-x86_64.guest '0,/^nic      pci e1000 /s//nic      pcie e1000 /' \
  'guests/pc-x86_64.guest:LINE: nic: unknown bus "pcie" (expected pci, board, sysbus or usb)'
mistake guests/vexpress-a9-armhf.guest 's/^nic      board lan9118 /nic      board lan9119 /' \
  'guests/vexpress-a9-armhf.guest:LINE: nic: unknown board model "lan9119" (expected one of qemu-nics'"'"' board line: -, cadence_gem or lan9118)'
mistake guests/pc-x86_64.guest '0,/^nic      pci e1000 /s//nic      pci e1001 /' \
  'guests/pc-x86_64.guest:LINE: nic: unknown pci model "e1001" (expected one of qemu-nics'"'"' pci line: e1000, e1000e, i82559er, igb, pcnet, rtl8139, tulip, virtio-net, virtio-net-pci or vmxnet3)'
mistake guests/imx8mp-evk-aarch64.guest 's/^nic      board - fec fec.cases addr=0x1/& addr=0x20/' \
  'guests/imx8mp-evk-aarch64.guest:LINE: nic: addr=0x20 is not a PHY address as phyx prints it (expected 0x0 to 0x1f)'
mistake guests/mcimx6ul-evk-armhf.dtedit '0,/^delprop/s//delprob/' \
  'guests/mcimx6ul-evk-armhf.dtedit:LINE: unknown edit "delprob" (expected delprop, set, mknode, delnode, move or include)'
mistake guests/xlnx-zcu102-aarch64.dtedit '0,/^set /s/ \([a-z]\) \([^ ]*\)$/ q \2/' \
  "guests/xlnx-zcu102-aarch64.dtedit:LINE: set: type \"q\" is not fdtput's (expected s, i, u or x, after b, hh, h or l for a size)"
mistake guests/sabrelite-armhf.guest 's/^timeout  300$/timeout  soon/' \
  'guests/sabrelite-armhf.guest:LINE: timeout: "soon" is not a number of seconds'
mistake guests/mcimx7d-sabre-armhf.guest 's/^series   6.1 6.12 newest/series@6.12 6.12 newest/' \
  'guests/mcimx7d-sabre-armhf.guest:LINE: series: series@6.12 names a series, but a series line holds on every one: write the series the guest runs on after it (series 6.1 6.12)'
mistake guests/imx8mp-evk-aarch64.guest 's/^modules@6.1 /modules@6.2 /' \
  'guests/imx8mp-evk-aarch64.guest:LINE: unknown series "6.2" in modules@6.2 (expected 5.10, 6.1, 6.12 or newest)'
mistake guests/cubieboard-armhf.guest 's/^console /consol  /' \
  'guests/cubieboard-armhf.guest:LINE: unknown key "consol" (expected arch, board, series, kernel, kernel-source, busybox-source, qemu, console, append, dtb, dtedit, modules, nic, iface, cases, timeout or common-only)'
mistake guests/dsa-loop-x86_64.config 's/^CONFIG_E1000=y$/CONFIG_E1000=yes/' \
  'guests/dsa-loop-x86_64.config:LINE: "CONFIG_E1000=yes" is not CONFIG_NAME=y, m, n, "TEXT" or a number, nor "# CONFIG_NAME is not set"'
mistake guests/malta-mips.config 's/^# CONFIG_MODULES is not set$/# CONFIG_MODULES is unset/' \
  'guests/malta-mips.config:LINE: "# CONFIG_MODULES is unset" is not CONFIG_NAME=y, m, n, "TEXT" or a number, nor "# CONFIG_NAME is not set"'
mistake cases/e1000.cases '0,/^status|/s/\\n\\n$/\\t\\n/' \
  'cases/e1000.cases:LINE: expected: "\t" is no escape (expected \n for a line end)'
mistake cases/e1000.cases '0,/^@kind /s/^@kind /@knid /' \
  'cases/e1000.cases:LINE: unknown line @knid (expected @kind KIND or @include FILE)'
mistake cases/tulip.cases '0,/^status|/s/^status|/status@6.13|/' \
  'cases/tulip.cases:LINE: unknown series "6.13" in status@6.13 (expected 5.10, 6.1, 6.12 or newest)'
mistake series 's/kernel=7.2/kernel=seven/' 'series:LINE: newest is not a kernel version: give its kernel=MAJOR.MINOR'
mistake qemu 's/^\(bookworm-backports,bookworm *\)10.0 /\1ten  /' 'qemu: not one line SUITES MAJOR.MINOR PACKAGE...'

[ $fail -eq 0 ] && echo "rigdata.py reads the series, guests and cases as they are meant, and names each mistake's file and line"
exit $fail
