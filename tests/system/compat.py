#!/usr/bin/env python3
"""compat.py [--check FILE | --update FILE]

The compatibility tables of doc/compatibility.md, made from the system
tests' data beside this script: each guest file in guests/, each kernel
series it runs on (its "series" line, or every line of the file "series"
that lists its Debian architecture), its nic and iface lines as that
series reads them (KEY@SERIES lines), and their case files with that
series' NAME@SERIES cases.

A cell comes from the cases of its column alone, by their conventional
names; where a file has none of them the cell says "not asked", and where
the data contradict a name the script fails naming the file. The NIC table
has a row per driver and set of answers: the boards, architectures and
series that answered alike share it. The iface table does the same per
interface type.

  (no option)    prints both tables
  --check FILE   compares them with the blocks between the compat markers
                 of FILE: exit 1 and the diff when they differ
  --update FILE  rewrites those blocks in place
"""
import difflib
import re
import sys
from pathlib import Path

# No bytecode cache beside the sources: a release tarball made from an
# unpacked tree takes in every file there, and would differ from the one
# it came from.
sys.dont_write_bytecode = True
import rigdata  # noqa: E402

NOT_ASKED = "not asked"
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


class Cases:
    """Case file NAME as series SERIES runs it, $ADDR being ADDR (rigdata.py
    reads it): (phase, name) -> (operands, expected), in file order."""

    def __init__(self, name, series, addr=None):
        self.name, self.series = name, series
        self.kind, cs = rigdata.cases(name, series, addr)
        self.cases = {(c.phase, c.name): (c.operands, c.expected) for c in cs}
        if self.kind is None:
            self.fail('no "@kind KIND" line')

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
    return (c.kind, col_down(c), col_read(c, "up", "status"), col_masked(c), col_writes(c), col_reg20(c),
            col_mmd(c))


def iface_cells(c):
    # Asked from the namespace it is not in, the interface is not found; its
    # other answers are those inside its own.
    other = c.ename("up", "other_netns_refused") if c.has("up", "other_netns_refused") else NOT_ASKED
    return (c.kind, col_down(c), col_read(c, "up", "status"), col_read(c, "up", "id_high"),
            col_writes(c), col_phase(c, "lower-down", "lower_down"),
            col_phase(c, "no-carrier", "no_carrier"), other)


# ---- The guests ----

class Guest:
    """Guest file PATH as series SERIES reads it (rigdata.py reads it): its
    board, architecture, whether its kernel is built from source, and its
    nic and iface lines."""

    def __init__(self, path, series):
        self.g = rigdata.Guest(path, series)
        self.file, self.series, self.arch = self.g.file, series, self.g.arch
        self.source = bool(self.g.get("kernel-source"))
        w = (self.g.get("qemu") or "").split()
        self.board = next((w[i + 1].split(",")[0] for i in range(1, len(w) - 1)
                           if w[i] in ("-M", "-machine")), None)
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

    def iface_label(self, f):
        """Its type; over the driver of the nic line it stacks on (lower=N, or
        $IF_N after the command's "link") or the type of the iface it is made
        on; and in another namespace (netns=NS)."""
        label = self.iface_type(f)
        link = re.search(r"\bip link add link (\S+)", f["command"])
        if link and link.group(1).startswith("$IF_"):
            label += " over " + self.driver(link.group(1)[4:])
        elif link and any(g["name"] == link.group(1) for g in self.ifaces):
            label += " over " + self.iface_type(next(g for g in self.ifaces if g["name"] == link.group(1)))
        elif f["lower"]:
            label += " over " + self.driver(f["lower"])
        if f["netns"]:
            label += " in another namespace"
        return label


def measurements():
    """{table: {(label, cells): {(board, arch, built from source): {series}}}}"""
    found = {"nic": {}, "iface": {}}
    for path in rigdata.guest_paths():
        for s in rigdata.first_series(path).runs_on():
            g = Guest(path, s)
            if not g.board:
                g.fail("no qemu -M MACHINE: the board is not named")
            # A 64-bit kernel that ran the 32-bit builds too: "aarch64+armhf+armel".
            where = (g.board, "+".join([g.arch] + [a for a, _, _ in g.g.abi32]), g.source)
            # A nic line with no case file is only there for an iface line to stack on.
            for nic in g.nics:
                if nic["cases"] != "-":
                    key = (nic["driver"].split("@")[0], nic_cells(Cases(nic["cases"], s, nic["addr"])))
                    found["nic"].setdefault(key, {}).setdefault(where, set()).add(s)
            for f in g.ifaces:
                key = (g.iface_label(f), iface_cells(Cases(f["cases"], s, f["addr"])))
                found["iface"].setdefault(key, {}).setdefault(where, set()).add(s)
    return found


def measured_on(where, row_series, order):
    """Each board with its architectures; the series it answered so on where
    they are fewer than the row's, and a kernel built from source."""
    groups = {}
    for (board, arch, source), ss in where.items():
        groups.setdefault((board, source, tuple(s for s in order if s in ss)), []).append(arch)
    out = []
    for (board, source, ss), archs in sorted(groups.items(), key=lambda g: (g[0][0], g[0][1], order.index(g[0][2][0]))):
        # A series by its name alone: the row's Series cell gives its version.
        notes = ([", ".join(ss)] if list(ss) != row_series else []) + (["kernel built from source"] if source else [])
        out.append(f"{board} {', '.join(sorted(archs))}" + (f" ({', '.join(notes)})" if notes else ""))
    return "; ".join(out)


def table(which, found, order):
    head = NIC_HEAD if which == "nic" else IFACE_HEAD
    # Every guest runs on the one qemu the file "qemu" names.
    qemu = rigdata.qemu_line()[1]
    rows = []
    for (label, cells), where in found[which].items():
        series = [s for s in order if any(s in ss for ss in where.values())]
        rows.append(((label, order.index(series[0]), cells),
                     (label, ", ".join(map(rigdata.series_label, series)), qemu, *cells,
                      measured_on(where, series, order))))
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    return "\n".join(lines + ["| " + " | ".join(r) + " |" for _, r in sorted(rows)])


def tables():
    order = rigdata.series_order()
    found = measurements()
    return {NIC_MARKERS: table("nic", found, order), IFACE_MARKERS: table("iface", found, order)}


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
    usage = "usage: compat.py [--check FILE | --update FILE]"
    if len(argv) not in (0, 2) or (argv and argv[0] not in ("--check", "--update")):
        print(usage, file=sys.stderr)
        return 2
    made = tables()
    if not argv:
        print(made[NIC_MARKERS] + "\n\n" + made[IFACE_MARKERS])
        return 0
    path = Path(argv[1])
    text = path.read_text()
    differ = False
    for markers, block in made.items():
        before, have, after = split_at(text, markers, path)
        if argv[0] == "--update":
            text = "\n".join(before + block.split("\n") + after)
        elif have != block.split("\n"):
            differ = True
            print(f"The table between '{markers[0]}' and '{markers[1]}' in {path} is not the one "
                  f"the guest and case files give\n(regenerate it: tests/system/compat.py --update {path}):")
            sys.stdout.writelines(difflib.unified_diff([h + "\n" for h in have], [b + "\n" for b in block.split("\n")],
                                                       str(path), "tests/system/compat.py"))
    if argv[0] == "--update":
        # In place, so the file keeps its mode and owner.
        with open(path, "w") as out:
            out.write(text)
        return 0
    if not differ:
        print(f"the compatibility tables in {path} are the ones the guest and case files give")
    return 1 if differ else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except DataError as e:
        print("compat.py: " + str(e), file=sys.stderr)
        sys.exit(1)
