#!/usr/bin/env bash
# compat_test.sh [PYTHON3]: the rules by which compat.py makes its tables, on small
# made-up guest and case files in a scratch directory and results records
# made from them as a run of every case would leave them (records, below):
# a row only for a series and a board a record shows passing, a cell "not
# measured" where a case it reads failed, a missing record skipped by
# --check and refused by --update; each column from its
# own conventional case names and "not asked" without them (a query refused
# fills no other cell), NAME@SERIES and KEY@SERIES applied per series, one
# row per driver and set of answers with the boards, architectures and
# series that share it, a kernel built from source told apart, the iface
# table's types, a failure naming the file where the data contradict a
# name, and --check and --update on both of a document's blocks.
# The case lines' $IF is the runner's, never the shell's.
# shellcheck disable=SC2016
set -u
py=${1:-python3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/guests" "$work/cases"
cp "$here/compat.py" "$here/rigdata.py" "$work/"
printf 'pci m m2\nboard\n' >"$work/qemu-nics"
cat >"$work/series" <<'EOF'
# SERIES SUITES ARCHITECTURES
5.10 bullseye amd64
6.1  bookworm amd64 arm64
EOF
# The qemu the tables name in every row.
printf 'bookworm 9.2 qemu-system-x86\n' >"$work/qemu"
# x86_64's kernels run i386 programs too: a record names i386 where its
# builds ran (records: BUILDS).
printf 'x86_64 amd64 x86_64-linux-gnu / x86_64-linux-musl i386\ni386 i386 i686-linux-gnu /usr/i686-linux-gnu - -\naarch64 arm64 aarch64-linux-gnu /usr/aarch64-linux-gnu aarch64-linux-musl -\n' >"$work/arches"
# guest [LINES]: the one guest file, b-x86_64.guest, with LINES after its
# qemu line; any other guest file goes.
guest() {
  rm -f "$work"/guests/*
  printf 'CONFIG_NET=y\n' | tee "$work/guests/b.config" >"$work/guests/s.config"
  printf '# A board.\narch x86_64\nboard Q35 PC\nkernel linux-image-amd64 amd64\nqemu qemu-system-x86_64 -M q35,accel=tcg -m 64\n%s\nnic pci m drv@dev1 drv.cases\n' \
    "${1:-}" >"$work/guests/b-x86_64.guest"
}
# A phylib driver at address 1 that refuses everything while down.
base='@kind phylib
[down]
down_bind_refused|$IF|{EINVAL}! "main" : line: 49\n
[up]
status|$IF 1|read phy addr: 0x1  reg: 0x1   value : 0x796d\n\n
advertise_write_a|$IF 4 0x1e1|write phy addr: 0x1  reg: 0x4  value : 0x1e1\n\n
advertise_read_a|$IF 4|read phy addr: 0x1  reg: 0x4   value : 0x1e1\n\n
reg_0x20|$IF 0x20|read phy addr: 0x1  reg: 0x20   value : 0x3000\n\n
control_after_alias|$IF 0|read phy addr: 0x1  reg: 0x0   value : 0x3000\n\n
mmd_select|$IF 13 0x3|write phy addr: 0x1  reg: 0xd  value : 0x3\n\n
mmd_address|$IF 14 0x1|write phy addr: 0x1  reg: 0xe  value : 0x1\n\n
mmd_function|$IF 13 0x4003|write phy addr: 0x1  reg: 0xd  value : 0x4003\n\n
mmd_function_back|$IF 13|read phy addr: 0x1  reg: 0xd   value : 0x4003\n\n
mmd_read|$IF 14|read phy addr: 0x1  reg: 0xe   value : 0x1\n\n
mmd_restore|$IF 13 0x0|write phy addr: 0x1  reg: 0xd  value : 0x0\n\n'
# The same driver with no MII requests: refused once up too.
refused='@kind none
[down]
down_bind_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\n
[up]
bind_only_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\n'
fail=0
# records [GUEST-SERIES...]: into $work/results, the record each guest and
# series (or only those named) would leave had every case of the data passed
# under each build of BUILDS ("glibc" by default); FAILED="TARGET/PHASE/NAME
# ..." marks those cases failed instead, under every build or, written
# TARGET/PHASE/NAME@BUILD, under that one.
records() {
  rm -rf "$work/results"; mkdir -p "$work/results"
  (cd "$work" && "$py" - "$@") <<'EOF_PY'
import json, os, sys
sys.dont_write_bytecode = True
sys.path.insert(0, ".")
import rigdata
only, failed = sys.argv[1:], os.environ.get("FAILED", "").split()
builds = os.environ.get("BUILDS", "glibc").split()
for path in rigdata.guest_paths():
    for s in rigdata.first_series(path).runs_on():
        if only and f"{path.stem}-{s}" not in only:
            continue
        g = rigdata.Guest(path, s)
        targets = [{"target": str(i), "line": "nic", "cases": n["cases"]} for i, n in enumerate(g.nics) if n["cases"] != "-"]
        targets += [{"target": f"i{i}", "line": "iface", "cases": f["cases"]} for i, f in enumerate(g.ifaces)]
        cases = [{"target": t, "cases": (g.common if t == "-" else g.ifaces[int(t[1:])]["cases"] if t[0] == "i"
                                         else g.nics[int(t)]["cases"]),
                  "phase": c.phase, "name": c.name, "build": b, "operands": c.operands, "expected": c.expected,
                  "output": c.expected.replace("\\n", "\n"),
                  "verdict": "fail" if {f"{t}/{c.phase}/{c.name}", f"{t}/{c.phase}/{c.name}@{b}"} & set(failed) else "pass"}
                 for t, _, c in g.all_cases() for b in builds]
        rec = {"format": 1, "guest": path.stem, "series": s, "arch": g.arch,
               "kernel": {"package": "k", "version": "1", "from_source": bool(g.get("kernel-source"))},
               "qemu": {"version": "1", "series": rigdata.qemu_line()[1]},
               "builds": [{"label": b, "binary": "/phyx-" + b} for b in builds], "targets": targets, "cases": cases,
               "verdict": "fail" if any(c["verdict"] != "pass" for c in cases) else "pass", "errors": []}
        (rigdata.HERE / "results" / f"{path.stem}-{s}.json").write_text(json.dumps(rec))
EOF_PY
}
# want NAME WANT [UNWANTED]: the output of compat.py, table or error, from
# the records of the data as it is (records), holds the fixed string WANT,
# and not UNWANTED.
want() {
  local out
  [ -n "${KEEP:-}" ] || records
  out=$("$py" "$work/compat.py" --results "$work/results" 2>&1)
  if ! grep -qF -- "$2" <<<"$out" || { [ -n "${3:-}" ] && grep -qF -- "$3" <<<"$out"; }; then
    printf 'FAIL %s: wanted\n  %s\n%sgot\n%s\n' "$1" "$2" "${3:+and not\n  $3\n}" "$out"; fail=1
  fi
}
# case_ NAME GUEST_LINES SED_EDIT WANT [UNWANTED]: want, once the edit is
# made to the base case file.
case_() {
  guest "$2"
  printf '%s\n' "$base" | sed "$3" >"$work/cases/drv.cases"
  want "$1" "$4" "${5:-}"
}
row='| drv | 5.10, 6.1 | 9.2 | phylib | EINVAL | 0x796d | no | taken | register 0 | taken; 14 reads 0x1, as written | q35 (Q35 PC) x86_64 |'
case_ base '' '' "$row"
case_ series_override '' '/^down_bind_refused/a down_bind_refused@6.1|$IF|{ENODEV}! "main" : line: 49\\n' \
  '| drv | 5.10 | 9.2 | phylib | EINVAL | 0x796d | no |'
case_ series_override_row '' '/^down_bind_refused/a down_bind_refused@6.1|$IF|{ENODEV}! "main" : line: 49\\n' \
  '| drv | 6.1 | 9.2 | phylib | ENODEV | 0x796d | no |'
case_ series_line 'series 6.1' '' '| drv | 6.1 | 9.2 | phylib |'
# A board that only some series have says which.
case_ key_at_series 'qemu@6.1 qemu-system-x86_64 -M pc' '' '| pc (Q35 PC) x86_64 (6.1); q35 (Q35 PC) x86_64 (5.10) |'
# A series named otherwise than its kernel's version (kernel=) shows the
# version beside its name in the Series column; a board's series, among
# the row's, go by their names.
echo 'newest sid amd64 kernel=7.2' >>"$work/series"
case_ series_kernel '' '' '| drv | 5.10, 6.1, newest (7.2) | 9.2 | phylib |'
case_ series_kernel_board 'qemu@newest qemu-system-x86_64 -M pc' '' '| pc (Q35 PC) x86_64 (newest); q35 (Q35 PC) x86_64 (5.10, 6.1) |'
sed -i '/^newest /d' "$work/series"
case_ built_from_source 'kernel-source linux-source-6.1 x86_64 - tinyconfig b.config' '' \
  '| q35 (Q35 PC) x86_64 (kernel built from source) |'
# Register 1 once up: its value, or the error of status_refused.
case_ status_refused '' 's/^status|\([^|]*\)|.*/status_refused|\1|{EIO}! "main" : line: 58\\n/' '| phylib | EINVAL | refused EIO | no |'
case_ answers_down '' 's/^down_bind_refused|$IF|.*/down_bind|$IF|/' '| phylib | answers | 0x796d | no |'
case_ masked_reg '' 's/reg: 0x20   value/reg: 0x0   value/' '| EINVAL | 0x796d | yes |'
case_ masked_addr '' 's/write phy addr: 0x1 /write phy addr: 0x21 /' '| EINVAL | 0x796d | yes |'
case_ reads_ffff '' 's/0x20   value : 0x3000/0x20   value : 0xffff/' '| taken | reads 0xffff |'
case_ write_ignored '' 's/^advertise_write_a|/advertise_write_a_ignored|/; s/0x4   value : 0x1e1/0x4   value : 0x501/' \
  '| no | ignored |'
case_ write_refused '' 's/^advertise_write_a|\(.*\)|.*/advertise_write_a_refused|\1|{EOPNOTSUPP}! "main" : line: 67\\n/' \
  '| refused EOPNOTSUPP | register 0 |'
case_ write_0x20_refused '' '$a write_0x20_refused|$IF 0x20 1|{EFAULT}! "main" : line: 67\\n' \
  '| register 0; writes refused EFAULT |'
# A cell whose cases the file lacks is not asked, whatever else was.
case_ down_not_asked '' '/^down_bind/d' '| phylib | not asked | 0x796d | no |'
case_ writes_not_asked '' '/^advertise_/d' '| no | not asked | register 0 |'
case_ reg_0x20_not_asked '' '/^reg_0x20/d' '| EINVAL | 0x796d | not asked | taken | not asked |'
case_ mmd_not_asked '' '/^mmd_/d' '| register 0 | not asked | q35 (Q35 PC) x86_64 |'
case_ reg_0x20_write_only '' '/^reg_0x20/d; $a write_0x20_refused|$IF 0x20 1|{EFAULT}! "main" : line: 67\\n' \
  '| taken | not asked; writes refused EFAULT |'
# The query refused once up says nothing of the requests no case makes.
guest; printf '%s\n' "$refused" >"$work/cases/drv.cases"
want query_refused '| drv | 5.10, 6.1 | 9.2 | none | EOPNOTSUPP | not asked | not asked | not asked | not asked | not asked | q35 (Q35 PC) x86_64 |'
case_ no_mii_mmd '' '/^mmd_/s/^\([a-z_]*\)|\([^|]*\)|.*/\1_refused|\2|{EOPNOTSUPP}! "main" : line: 49\\n/; /^mmd_/!{ 2,$d; }; 1a [down]\ndown_bind_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\\n\n[up]\nbind_only_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\\n' \
  '| EOPNOTSUPP | not asked | – | not asked | not asked | refused EOPNOTSUPP |'
# The MMD block through registers 13 and 14: taken, ignored, refused in part.
case_ mmd_taken_other '' 's/reg: 0xe   value : 0x1/reg: 0xe   value : 0x2/' '| register 0 | taken; 14 reads 0x2 |'
case_ mmd_ignored '' 's/^mmd_function_back|\(.*\)0x4003/mmd_function_back_ignored|\10x0/; s/reg: 0xe   value : 0x1/reg: 0xe   value : 0x0/' \
  '| register 0 | ignored (reads 0x0) |'
case_ mmd_ignored_two '' 's/^mmd_function_back|\(.*\)0x4003/mmd_function_back_ignored|\10xffff/' \
  '| register 0 | ignored (13 reads 0xffff, 14 0x1) |'
case_ mmd_reads_refused '' 's/^\(mmd_[a-z_]*\)|\($IF 1[34]\)|.*/\1_refused|\2|{EIO}! "main" : line: 58\\n/' \
  '| register 0 | reads refused EIO |'
case_ mmd_all_but_one '' 's/^\(mmd_[a-z_]*\)|\($IF 1[34] 0x[0-9a-f]*\)|.*/\1_refused|\2|{EOPNOTSUPP}! "main" : line: 67\\n/; s/^\(mmd_[a-z_]*\)|\($IF 1[34]\)|.*/\1_refused|\2|{EIO}! "main" : line: 58\\n/' \
  '| register 0 | writes refused EOPNOTSUPP; reads EIO |'
case_ mmd_13_refused '' 's/^mmd_function_back|\($IF 13\)|.*/mmd_function_back_refused|\1|{EIO}! "main" : line: 58\\n/' \
  '| register 0 | 13 reads refused EIO; 14 reads 0x1 |'
case_ mmd_14_refused '' 's/^mmd_read|\($IF 14\)|.*/mmd_read_refused|\1|{EIO}! "main" : line: 58\\n/' \
  '| register 0 | taken; 14 refused EIO |'
# A read of 0x20 refused, and no other of 32 or more: masking cannot be seen.
case_ reg_0x20_refused '' 's/^reg_0x20|\(.*\)|.*/reg_0x20_refused|\1|{EPERM}! "main" : line: 58\\n/' \
  '| EINVAL | 0x796d | – | taken | refused EPERM |'

# Boards whose driver answers alike share its row, with each board's series
# where they are fewer; answers that differ part the rows; a kernel built
# from source has an entry of its own; rows come sorted by driver.
other() {  # other FILE ARCH MACHINE DRIVER CASES [LINES]
  printf 'arch %s\nboard A %s\nkernel k f\nqemu qemu-system-x -M %s\n%s\nnic board - %s %s\n' "$2" "$3" "$3" "${6:-}" "$4" "$5" >"$work/guests/$1"
}
guest; printf '%s\n' "$base" >"$work/cases/drv.cases"
other a-aarch64.guest aarch64 virt drv@ff00 drv.cases
want merged '| drv | 5.10, 6.1 | 9.2 | phylib | EINVAL | 0x796d | no | taken | register 0 | taken; 14 reads 0x1, as written | q35 (Q35 PC) x86_64; virt (A virt) aarch64 (6.1) |'
other s-x86_64.guest x86_64 q35 drv drv.cases 'kernel-source linux-source-6.1 x86_64 - tinyconfig s.config
series 6.1'
want merged_source '| q35 (A q35) x86_64 (6.1, kernel built from source); q35 (Q35 PC) x86_64; virt (A virt) aarch64 (6.1) |'
printf '%s\n' "$base" | sed 's/^down_bind_refused|$IF|.*/down_bind|$IF|/' >"$work/cases/drv2.cases"
other a-aarch64.guest aarch64 virt drv@ff00 drv2.cases
want parted '| drv | 6.1 | 9.2 | phylib | answers | 0x796d | no | taken | register 0 | taken; 14 reads 0x1, as written | virt (A virt) aarch64 |'
want parted_rest "| q35 (A q35) x86_64 (6.1, kernel built from source); q35 (Q35 PC) x86_64 |" '| q35 (Q35 PC) x86_64; virt'
# In the order of the guest files, zz would come first.
other a-aarch64.guest aarch64 virt zz drv.cases
other z-aarch64.guest aarch64 virt aa drv.cases
records
out=$("$py" "$work/compat.py" --results "$work/results" 2>&1 | sed -n 's/^| \(aa\|drv\|zz\) |.*/\1/p' | tr '\n' ' ')
[ "$out" = "aa drv zz " ] || { echo "FAIL sorted: rows by driver came as: $out"; fail=1; }

# The iface table: a row per type and set of answers, beside a NIC that has
# no case file of its own (no row for it), its phases and namespaces read
# by name.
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
# iface_case NAME SED_EDIT WANT [IFACE_LINE]: want, with the iface line
# (a VLAN over the NIC drv by default) and the edit made to its case file.
iface_case() {
  guest "nic pci m2 low -
${4:-iface v0.7 v.cases lower=1 ip link add link \$IF_1 name \$NAME type vlan id 7}"
  printf '%s\n' "$base" >"$work/cases/drv.cases"
  printf '%s\n' "$vbase" | sed "$2" >"$work/cases/v.cases"
  want "$1" "$3"
}
iface_case iface_base '' \
  '| vlan over drv | 5.10, 6.1 | 9.2 | passed-to-lower | answers | 0x796d | 0x141 | taken | answers, register 1 0x7949 | EINVAL | not asked | q35 (Q35 PC) x86_64 |'
iface_case iface_series '/^status|/a status@6.1|$IF 1|read phy addr: 0x1  reg: 0x1   value : 0x7969\\n\\n' \
  '| vlan over drv | 6.1 | 9.2 | passed-to-lower | answers | 0x7969 |'
iface_case iface_refused '2,$d; 1a [down]\ndown_bind_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\\n\n[up]\nbind_only_refused|$IF|{EOPNOTSUPP}! "main" : line: 49\\n\nstatus_refused|$IF 1|{EOPNOTSUPP}! "main" : line: 49\\n' \
  '| vlan over drv | 5.10, 6.1 | 9.2 | passed-to-lower | EOPNOTSUPP | refused EOPNOTSUPP | not asked | not asked | not asked | not asked | not asked |'
iface_case iface_netns '/^\[up\]/a other_netns_refused|$IF|{ENODEV}! "main" : line: 49\\n\n[netns ns1]' \
  '| answers | 0x796d | 0x141 | taken | answers, register 1 0x7949 | EINVAL | ENODEV |'
iface_case iface_read_refused 's/^status|\([^|]*\)|.*/status_refused|\1|{EIO}! "main" : line: 58\\n/' \
  '| vlan over drv | 5.10, 6.1 | 9.2 | passed-to-lower | answers | refused EIO | 0x141 |'
# A case file changed since the run that left the records: the data give
# the wording, and say where they cannot.
iface_case iface_known_kind '' '| vlan over drv |'
sed -i 's/^@kind .*/@kind vlan/' "$work/cases/v.cases"
KEEP=1 want iface_unknown_kind 'compat.py: cases/v.cases:1: unknown kind vlan'
out=$("$py" "$work/compat.py" --results "$work/results" 2>&1)
! grep -qF '| low |' <<<"$out" || { echo "FAIL a nic line with no case file has a row:"; echo "$out"; fail=1; }
# The type: a type= field, or what the command makes; over the driver of
# the nic line it stacks on or the type of the iface it is made on; in
# another namespace.
iface_case type_field '/^\[lower-down\]/,$d' '| dummy | 5.10, 6.1 | 9.2 |' 'iface d0 v.cases type=dummy'
iface_case type_tuntap '/^\[lower-down\]/,$d' '| tap | 5.10, 6.1 |' 'iface t0 v.cases ip tuntap add dev $NAME mode tap'
iface_case type_lower '' '| dsa over low | 5.10, 6.1 |' 'iface p1 v.cases lower=0 type=dsa'
iface_case type_over_iface '/^\[lower-down\]/,$d' '| vlan over dsa | 5.10, 6.1 |' 'iface p1 v.cases lower=0 type=dsa
iface p1.5 v.cases ip link add link p1 name $NAME type vlan id 5'
iface_case type_netns '/^\[lower-down\]/,$d' '| e1000 in another namespace | 5.10, 6.1 |' \
  'iface n0 v.cases netns=ns1 type=e1000 ip netns add ns1; ip link set $IF_1 netns ns1'
iface_case type_none '/^\[lower-down\]/,$d' 'compat.py: b-x86_64.guest (series 5.10): iface x0: no type=TYPE' 'iface x0 v.cases echo'
# Two interfaces of one type that answer alike share a row.
iface_case type_merged '' '| dsa over low |' 'iface p1 v.cases lower=0 type=dsa
iface p2 v.cases lower=0 type=dsa'
n=$("$py" "$work/compat.py" --results "$work/results" 2>&1 | grep -cF '| dsa over low |')
[ "$n" = 1 ] || { echo "FAIL type_merged: $n rows of one type that answers alike"; fail=1; }

# Where the data contradict a name, or cannot say, the file is named.
guest; printf '%s\n' "$base" >"$work/cases/drv.cases"; records; sed -i '/^@kind/d' "$work/cases/drv.cases"
KEEP=1 want no_kind 'compat.py: drv.cases (series 5.10): no "@kind KIND" line'
case_ not_read_back '' 's/0x4   value : 0x1e1/0x4   value : 0x1e0/' 'drv.cases (series 5.10): advertise_read_a reads another value'
guest; printf '%s\n' "$base" >"$work/cases/drv.cases"
sed -i 's/^qemu .*/qemu qemu-system-x86_64 -m 64/' "$work/guests/b-x86_64.guest"
want no_board 'b-x86_64.guest (series 5.10): no qemu -M MACHINE'
case_ mmd_partial '' '/^mmd_read/d' 'drv.cases (series 5.10): no mmd_read (nor mmd_read_refused, mmd_read_ignored) case'
case_ mmd_not_back '' 's/reg: 0xd   value : 0x4003/reg: 0xd   value : 0x0/' \
  'drv.cases (series 5.10): mmd_function_back reads another value than mmd_function wrote'
case_ mmd_ignored_back '' 's/^mmd_function_back|/mmd_function_back_ignored|/' \
  'drv.cases (series 5.10): mmd_function_back_ignored reads the value mmd_function wrote'
case_ mmd_wrong_register '' 's/^mmd_read|$IF 14|/mmd_read|$IF 15|/' 'drv.cases (series 5.10): mmd_read is not a read of register 14'

# Only what a record shows passing: a guest run on one series alone gives
# rows of that series and no other; a failed case leaves the cells it makes
# "not measured" and claims no answer; a target whose every case failed has
# no row; a guest with no record at all is named by none.
guest; printf '%s\n' "$base" >"$work/cases/drv.cases"
records b-x86_64-6.1
KEEP=1 want one_series '| drv | 6.1 | 9.2 | phylib | EINVAL | 0x796d | no | taken | register 0 | taken; 14 reads 0x1, as written | q35 (Q35 PC) x86_64 |' '5.10'
FAILED='0/up/status 0/up/advertise_read_a' records
# (Masked read line and Register 0x20 read every read line of the file.)
KEEP=1 want failed_case '| drv | 5.10, 6.1 | 9.2 | phylib | EINVAL | not measured | not measured | not measured | not measured | taken; 14 reads 0x1, as written |' '0x796d'
FAILED=$(cd "$work" && "$py" -c 'import sys; sys.path.insert(0, "."); import rigdata
print(" ".join(f"{t}/{c.phase}/{c.name}" for t, _, c in rigdata.Guest("guests/b-x86_64.guest", "6.1").all_cases()))') \
  records b-x86_64-6.1
KEEP=1 want all_failed 'b-x86_64-6.1 did not pass' '| drv |'
# A 32-bit architecture whose builds ran is named beside the kernel's; a
# case that failed under it alone is not measured; where its builds failed
# every case, no case passed on every build, and there is no row.
BUILDS='glibc i386-glibc' KEEP='' want abi32 '| 0x796d | no | taken | register 0 | taken; 14 reads 0x1, as written | q35 (Q35 PC) x86_64+i386 |'
FAILED=$(cd "$work" && "$py" -c 'import sys; sys.path.insert(0, "."); import rigdata
print(" ".join(f"{t}/{c.phase}/{c.name}@i386-glibc" for s in ("5.10", "6.1")
               for t, _, c in rigdata.Guest("guests/b-x86_64.guest", s).all_cases()))') BUILDS='glibc i386-glibc' records
KEEP=1 want abi32_failed 'b-x86_64-6.1 did not pass' '| drv |'
FAILED='0/up/status@i386-glibc' BUILDS='glibc i386-glibc' records
KEEP=1 want abi32_one_failed '| drv | 5.10, 6.1 | 9.2 | phylib | EINVAL | not measured | not measured | taken | not measured | taken; 14 reads 0x1, as written | q35 (Q35 PC) x86_64+i386 |'
other a-aarch64.guest aarch64 virt drv drv.cases
records b-x86_64-5.10 b-x86_64-6.1
KEEP=1 want no_record '| q35 (Q35 PC) x86_64 |' 'virt'
# A missing record: --check says skipped (77), and fails under CI=true;
# --update refuses, rather than drop the rows the record would give.
printf '<!-- compat:begin -->\n<!-- compat:end -->\n<!-- compat-iface:begin -->\n<!-- compat-iface:end -->\n' >"$work/doc.md"
out=$(CI='' "$py" "$work/compat.py" --check "$work/doc.md" --results "$work/results" 2>&1); rc=$?
[ $rc -eq 77 ] && grep -qF 'skipped: no results record in' <<<"$out" && grep -qF 'a-aarch64-6.1' <<<"$out" ||
  { echo "FAIL check without a record: status $rc: $out"; fail=1; }
CI=true "$py" "$work/compat.py" --check "$work/doc.md" --results "$work/results" >/dev/null 2>&1; rc=$?
[ $rc -eq 1 ] || { echo "FAIL check without a record under CI=true: status $rc"; fail=1; }
out=$("$py" "$work/compat.py" --update "$work/doc.md" --results "$work/results" 2>&1) &&
  { echo "FAIL update without a record: it wrote"; fail=1; }
grep -qF 'no results record in' <<<"$out" || { echo "FAIL update without a record says: $out"; fail=1; }

# --update writes the blocks that --check then accepts; a changed cell fails
# the check, with the diff.
guest 'iface v0.7 v.cases ip link add link $IF_0 name $NAME type vlan id 7'
printf '%s\n' "$base" >"$work/cases/drv.cases"
printf '%s\n' "$vbase" | sed '/^\[lower-down\]/,$d' >"$work/cases/v.cases"
doc=$work/compatibility.md
records
printf 'text\n<!-- compat:begin -->\nold\n<!-- compat:end -->\nmid\n<!-- compat-iface:begin -->\nold\n<!-- compat-iface:end -->\nmore\n' >"$doc"
"$py" "$work/compat.py" --results "$work/results" --update "$doc" || { echo "FAIL update: status $?"; fail=1; }
if [ "$(head -n 1 "$doc")" != text ] || [ "$(tail -n 1 "$doc")" != more ] ||
   ! grep -qx mid "$doc" || grep -qx old "$doc"; then
  echo "FAIL update: the blocks were not replaced alone"; cat "$doc"; fail=1
fi
"$py" "$work/compat.py" --results "$work/results" --check "$doc" >/dev/null || { echo "FAIL check of updated blocks"; fail=1; }
sed -i 's/| taken |/| refused |/' "$doc"
out=$("$py" "$work/compat.py" --results "$work/results" --check "$doc") && { echo "FAIL check passed a changed block"; fail=1; }
grep -qxF -- "+$row" <<<"$out" || { echo "FAIL check shows no diff:"; echo "$out"; fail=1; }
"$py" "$work/compat.py" --results "$work/results" --update "$doc"
sed -i 's/| vlan over drv | 5.10, 6.1 | 9.2 | passed-to-lower | answers |/| vlan over drv | 5.10, 6.1 | 9.2 | passed-to-lower | EINVAL |/' "$doc"
out=$("$py" "$work/compat.py" --results "$work/results" --check "$doc") && { echo "FAIL check passed a changed iface block"; fail=1; }
grep -qF -- '+| vlan over drv | 5.10, 6.1 | 9.2 | passed-to-lower | answers |' <<<"$out" ||
  { echo "FAIL check shows no diff of the iface block:"; echo "$out"; fail=1; }
sed -i '/<!-- compat-iface:end -->/d' "$doc"
out=$("$py" "$work/compat.py" --results "$work/results" --check "$doc" 2>&1) && { echo "FAIL check passed a document with no end marker"; fail=1; }
grep -qF "no line '<!-- compat-iface:end -->'" <<<"$out" || { echo "FAIL a missing marker is not named: $out"; fail=1; }

[ $fail -eq 0 ] && echo "compat.py makes its rows from what the records show passing, reads the cases by their names and says where it cannot"
exit $fail
