#!/usr/bin/env python3
"""runs.py plan|check ...: the runs of phyx a guest makes, planned before
the boot and compared after it, each in one process: in the runner's shell,
each of over a thousand runs cost a few forks and reads.

  plan GUEST SERIES PLAN RUNS CC "LABEL..." "LABEL..."
      Every run the guest makes, from the guest file as rigdata.py reads
      it on that series, under every build LABEL (the first list): into the
      directory PLAN the files guest-init.sh reads (runs-*, lowers-*,
      settle-*, and texts, for the builds of the second list, those with a
      strerror helper; the errno numbers come from the target's headers,
      through its compiler CC), and into RUNS the table the comparison
      reads, a line a run: INDEX|PHASE|NS|KEY|LABEL|TARGET|CASES|NAME|OPERANDS|EXPECTED,
      CASES the case file and NAME the case.
  check RESULTS RUNS IFNAMES COUNTS
      What the guest's runs printed against what their cases expect.
  record GUEST SERIES WORK STATUS RECORD
      Writes the run's results record, RECORD (JSON, its keys in
      results-schema.md's order; doc/DEVELOPING.md, "The results record"),
      from what the runner left in WORK: "facts" (lines "kernel PACKAGE
      VERSION FROM_SOURCE", "qemu VERSION SERIES", "build LABEL PATH"),
      "errors" (a failure a line, besides the cases), and, where the run got
      that far, "runs", "ifnames" and "results" as check reads them. STATUS
      is the runner's exit status: the record says "pass" only for 0.

A run is known to both by its index in RUNS. The runs are in the order the
guest makes them within a phase: for each target (a nic line's index, iN
for iface line N, "-" for the cases that name no interface) in the order of
its first case, each build's runs of the target's cases, in their order.

RESULTS is the guest's /r, unpacked: the file "runs", where each run is a
line "INDEX STATUS OUTPUT-BYTES ERROR-BYTES" and then its output and error
output (tests/runner.c), and for each build LABEL and errno name E the C
library's text in text-LABEL-E. IFNAMES
holds a line "TARGET IFNAME" for each target whose interface the guest had,
"-" with no name; the runs of other targets are not compared. EXPECTED has
\\n for a line end and {E} for the build's text of errno E. A run matches
when its status is 0, its error output empty and its output EXPECTED byte
for byte. Prints "ok" or "FAIL" with the difference for each run, and
writes "FAILED TOTAL" to COUNTS.
"""
import json
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import rigdata  # noqa: E402


def plan(guest, series, plan_dir, runs_file, cc, labels, texts):
    g = rigdata.Guest(guest, series)
    g.check()
    labels, texts = labels.split(), texts.split()
    by_target, targets = {}, []
    for target, key, c in g.all_cases():
        if target not in by_target:
            by_target[target] = []
            targets.append(target)
        by_target[target].append((key, c))
    def file_of(target):
        if target == "-":
            return g.common
        if target.startswith("i"):
            return g.ifaces[int(target[1:])]["cases"]
        return g.nics[int(target)]["cases"]
    runs = []
    for target in targets:
        for label in labels:
            for key, c in by_target[target]:
                runs.append((c.phase, c.ns, f"{key}/{label}/{c.name}", label, target, file_of(target), c.name,
                             c.operands, c.expected))
    out = Path(plan_dir)

    def where(target):
        if target == "-":
            return "-"
        if target.startswith("i"):
            return "iface:" + g.ifaces[int(target[1:])]["name"]
        return "nic:" + target

    def phase_runs(phase, kinds):
        """The runs of PHASE for nic lines and the cases that name none,
        then for iface lines, as KINDS asks."""
        lines = []
        for kind in kinds:
            for idx, (p, ns, _, label, target, _, _, operands, _) in enumerate(runs):
                if p == phase and target.startswith("i") == (kind == "iface"):
                    lines.append(f"{idx}|{where(target)}|{ns}|{label}|{operands}\n")
        return "".join(lines)
    (out / "runs-down-nic").write_text(phase_runs("down", ["nic"]))
    (out / "runs-down-iface").write_text(phase_runs("down", ["iface"]))
    (out / "runs-up").write_text(phase_runs("up", ["nic", "iface"]))
    # The phases that need a lower NIC: only an iface names one.
    for phase in ("lower-down", "no-carrier"):
        (out / f"runs-{phase}").write_text(phase_runs(phase, ["iface"]))
        lowers, ifaces = [], []
        for p, _, _, _, target, _, _, _, _ in runs:
            if p != phase:
                continue
            f = g.ifaces[int(target[1:])]
            if f["lower"] not in lowers:
                lowers.append(f["lower"])
            if f not in ifaces:
                ifaces.append(f)
        (out / f"lowers-{phase}").write_text("".join(f"{lower}\n" for lower in lowers))
        (out / f"settle-{phase}").write_text("".join(f"{f['name']}|{f['netns']}\n" for f in ifaces))
    # The errno names the cases use, and their numbers from the target's
    # headers; the name goes in quotes, which the preprocessor leaves alone.
    enames = sorted({e for r in runs for e in re.findall(r"\{(E[A-Z0-9]*)\}", "|".join(r))})
    numbers = {}
    if enames:
        src = "#include <errno.h>\n" + "".join(f'@@= "{e}" {e}\n' for e in enames)
        got = subprocess.run([cc, "-E", "-P", "-x", "c", "-"], input=src, capture_output=True, text=True)
        for m in re.finditer(r'^@@= "([A-Z0-9]*)" (.*)$', got.stdout, re.M):
            numbers[m.group(1)] = m.group(2).strip()
        for e in enames:
            if not re.fullmatch(r"[0-9]+", numbers.get(e, "")):
                raise SystemExit(f"no errno {e} in {cc}'s errno.h")
    (out / "texts").write_text("".join(f"{label}|{' '.join(numbers[e] for e in enames)}|{' '.join(enames)}\n"
                                       for label in texts if enames))
    Path(runs_file).write_text("".join(f"{idx}|" + "|".join(r) + "\n" for idx, r in enumerate(runs)))


def quoted(data):
    """A text as the shell's printf %q shows it: plain, or $'...'."""
    text = data.decode("utf-8", "backslashreplace")
    if re.fullmatch(r"[A-Za-z0-9_./:,=+-]+", text):
        return text
    out = text.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n").replace("\t", "\\t")
    return "$'" + out + "'"


def compare(results, runs_file, ifnames_file):
    """Each run of RUNS, as a dict: its fields, the interface its $IF was
    (None where the guest had none), what it printed (None where it did not
    run), and its verdict, "pass", "fail" or "not run", with a reason."""
    res = Path(results)
    ifname_of = {}
    if Path(ifnames_file).is_file():
        for line in Path(ifnames_file).read_text().splitlines():
            target, _, name = line.partition(" ")
            ifname_of[target] = name
    got_of = {}
    data = (res / "runs").read_bytes() if (res / "runs").is_file() else b""
    at = 0
    while at < len(data):
        end = data.index(b"\n", at)
        idx, rc, out_len, err_len = data[at:end].decode().split()
        start = end + 1
        got_of[idx] = (rc, data[start:start + int(out_len)],
                       data[start + int(out_len):start + int(out_len) + int(err_len)])
        at = start + int(out_len) + int(err_len)
    texts = {}
    out = []
    for line in Path(runs_file).read_text().splitlines():
        idx, phase, ns, key, label, target, file, name, operands, expected = line.split("|", 9)
        r = dict(idx=idx, phase=phase, ns=ns, key=key, label=label, target=target, cases=file, name=name,
                 operands=operands, expected=expected, interface=ifname_of.get(target), output=None, err=b"")
        out.append(r)
        if target not in ifname_of:
            r.update(verdict="not run", reason="no interface")
            continue

        def text(m):
            name = (label, m.group(1))
            if name not in texts:
                f = res / f"text-{label}-{m.group(1)}"
                texts[name] = f.read_text() if f.is_file() and f.stat().st_size else "???"
                if texts[name] == "???":
                    print(f"no {label} text for {m.group(1)}", file=sys.stderr)
            return texts[name]
        r["want"] = re.sub(r"\{(E[A-Z0-9]+)\}", text, expected).replace("\\n", "\n").encode()
        if idx not in got_of:
            r.update(verdict="not run", reason="no result from the guest")
            continue
        rc, got, err = got_of[idx]
        r.update(output=got, err=err, rc=rc)
        if rc != "0" or err or got != r["want"]:
            why = ([f"status {rc}"] if rc != "0" else []) + (["output differs"] if got != r["want"] else []) \
                + (["standard error not empty"] if err else [])
            r.update(verdict="fail", reason=", ".join(why))
        else:
            r["verdict"] = "pass"
    return out


def check(results, runs_file, ifnames_file, counts):
    failed = total = 0
    for r in compare(results, runs_file, ifnames_file):
        if r["interface"] is None:
            continue
        operands = r["operands"].replace("$IF", r["interface"])
        total += 1
        if r["verdict"] == "not run":
            print(f"FAIL {r['key']}: no result from the guest")
            failed += 1
        elif r["verdict"] == "fail":
            print(f"FAIL {r['key']} (phyx {operands}): status {r['rc']}")
            print(f"  {'expected:':<9} {quoted(r['want'])}")
            print(f"  {'got:':<9} {quoted(r['output'])}")
            if r["err"]:
                print(f"  {'stderr:':<9} {quoted(r['err'])}")
            failed += 1
        else:
            print(f"ok   {r['key']} (phyx {operands})")
    Path(counts).write_text(f"{failed} {total}\n")


def record(guest, series, work, status, out):
    """The results record of the run (results-schema.md)."""
    work = Path(work)
    facts = (work / "facts").read_text().splitlines() if (work / "facts").is_file() else []
    errors = (work / "errors").read_text().splitlines() if (work / "errors").is_file() else []
    kernel, qemu, builds = None, None, []
    for line in facts:
        w = line.split()
        if w[0] == "kernel" and len(w) == 4:
            kernel = {"package": w[1], "version": w[2], "from_source": w[3] == "1"}
        elif w[0] == "qemu" and len(w) == 3:
            qemu = {"version": w[1], "series": w[2]}
        elif w[0] == "build" and len(w) == 3:
            builds.append({"label": w[1], "binary": w[2]})
    try:
        g = rigdata.Guest(guest, series)
        arch, nics, ifaces = g.arch, g.nics, g.ifaces
    except (rigdata.DataError, ValueError):
        # A guest file or series that does not read: the errors say which.
        g, arch, nics, ifaces = None, None, [], []
    runs = compare(work / "results", work / "runs", work / "ifnames") if (work / "runs").is_file() else []
    ifname_of = {}
    if (work / "ifnames").is_file():
        for line in (work / "ifnames").read_text().splitlines():
            target, _, name = line.partition(" ")
            ifname_of[target] = name
    targets = []
    for i, n in enumerate(nics):
        if n["cases"] != "-":
            driver, _, device = n["driver"].partition("@")
            targets.append({"target": str(i), "line": "nic", "cases": n["cases"], "driver": driver,
                            "device": device, "interface": ifname_of.get(str(i)), "ok": str(i) in ifname_of})
    for i, f in enumerate(ifaces):
        targets.append({"target": f"i{i}", "line": "iface", "cases": f["cases"], "name": f["name"],
                        "interface": ifname_of.get(f"i{i}"), "ok": f"i{i}" in ifname_of})
    cases = []
    for r in runs:
        c = {"target": r["target"], "cases": r["cases"], "phase": r["phase"], "name": r["name"],
             "build": r["label"], "operands": r["operands"], "expected": r["expected"],
             "output": None if r["output"] is None else r["output"].decode("utf-8", "replace"),
             "verdict": r["verdict"]}
        if r["verdict"] != "pass":
            c["reason"] = r["reason"]
        cases.append(c)
    rec = {"format": 1, "guest": Path(guest).stem, "series": series, "arch": arch, "kernel": kernel,
           "qemu": qemu, "builds": builds, "targets": targets, "cases": cases,
           "verdict": "pass" if status == "0" and cases and all(c["verdict"] == "pass" for c in cases) else "fail",
           "errors": errors}
    if status != "0" and not errors and all(c["verdict"] == "pass" for c in cases):
        rec["errors"] = [f"the runner ended with status {status}"]
    Path(out).parent.mkdir(parents=True, exist_ok=True)
    tmp = Path(str(out) + ".tmp")
    tmp.write_text(json.dumps(rec, indent=1, ensure_ascii=False) + "\n")
    tmp.replace(out)


if __name__ == "__main__":
    if sys.argv[1:2] == ["plan"] and len(sys.argv) == 9:
        try:
            plan(*sys.argv[2:])
        except rigdata.DataError as e:
            raise SystemExit(f"rigdata: {e}") from None
    elif sys.argv[1:2] == ["check"] and len(sys.argv) == 6:
        check(*sys.argv[2:])
    elif sys.argv[1:2] == ["record"] and len(sys.argv) == 7:
        record(*sys.argv[2:])
    else:
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        sys.exit(2)
