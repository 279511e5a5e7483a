#!/usr/bin/env python3
"""judge_test.py: what rig.py's collect and judge stages make of a guest's
console, on made-up consoles of the zcu102 guest's plan (no qemu): results
matched byte for byte with their escapes undone and the errno texts the
guest sent; a failed insmod, a NIC not found and a guest that stops each
fail the run, naming the module, the driver, and the run it stopped in."""
import re
import sys
from pathlib import Path

# No bytecode cache beside the sources, which a release tarball made from
# the tree would take in.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import rig  # noqa: E402

g = rig.resolve(Path(__file__).resolve().parent / "guests/xlnx-zcu102-aarch64.guest", "6.1")
runs = rig.plan_runs(g, ["musl"])
enames = sorted({e for r in runs for e in re.findall(r"\{(E[A-Z0-9]+)\}", r.expected)})
image = rig.Image(files=rig.plan_files(g, runs, ["musl"], enames, {e: "1" for e in enames}, []))
order = [int(line.split("|")[0]) for f in rig.RUN_FILES for line in image.files[f].splitlines()]


def escaped(text):
    return "".join(c if " " <= c < "\x7f" and c != "\\" else f"\\x{ord(c):02x}" for c in text)


def result(r, text=None, status=0):
    want = re.sub(r"\{(E[A-Z0-9]+)\}", r"text of \1", r.expected).replace("\\n", "\n")
    return f"\x1b[0m@@run {r.index} {status} {escaped(want if text is None else text)}\t"


def console(upto=None, finished=True, extra=(), nics=("eth1", "eth0"), wrong=None):
    """The lines of a guest that made the runs before position UPTO of its
    order (all of them where None), with run WRONG's output altered."""
    lines = ["Booting Linux", *extra, *[f"@@text musl {e} text of {e}" for e in enames]]
    lines += [f"@@if {i} {n}" for i, n in enumerate(nics)]
    phase = None
    for at, i in enumerate(order if upto is None else order[:upto + 1]):
        f = next(f for f in rig.RUN_FILES if any(line.split("|")[0] == str(i)
                                                for line in image.files[f].splitlines()))
        if f != phase:
            phase = f
            lines.append(f"@@phase {f.removeprefix('runs-')}")
        if upto is None or at < upto:
            lines.append(result(runs[i], "bad\n" if i == wrong else None))
    if finished:
        lines.append("@@done")
    c = rig.Console()
    c.lines, c.finished, c.seconds = lines, finished, 12.0
    return c


def judged(con):
    verdicts, targets, errors = rig.judge(g, runs, image, con, rig.collect(con))
    return [v["verdict"] for v in verdicts], errors, verdicts


bad = []
v, errors, _ = judged(console())
if set(v) != {"pass"} or errors:
    bad.append(f"a whole run: {set(v)}, {errors}")
v, errors, verdicts = judged(console(wrong=order[3]))
if v[order[3]] != "fail" or v.count("fail") != 1 or verdicts[order[3]]["output"] != "bad\n":
    bad.append(f"one output altered: {v.count('fail')} failed, output {verdicts[order[3]]['output']!r}")
v, errors, _ = judged(console(extra=["@@insmod-failed macb.ko"]))
if not any("module macb.ko did not load" in e for e in errors):
    bad.append(f"a failed insmod: {errors}")
v, errors, _ = judged(console(nics=("eth1", "")))
if not any("no interface of that driver" in e and "ff0d0000" in e for e in errors) or \
        not any(x == "not run" for x in v):
    bad.append(f"a NIC not found: {errors}")
v, errors, verdicts = judged(console(upto=4, finished=False))
hung = order[4]
if [v[i] for i in order[:4]] != ["pass"] * 4 or v[hung] != "not run" or \
        verdicts[hung]["reason"] != "the guest hung in this run" or \
        not any(f"stopped in {runs[hung].key} (run {hung + 1})" in e for e in errors) or \
        any(v[i] != "not run" for i in order[5:]):
    bad.append(f"a guest that hangs in its fifth run: {[v[i] for i in order[:6]]}, {errors}")
v, errors, _ = judged(rig.Console())
if not any("before it said anything" in e for e in errors):
    bad.append(f"a guest that says nothing: {errors}")
for b in bad:
    print("FAIL", b)
if not bad:
    print("the console's results are judged as the guest sent them")
sys.exit(1 if bad else 0)
