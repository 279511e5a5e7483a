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
      reads, a line a run: INDEX|PHASE|NS|KEY|LABEL|TARGET|OPERANDS|EXPECTED.
  check RESULTS RUNS IFNAMES COUNTS
      What the guest's runs printed against what their cases expect.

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
    runs = []
    for target in targets:
        for label in labels:
            for key, c in by_target[target]:
                runs.append((c.phase, c.ns, f"{key}/{label}/{c.name}", label, target, c.operands, c.expected))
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
            for idx, (p, ns, _, label, target, operands, _) in enumerate(runs):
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
        for p, _, _, _, target, _, _ in runs:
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


def check(results, runs_file, ifnames_file, counts):
    res = Path(results)
    ifname_of = {}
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
    failed = total = 0
    for line in Path(runs_file).read_text().splitlines():
        idx, _, _, key, label, target, operands, expected = line.split("|", 7)
        if target not in ifname_of:
            continue
        operands = operands.replace("$IF", ifname_of[target])
        total += 1

        def text(m):
            name = (label, m.group(1))
            if name not in texts:
                f = res / f"text-{label}-{m.group(1)}"
                texts[name] = f.read_text() if f.is_file() and f.stat().st_size else "???"
                if texts[name] == "???":
                    print(f"no {label} text for {m.group(1)}", file=sys.stderr)
            return texts[name]
        want = re.sub(r"\{(E[A-Z0-9]+)\}", text, expected).replace("\\n", "\n").encode()
        if idx not in got_of:
            print(f"FAIL {key}: no result from the guest")
            failed += 1
            continue
        rc, got, err = got_of[idx]
        if rc != "0" or err or got != want:
            print(f"FAIL {key} (phyx {operands}): status {rc}")
            print(f"  {'expected:':<9} {quoted(want)}")
            print(f"  {'got:':<9} {quoted(got)}")
            if err:
                print(f"  {'stderr:':<9} {quoted(err)}")
            failed += 1
        else:
            print(f"ok   {key} (phyx {operands})")
    Path(counts).write_text(f"{failed} {total}\n")


if __name__ == "__main__":
    if sys.argv[1:2] == ["plan"] and len(sys.argv) == 9:
        try:
            plan(*sys.argv[2:])
        except rigdata.DataError as e:
            raise SystemExit(f"rigdata: {e}") from None
    elif sys.argv[1:2] == ["check"] and len(sys.argv) == 6:
        check(*sys.argv[2:])
    else:
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        sys.exit(2)
