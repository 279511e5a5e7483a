#!/usr/bin/env python3
"""compat.py [--check FILE | --update FILE] --results DIR

The compatibility tables of doc/compatibility.md, made from the results
records of the system tests (DIR holds one GUEST-SERIES.json a test,
results-schema: doc/DEVELOPING.md, "The results record"), with the data
beside this script giving their wording: each guest file's board, machine
and nic and iface lines as that series reads them, and each case file's
@kind.

A row names a board, an architecture or a series only where a record of a
run shows cases of it that passed: a guest run on one series gives no row
for another, and a 32-bit architecture is named only where its builds
passed cases.
A cell comes from the cases of its column alone, by their conventional
names, as the record says they were expected; where one of them did not
pass on every build the cell says "not measured", where the file has none
of them "not asked", and where the data contradict a name the script fails
naming the file. The NIC table has a row per driver and set of answers: the
boards, architectures and series that answered alike share it. The iface
table does the same per interface type.

  (no option)    prints both tables
  --check FILE   compares them with the blocks between the compat markers
                 of FILE: exit 1 and the diff when they differ; exit 77
                 (skipped) when a system test left no record, which is a
                 failure under CI=true, where nothing may be skipped
  --update FILE  rewrites those blocks in place; every system test must
                 have left a record
"""
import difflib
import json
import os
import re
import sys
from pathlib import Path

# No bytecode cache beside the sources: a release tarball made from an
# unpacked tree takes in every file there, and would differ from the one
# it came from.
sys.dont_write_bytecode = True
import rigdata  # noqa: E402

NOT_ASKED = "not asked"
NOT_MEASURED = "not measured"
PHASES = ("down", "up", "lower-down", "no-carrier")
NIC_MARKERS = ("<!-- compat:begin -->", "<!-- compat:end -->")
IFACE_MARKERS = ("<!-- compat-iface:begin -->", "<!-- compat-iface:end -->")
NIC_HEAD = ("Driver", "Series", "qemu", "Kind", "Down", "Register 1", "Masked read line", "Writes",
            "Register 0x20", "MMD (13/14)", "Measured on")
IFACE_HEAD = ("Type", "Series", "qemu", "Kind", "Down", "Register 1", "Register 2", "Writes",
              "Lower down", "No carrier", "From another namespace", "Measured on")
ERROR = re.compile(r'\{(E[A-Z0-9]+)\}! "main" : line: [0-9]+\\n')
RESULT = re.compile(r"(read) phy addr: (0x[0-9a-f]+)  reg: (0x[0-9a-f]+)   value : (0x[0-9a-f]+)\\n\\n"
                    r"|(write) phy addr: (0x[0-9a-f]+)  reg: (0x[0-9a-f]+)  value : (0x[0-9a-f]+)\\n\\n")


DataError = rigdata.DataError


def num(s):
    """A number as strtoul(3) reads it with base 0, kept to 16 bits, as phyx does."""
    s = s.strip()
    neg = s[:1] == "-"
    if s[:1] in "+-":
        s = s[1:]
    if re.match(r"0[xX][0-9a-fA-F]", s):
        base, s = 16, s[2:]
    else:
        base = 8 if s.startswith("0") else 10
    v = 0
    for ch in s.lower():
        d = "0123456789abcdef".find(ch)
        if d < 0 or d >= base:
            break
        v = (v * base + d) % 65536
    return (65536 - v) % 65536 if neg else v


class Touched(dict):
    """A dict that notes each key read from it, so that a cell can tell
    which cases it was made from."""

    def __init__(self, *a):
        super().__init__(*a)
        self.touched = set()

    def __getitem__(self, k):
        self.touched.add(k)
        return super().__getitem__(k)

    def __contains__(self, k):
        if super().__contains__(k):
            self.touched.add(k)
            return True
        return False

    def __iter__(self):
        self.touched.update(super().keys())
        return super().__iter__()


class Cases:
    """The cases of case file NAME as a run on series SERIES planned them:
    (phase, name) -> (operands, expected, passed), in plan order; passed
    when the case passed under every build that ran it."""

    def __init__(self, name, series, planned):
        self.name, self.series = name, series
        self.kind = rigdata.case_lines(name)[1]
        self.cases = Touched({k: (o, e) for k, (o, e, _) in planned.items()})
        self.unpassed = {k for k, (_, _, ok) in planned.items() if not ok}
        if self.kind is None:
            self.fail('no "@kind KIND" line')

    def cell(self, column, *args):
        """COLUMN's cell, or "not measured" where a case it read did not pass."""
        self.cases.touched = set()
        out = column(self, *args)
        return NOT_MEASURED if self.cases.touched & self.unpassed else out

    def fail(self, msg):
        raise DataError(f"{self.name} (series {self.series}): {msg}")

    def has(self, phase, n):
        return (phase, n) in self.cases

    def words(self, phase, n):
        return self.cases[(phase, n)][0].split()

    def ename(self, phase, n):
        """The errno name of case n's error line."""
        e = self.cases[(phase, n)][1]
        m = ERROR.fullmatch(e)
        if not m:
            self.fail(f"{n} expects no error line: {e}")
        return m.group(1)

    def result(self, phase, n):
        """("read" or "write", addr, reg, value) of case n's line, or None."""
        m = RESULT.fullmatch(self.cases[(phase, n)][1])
        if not m:
            return None
        g = m.groups()[0:4] if m.group(1) else m.groups()[4:8]
        return (g[0],) + tuple(num(x) for x in g[1:])

    def read(self, phase, n):
        """The value case n reads, or a failure naming it."""
        r = self.result(phase, n)
        if not r or r[0] != "read":
            self.fail(n + " expects no read line")
        return r[3]


# ---- The columns: each from its own cases, "not asked" without them ----

def col_down(c):
    if c.has("down", "down_bind"):
        if c.cases[("down", "down_bind")][1] != "":
            c.fail("down_bind expects output; a refusal is down_bind_refused")
        return "answers"
    if c.has("down", "down_bind_refused"):
        return c.ename("down", "down_bind_refused")
    return NOT_ASKED


def col_masked(c):
    """yes: a read line shows another PHY address than the write lines (which
    show the query's answer as it was) or another register than asked; no:
    none does, and a read of a register of 32 or more shows it as asked;
    –: none does, and a read of 32 or more, or every read, was refused."""
    addrs = {r[1] for r in (c.result(*k) for k in c.cases) if r and r[0] == "write"}
    answered = refused = high = high_refused = False
    for phase, n in c.cases:
        r, w = c.result(phase, n), c.words(phase, n)
        if r and r[0] == "read":
            if len(w) != 2:
                c.fail(f"{n} shows a read line for operands {' '.join(w)}")
            if (addrs and r[1] not in addrs) or r[2] != num(w[1]):
                return "yes"
            answered = True
            high = high or num(w[1]) >= 32
        elif len(w) == 2 and ERROR.fullmatch(c.cases[(phase, n)][1]):
            refused = True
            high_refused = high_refused or num(w[1]) >= 32
    if high:
        return "no"
    if high_refused or (refused and not answered):
        return "–"
    return NOT_ASKED


def col_writes(c):
    if c.has("up", "advertise_write_a_refused"):
        return "refused " + c.ename("up", "advertise_write_a_refused")
    if c.has("up", "advertise_write_a_ignored"):
        return "ignored"
    if not c.has("up", "advertise_write_a"):
        return NOT_ASKED
    w, r = c.words("up", "advertise_write_a"), c.result("up", "advertise_write_a")
    if len(w) != 3 or not r or r[0] != "write":
        c.fail("advertise_write_a is not a write of register 4")
    changed = c.has("up", "advertise_read_a_changed")
    if not changed and not c.has("up", "advertise_read_a"):
        c.fail("advertise_write_a is not read back by advertise_read_a")
    back = c.read("up", "advertise_read_a_changed" if changed else "advertise_read_a")
    if back == num(w[2]):
        if changed:
            c.fail("advertise_read_a_changed reads the value written")
        return "taken"
    if not changed:
        c.fail("advertise_read_a reads another value than written: name it "
               "advertise_read_a_changed, or the write advertise_write_a_ignored")
    return "changed by the PHY"


def col_reg20(c):
    """register 0: it reads what a read of register 0 in the same file reads."""
    if c.has("up", "reg_0x20_refused"):
        out = "refused " + c.ename("up", "reg_0x20_refused")
    elif c.has("up", "reg_0x20"):
        v = c.read("up", "reg_0x20")
        control = {r[3] for k, r in ((k, c.result(*k)) for k in c.cases)
                   if r and r[0] == "read" and len(c.words(*k)) == 2 and num(c.words(*k)[1]) == 0}
        out = "register 0" if v in control else f"reads {v:#x}"
    else:
        out = NOT_ASKED
    for n in ("write_0x20_refused", "alias_write_0x20_refused"):
        if c.has("up", n):
            return out + "; writes refused " + c.ename("up", n)
    return out


# The MMD block: mmd_select, mmd_address and mmd_function write 13, 14 and 13
# again (the data function), mmd_function_back reads 13, mmd_read reads 14,
# mmd_restore writes 13. Each is there plain, _refused or (a read of 13 that
# does not give the function back) _ignored.
MMD = (("mmd_select", 13, True), ("mmd_address", 14, True), ("mmd_function", 13, True),
       ("mmd_function_back", 13, False), ("mmd_read", 14, False), ("mmd_restore", 13, True))


def mmd_case(c, n, reg, write):
    """(name found, errno name or None, value shown or None)."""
    found = next(v for v in (n, n + "_refused", n + "_ignored") if c.has("up", v))
    w = c.words("up", found)
    if len(w) != (3 if write else 2) or num(w[1]) != reg:
        c.fail(f"{found} is not a {'write' if write else 'read'} of register {reg}: {' '.join(w)}")
    if found.endswith("_refused"):
        return found, c.ename("up", found), None
    r = c.result("up", found)
    if not r or r[0] != ("write" if write else "read"):
        c.fail(f"{found} expects no {'write' if write else 'read'} line")
    if write and r[3] != num(w[2]):
        c.fail(found + " shows another value than it writes")
    return found, None, r[3]


def refused_list(errors):
    return ", ".join(dict.fromkeys(e for e in errors if e))


def col_mmd(c):
    """refused E (all six, one error); or which requests are refused; or
    taken (13 reads the data function back) or ignored, with what 14 reads."""
    present = [n for n, _, _ in MMD if any(c.has("up", n + s) for s in ("", "_refused", "_ignored"))]
    if not present:
        return NOT_ASKED
    if len(present) < len(MMD):
        missing = next(n for n, _, _ in MMD if n not in present)
        c.fail(f"no {missing} (nor {missing}_refused, {missing}_ignored) case under [up]: the MMD "
               "block is mmd_select, mmd_address, mmd_function, mmd_function_back, mmd_read, mmd_restore")
    name, err, val = {}, {}, {}
    for n, reg, write in MMD:
        name[n], err[n], val[n] = mmd_case(c, n, reg, write)
    if err["mmd_select"] and all(err[n] == err["mmd_select"] for n in err):
        return "refused " + err["mmd_select"]
    writes = refused_list(err[n] for n, _, w in MMD if w)
    out = "writes refused " + writes if writes else ""
    if err["mmd_function_back"]:
        reads = refused_list((err["mmd_function_back"], err["mmd_read"]))
        if err["mmd_read"]:
            return out + ("; reads " if out else "reads refused ") + reads
        return out + ("; " if out else "") + f"13 reads refused {reads}; 14 reads {val['mmd_read']:#x}"
    if err["mmd_function"]:
        c.fail("mmd_function is refused but mmd_function_back reads 13: "
               "what it reads says nothing of the function")
    ignored = name["mmd_function_back"].endswith("_ignored")
    if ignored and val["mmd_function_back"] == val["mmd_function"]:
        c.fail(name["mmd_function_back"] + " reads the value mmd_function wrote")
    if not ignored and val["mmd_function_back"] != val["mmd_function"]:
        c.fail("mmd_function_back reads another value than mmd_function wrote: "
               "name it mmd_function_back_ignored")
    out += ("; " if out else "") + ("ignored" if ignored else "taken")
    if err["mmd_read"]:
        return out + "; 14 refused " + err["mmd_read"]
    if ignored:
        if val["mmd_read"] == val["mmd_function_back"]:
            return out + f" (reads {val['mmd_read']:#x})"
        return out + f" (13 reads {val['mmd_function_back']:#x}, 14 {val['mmd_read']:#x})"
    as_written = not err["mmd_address"] and val["mmd_read"] == val["mmd_address"]
    return out + f"; 14 reads {val['mmd_read']:#x}" + (", as written" if as_written else "")


def col_read(c, phase, n):
    """What case n reads, or the error of n_refused."""
    if c.has(phase, n):
        return f"{c.read(phase, n):#x}"
    if c.has(phase, n + "_refused"):
        return "refused " + c.ename(phase, n + "_refused")
    return NOT_ASKED


def col_phase(c, phase, p):
    """With the lower NIC down or without carrier: the query (p_bind or
    p_bind_refused) and, where asked, register 1 (p_status)."""
    if c.has(phase, p + "_bind_refused"):
        return c.ename(phase, p + "_bind_refused")
    if not c.has(phase, p + "_bind"):
        return NOT_ASKED
    if c.has(phase, p + "_status") or c.has(phase, p + "_status_refused"):
        return "answers, register 1 " + col_read(c, phase, p + "_status")
    return "answers"


def nic_cells(c):
    return (c.kind, c.cell(col_down), c.cell(col_read, "up", "status"), c.cell(col_masked), c.cell(col_writes),
            c.cell(col_reg20), c.cell(col_mmd))


def iface_cells(c):
    # Asked from the namespace it is not in, the interface is not found; its
    # other answers are those inside its own.
    def col_other(c):
        return c.ename("up", "other_netns_refused") if c.has("up", "other_netns_refused") else NOT_ASKED
    return (c.kind, c.cell(col_down), c.cell(col_read, "up", "status"), c.cell(col_read, "up", "id_high"),
            c.cell(col_writes), c.cell(col_phase, "lower-down", "lower_down"),
            c.cell(col_phase, "no-carrier", "no_carrier"), c.cell(col_other))


# ---- The guests ----

class Guest:
    """Guest file PATH as series SERIES reads it (rigdata.py reads it): its
    board, architecture, whether its kernel is built from source, and its
    nic and iface lines."""

    def __init__(self, path, series):
        self.g = rigdata.Guest(path, series)
        self.file, self.series, self.arch = self.g.file, series, self.g.arch
        self.source = bool(self.g.get("kernel-source"))
        self.board = (self.g.machine() or "").split(",")[0] or None
        # The board's vendor, SoC and name, beside qemu's machine name.
        self.known_as = self.g.get("board")
        self.nics, self.ifaces = self.g.nics, self.g.ifaces

    def fail(self, msg):
        self.g.fail(msg)

    def iface_type(self, f):
        """Its type= field, else what its command makes (ip link add ...
        type TYPE, ip tuntap add ... mode TYPE)."""
        if f["type"]:
            return f["type"]
        m = (re.search(r"\bip link add\b.*?\btype (\S+)", f["command"])
             or re.search(r"\bip tuntap add\b.*?\bmode (\S+)", f["command"]))
        if not m:
            self.fail(f"iface {f['name']}: no type=TYPE, and no ip link add or ip tuntap add names it")
        return m.group(1)

    def driver(self, i):
        if not re.fullmatch(r"[0-9]+", i) or int(i) >= len(self.nics):
            self.fail(f"no nic line {i} (there are {len(self.nics)})")
        return self.nics[int(i)]["driver"].split("@")[0]

    def stacks_on(self, f):
        """What iface line F stacks on: ("nic", the driver of the nic line,
        lower=N or $IF_N after the command's "link"), ("iface", the type of
        the iface it is made on), or None."""
        link = re.search(r"\bip link add link (\S+)", f["command"])
        if link and link.group(1).startswith("$IF_"):
            return "nic", self.driver(link.group(1)[4:])
        if link and any(g["name"] == link.group(1) for g in self.ifaces):
            return "iface", self.iface_type(next(g for g in self.ifaces if g["name"] == link.group(1)))
        if f["lower"]:
            return "nic", self.driver(f["lower"])
        return None

    def iface_label(self, f):
        """Its type; over what it stacks on; and in another namespace
        (netns=NS)."""
        label = self.iface_type(f)
        on = self.stacks_on(f)
        if on:
            label += " over " + on[1]
        if f["netns"]:
            label += " in another namespace"
        return label


def records(results):
    """{(guest path, series): record} of every system test that left one in
    RESULTS, and [GUEST-SERIES] of those that left none."""
    found, missing = {}, []
    for path in rigdata.guest_paths():
        for s in rigdata.first_series(path).runs_on():
            f = Path(results) / f"{path.stem}-{s}.json"
            try:
                rec = json.loads(f.read_text())
            except FileNotFoundError:
                missing.append(f"{path.stem}-{s}")
                continue
            except (OSError, ValueError) as e:
                raise DataError(f"{f}: not a results record: {e}") from None
            if rec.get("format") != 1 or rec.get("guest") != path.stem or rec.get("series") != s:
                raise DataError(f"{f}: not the format 1 record of {path.stem} on {s}")
            found[(path, s)] = rec
    return found, missing


def measurements(found):
    """{table: {(label, qemu, cells): {(board, known as, arch, built from source): {series}}}}"""
    out = {"nic": {}, "iface": {}}
    for (path, s), rec in found.items():
        g = Guest(path, s)
        if not g.board:
            g.fail("no qemu -M MACHINE: the board is not named")
        if not g.known_as:
            g.fail("no board line: the board's vendor, SoC and name, as its users know them")
        source = rec["kernel"]["from_source"] if rec.get("kernel") else g.source
        qemu = (rec.get("qemu") or {}).get("series") or "?"
        by_target, passed_builds = {}, {}
        for c in rec.get("cases", []):
            k = (c["phase"], c["name"])
            t = by_target.setdefault(c["target"], {})
            o, e, ok = t.get(k, (c["operands"], c["expected"], True))
            t[k] = (o, e, ok and c["verdict"] == "pass")
            if c["verdict"] == "pass":
                passed_builds.setdefault(c["target"], set()).add(c["build"])
        for t in rec.get("targets", []):
            planned = by_target.get(t["target"], {})
            # A row only for what some case passed on.
            if not any(ok for _, _, ok in planned.values()):
                continue
            i = t["target"]
            line = g.nics[int(i)] if t["line"] == "nic" else g.ifaces[int(i[1:])]
            if line["cases"] != t["cases"]:
                g.fail(f"the record of {rec['guest']}-{s} has {t['cases']} for its {t['line']} line {i}, "
                       f"where the guest file has {line['cases']}: run its system test again")
            c = Cases(t["cases"], s, planned)
            # A 64-bit kernel whose 32-bit builds passed cases too: "aarch64+armhf+armel".
            labels = passed_builds.get(i, set())
            arch = "+".join([g.arch] + [a for a, _, _ in g.g.abi32 if any(x.startswith(a + "-") for x in labels)])
            where = (g.board, g.known_as, arch, source)
            if t["line"] == "nic":
                key = (line["driver"].split("@")[0], qemu, nic_cells(c))
                out["nic"].setdefault(key, {}).setdefault(where, set()).add(s)
            else:
                key = (g.iface_label(line), qemu, iface_cells(c))
                out["iface"].setdefault(key, {}).setdefault(where, set()).add(s)
    return out


def measured_on(where, row_series, order):
    """Each board, as qemu names it and as its users do, with its
    architectures; the series it answered so on where they are fewer than
    the row's, and a kernel built from source."""
    groups = {}
    for (board, known_as, arch, source), ss in where.items():
        groups.setdefault((board, known_as, source, tuple(s for s in order if s in ss)), []).append(arch)
    out = []
    for (board, known_as, source, ss), archs in sorted(groups.items(),
                                                       key=lambda g: (g[0][0], g[0][1], g[0][2], order.index(g[0][3][0]))):
        # A series by its name alone: the row's Series cell gives its version.
        notes = ([", ".join(ss)] if list(ss) != row_series else []) + (["kernel built from source"] if source else [])
        out.append(f"{board} ({known_as}) {', '.join(sorted(archs))}" + (f" ({', '.join(notes)})" if notes else ""))
    return "; ".join(out)


def table(which, found, order):
    head = NIC_HEAD if which == "nic" else IFACE_HEAD
    rows = []
    for (label, qemu, cells), where in found[which].items():
        series = [s for s in order if any(s in ss for ss in where.values())]
        rows.append(((label, order.index(series[0]), qemu, cells),
                     (label, ", ".join(map(rigdata.series_label, series)), qemu, *cells,
                      measured_on(where, series, order))))
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    return "\n".join(lines + ["| " + " | ".join(r) + " |" for _, r in sorted(rows)])


def tables(found):
    order = rigdata.series_order()
    m = measurements(found)
    return {NIC_MARKERS: table("nic", m, order), IFACE_MARKERS: table("iface", m, order)}


def split_at(text, markers, path):
    """(before and the begin marker, the block, the end marker and after)."""
    lines = text.split("\n")
    for m in markers:
        if m not in lines:
            raise DataError(f"{path}: no line '{m}'")
    b, e = lines.index(markers[0]), lines.index(markers[1])
    if e < b:
        raise DataError(f"{path}: '{markers[1]}' before '{markers[0]}'")
    return lines[:b + 1], lines[b + 1:e], lines[e:]


def main(argv):
    usage = "usage: compat.py [--check FILE | --update FILE] --results DIR"
    opts = dict(zip(argv[::2], argv[1::2]))
    if (len(argv) % 2 or len(opts) != len(argv) // 2 or "--results" not in opts
            or set(opts) - {"--check", "--update", "--results"} or {"--check", "--update"} <= set(opts)):
        print(usage, file=sys.stderr)
        return 2
    found, missing = records(opts["--results"])
    mode = "--check" if "--check" in opts else "--update" if "--update" in opts else None
    if missing:
        names = ", ".join(missing)
        if mode == "--check":
            print(f"skipped: no results record in {opts['--results']} of {names}: their system tests "
                  "were skipped or did not run, so the tables cannot be compared with this run's")
            if os.environ.get("CI") == "true":
                print("CI runs every system test: failing")
                return 1
            return 77
        if mode == "--update":
            print(f"compat.py: no results record in {opts['--results']} of {names}: run their system tests "
                  "first (ctest --test-dir build -L system)", file=sys.stderr)
            return 1
    for (path, s), rec in sorted(found.items(), key=lambda x: (x[0][0].name, x[0][1])):
        if rec.get("verdict") != "pass":
            print(f"compat.py: {path.stem}-{s} did not pass: only its cases that passed are in the tables",
                  file=sys.stderr)
    made = tables(found)
    if not mode:
        print(made[NIC_MARKERS] + "\n\n" + made[IFACE_MARKERS])
        return 0
    path = Path(opts[mode])
    text = path.read_text()
    differ = False
    for markers, block in made.items():
        before, have, after = split_at(text, markers, path)
        if mode == "--update":
            text = "\n".join(before + block.split("\n") + after)
        elif have != block.split("\n"):
            differ = True
            print(f"The table between '{markers[0]}' and '{markers[1]}' in {path} is not the one "
                  f"the results in {opts['--results']} give\n(regenerate it: tests/system/compat.py "
                  f"--update {path} --results {opts['--results']}):")
            sys.stdout.writelines(difflib.unified_diff([h + "\n" for h in have], [b + "\n" for b in block.split("\n")],
                                                       str(path), "tests/system/compat.py"))
    if mode == "--update":
        # In place, so the file keeps its mode and owner.
        with open(path, "w") as out:
            out.write(text)
        return 0
    if not differ:
        print(f"the compatibility tables in {path} are the ones the results in {opts['--results']} give")
    return 1 if differ else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except DataError as e:
        print("compat.py: " + str(e), file=sys.stderr)
        sys.exit(1)
