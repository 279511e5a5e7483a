#!/usr/bin/env python3
"""check-runs.py RESULTS RUNS COUNTS: the runner's comparison of what the
guest's runs printed with what their cases expect, in one process: under
the shell, each of several hundred runs cost a few forks.

RESULTS is the guest's /r, unpacked: for run INDEX the files INDEX.o (its
output), INDEX.e (its error output) and INDEX.s (its status), and for each
build LABEL and errno name E the C library's text in text-LABEL-E. RUNS
holds a line a run, "INDEX|KEY|LABEL|OPERANDS|EXPECTED", EXPECTED with \\n
for a line end and {E} for the build's text of errno E. A run matches when
its status is 0, its error output empty and its output EXPECTED byte for
byte. Prints "ok" or "FAIL" with the difference for each run, and writes
"FAILED TOTAL" to COUNTS.
"""
import re
import sys
from pathlib import Path


def quoted(data):
    """A text as the shell's printf %q shows it: plain, or $'...'."""
    text = data.decode("utf-8", "backslashreplace")
    if re.fullmatch(r"[A-Za-z0-9_./:,=+-]+", text):
        return text
    out = text.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n").replace("\t", "\\t")
    return "$'" + out + "'"


def main(results, runs, counts):
    res = Path(results)
    texts = {}
    failed = total = 0
    for line in Path(runs).read_text().splitlines():
        idx, key, label, operands, expected = line.split("|", 4)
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
        status = res / f"{idx}.s"
        if not status.is_file():
            print(f"FAIL {key}: no result from the guest")
            failed += 1
            continue
        rc = status.read_text().strip()
        got = (res / f"{idx}.o").read_bytes()
        err = (res / f"{idx}.e").read_bytes()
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
    if len(sys.argv) != 4:
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        sys.exit(2)
    main(*sys.argv[1:])
