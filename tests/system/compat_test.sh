#!/usr/bin/env bash
# compat_test.sh: the rules by which compat.sh reads a case file, on small
# made-up guest and case files in a scratch directory: each column from the
# conventional case names, NAME@SERIES and KEY@SERIES applied per series,
# rows shared by the series that answer alike, a failure naming the file
# where the data cannot say, the second table of iface lines (their phases
# and namespaces read by name, a nic line with no case file left out), and
# --check and --update on both of a README's blocks.
# The case lines' $IF is the runner's, never the shell's.
# shellcheck disable=SC2016
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/guests" "$work/cases"
cp "$here/compat.sh" "$work/"
cat >"$work/series" <<'EOF'
# SERIES SUITES ARCHITECTURES
5.10 bullseye amd64
6.1  bookworm amd64 arm64
EOF
printf 'x86_64 amd64 x86_64-linux-gnu /\n' >"$work/arches"
guest() {
  printf '# A board.\narch x86_64\nqemu qemu-system-x86_64 -M q35,accel=tcg -m 64\n%s\nnic pci m drv@dev1 drv.cases\n' "${1:-}" \
    >"$work/guests/b-x86_64.guest"
}
# A phylib driver at address 1 that refuses everything while down.
base='@kind phylib
[down]
down_bind_refused|$IF|{EINVAL}! "main" : line: 49\n
[up]
advertise_write_a|$IF 4 0x1e1|write phy addr: 0x1  reg: 0x4  value : 0x1e1\n\n
advertise_read_a|$IF 4|read phy addr: 0x1  reg: 0x4   value : 0x1e1\n\n
reg_0x20|$IF 0x20|read phy addr: 0x1  reg: 0x20   value : 0x3000\n\n
control_after_alias|$IF 0|read phy addr: 0x1  reg: 0x0   value : 0x3000\n\n'
fail=0
# case NAME GUEST_LINE SED_EDIT WANT: the table, or the error, must hold WANT
# (a fixed string) once the edit is made to the base case file.
case_() {
  local out
  guest "$2"
  printf '%s\n' "$base" | sed "$3" >"$work/cases/drv.cases"
  out=$(bash "$work/compat.sh" 2>&1)
  grep -qF -- "$4" <<<"$out" || { printf 'FAIL %s: wanted\n  %s\ngot\n%s\n' "$1" "$4" "$out"; fail=1; }
}
case_ base '' '' '| q35 | x86_64 | 5.10, 6.1 | drv@dev1 | phylib | EINVAL | no | taken | register 0 |'
case_ series_override '' '/^down_bind_refused/a down_bind_refused@6.1|$IF|{ENODEV}! "main" : line: 49\\n' \
  '| 5.10 | drv@dev1 | phylib | EINVAL |'
case_ series_override_row '' '/^down_bind_refused/a down_bind_refused@6.1|$IF|{ENODEV}! "main" : line: 49\\n' \
  '| 6.1 | drv@dev1 | phylib | ENODEV |'
case_ series_line 'series 6.1' '' '| q35 | x86_64 | 6.1 | drv@dev1 |'
case_ key_at_series 'qemu@6.1 qemu-system-x86_64 -M pc' '' '| pc | x86_64 | 6.1 |'
case_ answers_down '' 's/^down_bind_refused|$IF|.*/down_bind|$IF|/' '| answers | no |'
case_ masked_reg '' 's/reg: 0x20   value/reg: 0x0   value/' '| EINVAL | yes |'
case_ masked_addr '' 's/^advertise_write_a|\(.*\)addr: 0x1 /advertise_write_a|\1addr: 0x21 /' '| EINVAL | yes |'
case_ reads_ffff '' 's/0x20   value : 0x3000/0x20   value : 0xffff/' '| taken | reads 0xffff |'
case_ write_ignored '' 's/^advertise_write_a|/advertise_write_a_ignored|/; s/0x4   value : 0x1e1/0x4   value : 0x501/' \
  '| ignored |'
case_ write_refused '' 's/^advertise_write_a|\(.*\)|.*/advertise_write_a_refused|\1|{EOPNOTSUPP}! "main" : line: 67\\n/' \
  '| refused EOPNOTSUPP | register 0 |'
case_ write_0x20_refused '' '$a write_0x20_refused|$IF 0x20 1|{EFAULT}! "main" : line: 67\\n' \
  '| register 0; writes refused EFAULT |'
case_ no_mii '' '2,$d; 1a [down]\ndown_bind_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\\n\n[up]\nbind_only_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\\n' \
  '| EOPNOTSUPP | – | refused EOPNOTSUPP | refused EOPNOTSUPP |'
# The second table: an iface line over a NIC that has no case file of its
# own (no row for it), its phases and namespaces read by name.
vbase='@kind passed-to-lower
[down]
down_bind|$IF|
[up]
status|$IF 1|read phy addr: 0x1  reg: 0x1   value : 0x796d\n\n
id_high|$IF 2|read phy addr: 0x1  reg: 0x2   value : 0x141\n\n
advertise_write_a|$IF 4 0x1e1|write phy addr: 0x1  reg: 0x4  value : 0x1e1\n\n
advertise_read_a|$IF 4|read phy addr: 0x1  reg: 0x4   value : 0x1e1\n\n
[lower-down]
lower_down_bind|$IF|
lower_down_status|$IF 1|read phy addr: 0x1  reg: 0x1   value : 0x7949\n\n
[no-carrier]
no_carrier_bind_refused|$IF|{EINVAL}! "main" : line: 49\n'
# iface_case NAME SED_EDIT WANT: as case_, for the iface line's case file.
iface_case() {
  local out
  guest 'nic pci m2 low -
iface v0.7 v.cases lower=1 ip link add link $IF_1 name $NAME type vlan id 7'
  printf '%s\n' "$base" >"$work/cases/drv.cases"
  printf '%s\n' "$vbase" | sed "$2" >"$work/cases/v.cases"
  out=$(bash "$work/compat.sh" 2>&1)
  grep -qF -- "$3" <<<"$out" || { printf 'FAIL %s: wanted\n  %s\ngot\n%s\n' "$1" "$3" "$out"; fail=1; }
}
iface_case iface_base '' \
  '| q35 | x86_64 | 5.10, 6.1 | v0.7 | passed-to-lower | answers | 0x796d | 0x141 | taken | answers, register 1 0x7949 | EINVAL | – |'
iface_case iface_series '/^status|/a status@6.1|$IF 1|read phy addr: 0x1  reg: 0x1   value : 0x7969\\n\\n' \
  '| q35 | x86_64 | 6.1 | v0.7 | passed-to-lower | answers | 0x7969 |'
iface_case iface_refused '2,$d; 1a [down]\ndown_bind_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\\n\n[up]\nbind_only_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\\n' \
  '| v0.7 | passed-to-lower | EOPNOTSUPP | refused EOPNOTSUPP | refused EOPNOTSUPP | refused EOPNOTSUPP | – | – | – |'
iface_case iface_netns '/^\[up\]/a other_netns_refused|$IF|{ENODEV}! "main" : line: 49\\n\n[netns ns1]' \
  '| answers | 0x796d | 0x141 | taken | answers, register 1 0x7949 | EINVAL | ENODEV |'
iface_case iface_read_refused 's/^status|\([^|]*\)|.*/status_refused|\1|{EIO}! "main" : line: 58\\n/' \
  '| v0.7 | passed-to-lower | answers | refused EIO | 0x141 |'
iface_case iface_unknown_kind 's/^@kind .*/@kind vlan/' 'compat.sh: v.cases (series 5.10): unknown kind vlan'
out=$(bash "$work/compat.sh" 2>&1)
! grep -qF '| low |' <<<"$out" || { echo "FAIL a nic line with no case file has a row:"; echo "$out"; fail=1; }

# Where the data cannot say, the file is named.
case_ no_kind '' '/^@kind/d' 'compat.sh: drv.cases (series 5.10): no "@kind KIND" line'
case_ no_down '' '/^down_bind/d' 'drv.cases (series 5.10): no down_bind or down_bind_refused'
case_ no_reg_0x20 '' '/^reg_0x20/d' 'drv.cases (series 5.10): no read of a register of 32 or more'
case_ not_read_back '' 's/0x4   value : 0x1e1/0x4   value : 0x1e0/' 'drv.cases (series 5.10): advertise_read_a reads another value'
case_ no_board 'qemu qemu-system-x86_64 -m 64' '' 'b-x86_64.guest (series 5.10): no qemu -M MACHINE'

# --update writes the block that --check then accepts; a changed cell fails
# the check, with the diff.
guest 'iface v0.7 v.cases'
printf '%s\n' "$base" >"$work/cases/drv.cases"
printf '%s\n' "$vbase" | sed '/^\[lower-down\]/,$d' >"$work/cases/v.cases"
printf 'text\n<!-- compat:begin -->\nold\n<!-- compat:end -->\nmid\n<!-- compat-iface:begin -->\nold\n<!-- compat-iface:end -->\nmore\n' >"$work/README.md"
bash "$work/compat.sh" --update "$work/README.md" || { echo "FAIL update: status $?"; fail=1; }
if [ "$(head -n 1 "$work/README.md")" != text ] || [ "$(tail -n 1 "$work/README.md")" != more ] ||
   ! grep -qx mid "$work/README.md" || grep -qx old "$work/README.md"; then
  echo "FAIL update: the block was not replaced alone"; cat "$work/README.md"; fail=1
fi
bash "$work/compat.sh" --check "$work/README.md" >/dev/null || { echo "FAIL check of an updated block"; fail=1; }
sed -i 's/| taken |/| refused |/' "$work/README.md"
out=$(bash "$work/compat.sh" --check "$work/README.md") && { echo "FAIL check passed a changed block"; fail=1; }
grep -qF -- '+| q35 | x86_64 | 5.10, 6.1 | drv@dev1 | phylib | EINVAL | no | taken | register 0 |' <<<"$out" ||
  { echo "FAIL check shows no diff:"; echo "$out"; fail=1; }
bash "$work/compat.sh" --update "$work/README.md"
sed -i 's/| v0.7 | passed-to-lower | answers |/| v0.7 | passed-to-lower | EINVAL |/' "$work/README.md"
out=$(bash "$work/compat.sh" --check "$work/README.md") && { echo "FAIL check passed a changed iface block"; fail=1; }
grep -qF -- '+| q35 | x86_64 | 5.10, 6.1 | v0.7 | passed-to-lower | answers |' <<<"$out" ||
  { echo "FAIL check shows no diff of the iface block:"; echo "$out"; fail=1; }

[ $fail -eq 0 ] && echo "compat.sh reads the case files by their names and says where it cannot"
exit $fail
