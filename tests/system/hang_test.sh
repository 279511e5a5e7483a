#!/usr/bin/env bash
# hang_test.sh GUEST SERIES BUILDS...
#   Runs a guest that has run once with its sixth run (index 5) made to
#   hang (PHYX_SYSTEM_HANG_AT): the run must fail; every run the guest made
#   before it, in the order the guest makes them (its plan files), must be
#   reported passed, in KTAP and in the results file; the one it hung in
#   must be named; and the failed run must be kept, with the command that
#   boots it again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3=$(command -v /usr/bin/python3 || command -v python3)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$1" .guest)-$2
out=$(PHYX_SYSTEM_HANG_AT=5 PHYX_SYSTEM_TIMEOUT=45 PHYX_SYSTEM_RESULTS=$work \
      "$python3" "$here/rig.py" run "$@" 2>&1) && rc=0 || rc=$?
case $rc in
  77) printf '%s\n' "$out"; exit 77 ;;
  1) ;;
  *) printf '%s\n' "$out"; echo "FAIL the hanging guest's run ended with status $rc, not 1"; exit 1 ;;
esac
printf '%s\n' "$out" >"$work/out"
"$python3" - "$work" "$name" <<'PY' || { printf '%s\n' "$out" | grep -v '^ok '; exit 1; }
import json, re, sys
from pathlib import Path
work, name = Path(sys.argv[1]), sys.argv[2]
out = (work / "out").read_text()
record = json.loads((work / f"{name}.json").read_text())
keep = work / f"{name}.failed"
bad = []
# The order the guest makes its runs in: its plan files, in the order it reads them.
order = [int(line.split("|")[0]) for f in ("runs-down-nic", "runs-down-iface", "runs-up", "runs-lower-down",
                                           "runs-no-carrier")
         for line in (keep / "plan" / f).read_text().splitlines()]
before = order[:order.index(5)]
if not before:
    bad.append("the hanging run is the guest's first: nothing to report before it")
cases = record["cases"]
ktap = {int(m.group(2)): m.group(1) for m in re.finditer(r"^(ok|not ok) ([0-9]+) ", out, re.M)}
for i in before:
    if cases[i]["verdict"] != "pass" or ktap.get(i + 1) != "ok":
        bad.append(f"run {i}, made before the hang, is {cases[i]['verdict']} ({ktap.get(i + 1)})")
key = re.search(r"^not ok 6 (\S+) # the guest hung in this run$", out, re.M)
if cases[5]["verdict"] != "not run" or not key:
    bad.append("the sixth run is not reported as the one the guest hung in")
elif f"stopped in {key.group(1)} (run 6)" not in "\n".join(record["errors"]):
    bad.append(f"the errors do not name the run it hung in: {record['errors']}")
if record["verdict"] != "fail":
    bad.append("the record's verdict is not fail")
for f in ("qemu.sh", "initrd.gz", "plan/modules"):
    if not (keep / f).is_file():
        bad.append(f"the kept run has no {f}")
if f"sh {keep}/qemu.sh" not in out:
    bad.append("the command that boots the failed run again is not printed")
for b in bad:
    print("FAIL", b)
if not bad:
    print(f"the {len(before)} runs before the hang reported, the one it hung in named")
sys.exit(1 if bad else 0)
PY
