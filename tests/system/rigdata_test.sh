#!/usr/bin/env bash
# rigdata_test.sh [PYTHON3]: how rigdata.py reads the rig's files, on small
# made-up ones in a scratch directory: an override holds from its series
# on, and a series added at the end of "series" inherits the newest one;
# spans; keys that hold one value and keys that add up; $ADDR from the nic
# or iface line; @include; the test list and what a kernel must hold; and a
# guest whose NICs all fall away on a series, which fails there, in the
# runner too, on a copy of the real data.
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
cp "$here/rigdata.py" "$work/t/"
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
grep -qF 'series: newest is not a kernel version: give its kernel=MAJOR.MINOR' <<<"$out" ||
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
out=$("$py" "$real/rig.py" run "$real/guests/sabrelite-armhf.guest" 6.12 glibc=/bin/true 2>&1)
rc=$?
[ $rc -eq 1 ] || bad "the runner on a guest with no NIC on 6.12: status $rc, not 1"
grep -qF 'sabrelite-armhf.guest (series 6.12): no nic or iface line with cases holds on this series' <<<"$out" ||
  bad "the runner on a guest with no NIC on 6.12 says: $out"
(cd "$real" && "$py" rigdata.py resolve guests/sabrelite-armhf.guest 6.1 >/dev/null) ||
  bad "the same guest on 6.1 fails"

[ $fail -eq 0 ] && echo "rigdata.py reads the series, guests and cases as they are meant"
exit $fail
