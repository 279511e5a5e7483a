#!/usr/bin/env python3
"""rigdata.py MODE ...: the system tests' data, read in one place.

Every format of the rig is read here and nowhere else: the kernel series
("series"), the architectures ("arches"), the emulator ("qemu"), the guest files (guests/*.guest),
the case files (cases/*.cases) and the device-tree edits
(guests/*.dtedit). The runner, the CMake test list, the cache and the
table generator (compat.py, which imports this file) all take what they
need from it.

  tests                  each guest and series it runs on: "GUEST SERIES ARCH
                         ABI32", ABI32 the 32-bit architecture whose builds
                         run there too, or "-"
  resolve GUEST SERIES   the guest file as that series reads it, with its
                         cases, in the plain format below
  wanted ARCH SERIES META
                         what every guest of that architecture and kernel
                         metapackage loads on that series: "module NAME" and
                         "dtb NAME" lines, so that one pruned kernel serves
                         them all
  dtedit FILE SERIES     the edits of a dtedit file on that series, includes
                         expanded: "FILE:LINE OP ARGS..."
  series SERIES          its line: "SERIES SUITE,... VERSION ARCHITECTURE...",
                         VERSION its kernel's (kernel=, or its name)
  arches                 each architecture: "ARCH DEBIAN TRIPLET ROOT MUSL 32-BIT",
                         32-BIT a comma list or "-"
  qemu                   the emulator's line: "SUITE,... VERSION PACKAGE..."
  emulators              every qemu program a guest names on some series

The formats, and how a line written NAME@SERIES holds from that series
on, are described in doc/DEVELOPING.md ("A guest file", "A case file",
"Device-tree edits").

The resolved format, one item a line, fields apart by spaces except where
a "|" is named:
  arch ARCH DEBIAN TRIPLET LIBROOT          the guest's line of "arches"
  abi32 ARCH TRIPLET LIBROOT                each 32-bit architecture its kernel
                                            runs programs of too, one a line
  kernel META FLAVOUR [SUFFIX]  or  kernel-source PACKAGE ARCH CROSS BASE FRAGMENT
  busybox-source CROSS, qemu ..., console DEV, append ..., dtb NAME,
  dtedit FILE, timeout SECONDS              as in the guest file
  modules NAME...                           all of them, in order
  nic I KIND MODEL DRIVER[@DEVICE] CASES
  iface I|NAME|CASES|LOWER|NS|COMMAND       LOWER and NS empty where not given
  case TARGET|KEY|PHASE|NS|NAME|OPERANDS|EXPECTED
      TARGET a nic line's index, iI for iface line I, "-" for the cases that
      name no interface; KEY the name the runner reports it under; $ADDR in
      OPERANDS and EXPECTED already the line's addr=
"""
import functools
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
PHASES = ("down", "up", "lower-down", "no-carrier")
KINDS = {"own-handler", "mii-library", "phylib", "phylink", "fixed-link", "none",
         "passed-to-lower", "no-phy", "dsa-port", "refused"}
GUEST_KEYS = {"arch", "series", "kernel", "kernel-source", "busybox-source", "qemu", "console",
              "append", "dtb", "dtedit", "modules", "nic", "iface", "cases", "timeout",
              "common-only"}
LIST_KEYS = {"modules", "nic", "iface"}


class DataError(Exception):
    pass


# ---- series and arches ----

@functools.lru_cache(maxsize=None)
def series_lines():
    """[(series, [suites], {debian architectures}, kernel version)], oldest
    first; the version is the kernel=VERSION word, or the series' name."""
    out = []
    for line in (HERE / "series").read_text().splitlines():
        w = line.split("#", 1)[0].split()
        if w:
            kernel = [x[7:] for x in w[2:] if x.startswith("kernel=")]
            archs = [x for x in w[2:] if not x.startswith("kernel=")]
            if not archs or len(kernel) > 1:
                raise DataError(f"series: not SERIES SUITES ARCHITECTURES... [kernel=VERSION]: {line}")
            version = kernel[0] if kernel else w[0]
            if not re.fullmatch(r"[0-9]+\.[0-9]+", version):
                raise DataError(f"series: {w[0]} is not a kernel version: give its kernel=MAJOR.MINOR: {line}")
            out.append((w[0], w[1].split(","), set(archs), version))
    if not out:
        raise DataError("series: no series")
    return tuple(out)


def series_order():
    return [s for s, _, _, _ in series_lines()]


def series_label(series):
    """The series as the tables name it: with its kernel's version where
    its name is not that."""
    version = next(v for s, _, _, v in series_lines() if s == series)
    return series if version == series else f"{series} ({version})"


@functools.lru_cache(maxsize=None)
def arches():
    """{arch: (debian, triplet, library root, musl toolchain, 32-bit archs)}"""
    out = {}
    for line in (HERE / "arches").read_text().splitlines():
        w = line.split("#", 1)[0].split()
        if w:
            if len(w) != 6:
                raise DataError(f"arches: not ARCH DEBIAN TRIPLET ROOT MUSL 32-BIT: {line}")
            if not re.fullmatch(r"-|[^+]+(\+static)?", w[4]):
                raise DataError(f"arches: {w[0]}'s musl toolchain is not FILE, FILE+static or -: {w[4]}")
            out[w[0]] = tuple(w[1:])
    for a, f in out.items():
        for b in abi32_of(f):
            if b not in out:
                raise DataError(f"arches: {a}'s 32-bit architecture {b} has no line")
    return out


@functools.lru_cache(maxsize=None)
def qemu_line():
    """(suites, upstream version, packages) of the qemu the guests run on."""
    try:
        text = (HERE / "qemu").read_text()
    except OSError as e:
        raise DataError(f"qemu: {e.strerror}") from None
    lines = [w for w in (line.split("#", 1)[0].split() for line in text.splitlines()) if w]
    if len(lines) != 1 or len(lines[0]) < 3 or not re.fullmatch(r"[0-9]+\.[0-9]+", lines[0][1]):
        raise DataError("qemu: not one line SUITES MAJOR.MINOR PACKAGE...")
    w = lines[0]
    return w[0].split(","), w[1], w[2:]


def abi32_of(fields):
    """The 32-bit architectures of an arches line's fields, in its order."""
    return [] if fields[4] == "-" else fields[4].split(",")


# ---- NAME@SERIES ----

def split_at(word, where):
    """(name, (first, last)) of NAME, NAME@S, NAME@S..T or NAME@..T: indexes
    into the series order, None for an end that is open."""
    if "@" not in word:
        return word, (None, None)
    name, span_text = word.split("@", 1)
    order = series_order()

    def index(s):
        if s not in order:
            raise DataError(f"{where}: no series {s} in series ({word})")
        return order.index(s)
    if ".." in span_text:
        a, b = span_text.split("..", 1)
        first, last = (index(a) if a else None), index(b)
        if first is not None and last < first:
            raise DataError(f"{where}: {word} ends before it starts")
        return name, (first, last)
    if "," in span_text:
        raise DataError(f"{where}: {word}: name one series (from it on) or FIRST..LAST")
    return name, (index(span_text), None)


def holds(span, series):
    i = series_order().index(series)
    first, last = span
    return (first is None or first <= i) and (last is None or i <= last)


def latest(lines, series):
    """Of (span, item) pairs, the item of the line that holds on series from
    the latest series (a plain line holds from the first), the last such
    line of the file on a tie; None where none holds."""
    best = None
    for n, (span, item) in enumerate(lines):
        if holds(span, series):
            rank = (-1 if span[0] is None else span[0], n)
            if best is None or rank > best[0]:
                best = (rank, item)
    return best and best[1]


# ---- case files ----

class Case:
    __slots__ = ("phase", "ns", "name", "operands", "expected")

    def __init__(self, phase, ns, name, operands, expected):
        self.phase, self.ns, self.name = phase, ns, name
        self.operands, self.expected = operands, expected


def case_lines(name, seen=()):
    """(where, phase, ns, word, operands, expected) of each case line of the
    file, and its @kind, @include files read in at their place (with the
    phase and namespace they set for themselves)."""
    path = HERE / "cases" / name
    if not path.is_file():
        raise DataError(f"no case file cases/{name}")
    if name in seen:
        raise DataError(f"cases/{name} includes itself")
    phase, ns, kind, out = "up", "", None, []
    for n, line in enumerate(path.read_text().splitlines(), 1):
        where = f"cases/{name}:{n}"
        m = re.fullmatch(r"\[(down|up|lower-down|no-carrier)\]", line)
        if m:
            phase, ns = m.group(1), ""
            continue
        m = re.fullmatch(r"\[netns(?: ([^ ]+))?\]", line)
        if m:
            ns = m.group(1) or ""
            continue
        if line.startswith("["):
            raise DataError(f"{where}: unknown line {line}")
        if re.match(r"@kind[ \t]", line):
            kind = line[5:].strip()
            if kind not in KINDS:
                raise DataError(f"{where}: unknown kind {kind}")
            continue
        if re.match(r"@include[ \t]", line):
            sub, subkind = case_lines(line[8:].strip(), seen + (name,))
            out += sub
            kind = kind or subkind
            continue
        if line == "" or line[0] in "#@":
            continue
        parts = line.split("|", 2)
        if len(parts) != 3:
            raise DataError(f"{where}: not NAME|OPERANDS|EXPECTED: {line}")
        out.append((where, phase, ns, *parts))
    return out, kind


def cases(name, series, addr=None, who=None):
    """(kind, [Case]) of case file NAME as SERIES runs it, in file order, a
    case at the place of its first line; $ADDR is ADDR."""
    lines, kind = case_lines(name)
    variants, first = {}, []
    for where, phase, ns, word, operands, expected in lines:
        base, span = split_at(word, where)
        key = (phase, base)
        if key not in variants:
            variants[key] = []
            first.append(key)
        variants[key].append((span, (where, phase, ns, base, operands, expected)))
    out = []
    for key in first:
        got = latest(variants[key], series)
        if got is None:
            continue
        where, phase, ns, base, operands, expected = got
        if "$ADDR" in operands + expected:
            if addr is None:
                raise DataError(f"{where}: $ADDR, but {who or 'its line'} gives no addr=")
            operands, expected = operands.replace("$ADDR", addr), expected.replace("$ADDR", addr)
        out.append(Case(phase, ns, base, operands, expected))
    return kind, out


# ---- guest files ----

class Guest:
    """Guest file PATH as SERIES reads it."""

    def __init__(self, path, series):
        self.path, self.file, self.series = Path(path), Path(path).name, series
        self.name = self.path.stem
        single, lists = {}, {k: [] for k in LIST_KEYS}
        for n, raw in enumerate(self.path.read_text().splitlines(), 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            word, rest = (line.split(None, 1) + [""])[:2]
            key, span = split_at(word, f"{self.file}:{n}")
            if key not in GUEST_KEYS:
                self.fail(f"line {n}: unknown setting '{key}'")
            if key in LIST_KEYS:
                if holds(span, series):
                    lists[key].append((n, rest))
            else:
                single.setdefault(key, []).append((span, rest))
        self.values = {k: latest(v, series) for k, v in single.items()}
        self.values = {k: v for k, v in self.values.items() if v is not None}
        self.modules = [m for _, rest in lists["modules"] for m in rest.split()]
        self.nics = [self.nic(n, rest) for n, rest in lists["nic"]]
        self.ifaces = [self.iface(n, rest) for n, rest in lists["iface"]]
        arch = self.get("arch")
        if not arch:
            self.fail("no arch line")
        known = arches()
        if arch.split()[0] not in known:
            self.fail(f"architecture {arch} is in no line of arches")
        self.arch = arch.split()[0]
        self.debarch, self.triplet, self.libroot, self.musl, _ = known[self.arch]
        # (arch, triplet, library root) of each 32-bit ABI its kernel runs too.
        self.abi32 = [(b, known[b][1], known[b][2]) for b in abi32_of(known[self.arch])]
        self.common = self.get("cases").split()[0] if self.get("cases") else None

    def fail(self, msg):
        raise DataError(f"{self.file} (series {self.series}): {msg}")

    def get(self, key):
        return self.values.get(key)

    def nic(self, n, rest):
        """KIND MODEL DRIVER[@DEVICE] CASES [addr=A]"""
        w = rest.split()
        f = {"addr": None}
        while len(w) > 4 and re.match(r"addr=", w[-1]):
            f["addr"] = w.pop()[5:]
        if len(w) != 4:
            self.fail(f"line {n}: nic needs KIND MODEL DRIVER CASES [addr=A]: {rest}")
        f.update(kind=w[0], model=w[1], driver=w[2], cases=w[3])
        return f

    def iface(self, n, rest):
        """NAME CASES [lower=N] [netns=NS] [type=TYPE] [addr=A] [COMMAND...]"""
        w = rest.split(None, 2)
        if len(w) < 2:
            self.fail(f"line {n}: iface needs NAME CASES: {rest}")
        f = {"name": w[0], "cases": w[1], "lower": "", "netns": "", "type": None, "addr": None}
        more = w[2] if len(w) > 2 else ""
        while True:
            m = re.match(r"(lower|netns|type|addr)=(\S+)\s*", more)
            if not m:
                break
            f[m.group(1)] = m.group(2)
            more = more[m.end():]
        if f["lower"] and not re.fullmatch(r"[0-9]+", f["lower"]):
            self.fail(f"iface {f['name']}: lower=N names a nic line by its number")
        f["command"] = more.strip()
        return f

    def runs_on(self):
        """The series this guest runs on."""
        named = (self.get("series") or "").split()
        order = series_order()
        for s in named:
            if s not in order:
                self.fail(f"its series line names {s}, which series has not")
        return named or [s for s, _, a, _ in series_lines() if self.debarch in a]

    def check(self):
        """Fails where the runner could not run the guest as written."""
        if not (self.get("kernel") or self.get("kernel-source")) or not self.get("qemu") or not self.get("console"):
            self.fail("needs arch, kernel, qemu and console")
        if self.get("kernel-source") and len(self.get("kernel-source").split()) != 5:
            self.fail("kernel-source needs PACKAGE ARCH CROSS BASE FRAGMENT")
        # A guest whose NICs all fall away on a series would pass on the
        # common cases alone and say nothing of any driver.
        if not any(n["cases"] != "-" for n in self.nics) and not self.ifaces and not self.get("common-only"):
            self.fail("no nic or iface line with cases holds on this series "
                      "(a guest meant to run only its common cases says so: common-only REASON)")
        for f in self.ifaces:
            if f["lower"] and int(f["lower"]) >= len(self.nics):
                self.fail(f"iface {f['name']}: lower={f['lower']} names no nic line (there are {len(self.nics)})")
        seen = set()
        for n in self.nics:
            if n["cases"] == "-":
                continue
            if n["driver"] in seen:
                self.fail(f"two nic lines for {n['driver']}: name each one's device (DRIVER@DEVICE)")
            seen.add(n["driver"])
        for f in self.ifaces:
            if f["name"] in seen:
                self.fail(f"two lines for {f['name']}")
            seen.add(f["name"])

    def all_cases(self):
        """[(target, key, Case)] in the runner's order: nic lines, iface lines,
        then the common cases; each file's cases in phase order."""
        out = []

        def add(target, key, name, addr, who):
            kind, cs = cases(name, self.series, addr, who)
            if kind is None and target != "-":
                raise DataError(f"cases/{name}: no \"@kind KIND\" line")
            for phase in PHASES:
                out.extend((target, key, c) for c in cs if c.phase == phase)
        for i, n in enumerate(self.nics):
            if n["cases"] != "-":
                add(str(i), n["driver"], n["cases"], n["addr"], f"nic line {n['driver']} of {self.file}")
        for i, f in enumerate(self.ifaces):
            add(f"i{i}", f["name"], f["cases"], f["addr"], f"iface line {f['name']} of {self.file}")
        if self.common:
            add("-", "common", self.common, None, None)
        for target, key, c in out:
            if c.phase in ("lower-down", "no-carrier"):
                if not target.startswith("i") or not self.ifaces[int(target[1:])]["lower"]:
                    self.fail(f"{key}/{c.name}: a {c.phase} case needs an iface line with lower=N")
        return out

    def resolved(self):
        self.check()
        out = [f"arch {self.arch} {self.debarch} {self.triplet} {self.libroot}"]
        for abi in self.abi32:
            out.append("abi32 " + " ".join(abi))
        for key in ("kernel", "kernel-source", "busybox-source", "qemu", "console", "append", "dtb",
                    "dtedit", "timeout"):
            if self.get(key):
                out.append(f"{key} {self.get(key)}")
        out.append("modules " + " ".join(self.modules))
        for i, n in enumerate(self.nics):
            out.append(f"nic {i} {n['kind']} {n['model']} {n['driver']} {n['cases']}")
        for i, f in enumerate(self.ifaces):
            out.append(f"iface {i}|{f['name']}|{f['cases']}|{f['lower']}|{f['netns']}|{f['command']}")
        for target, key, c in self.all_cases():
            out.append(f"case {target}|{key}|{c.phase}|{c.ns}|{c.name}|{c.operands}|{c.expected}")
        return out


def guest_paths():
    paths = sorted((HERE / "guests").glob("*.guest"))
    if not paths:
        raise DataError(f"no guest files in {HERE / 'guests'}")
    return paths


def first_series(path):
    """The guest as the oldest series reads it, to learn its architecture
    and its series line."""
    return Guest(path, series_order()[0])


def tests():
    out = []
    for path in guest_paths():
        g = first_series(path)
        for s in g.runs_on():
            out.append(f"{g.name} {s} {g.arch} {','.join(a for a, _, _ in g.abi32) or '-'}")
    return out


def wanted(arch, series, meta):
    want = set()
    for path in guest_paths():
        g = first_series(path)
        if g.arch != arch or series not in g.runs_on():
            continue
        g = Guest(path, series)
        kernel = (g.get("kernel") or "").split()
        if kernel[:1] != [meta]:
            continue
        want |= {"module " + m for m in g.modules}
        if g.get("dtb"):
            want.add("dtb " + g.get("dtb").split()[0])
    return sorted(want)


def dtedit(name, series, seen=()):
    """The edits of guests/NAME on SERIES, as "FILE:LINE OP ARGS"."""
    path = HERE / "guests" / name
    if not path.is_file():
        raise DataError(f"no device-tree edits guests/{name}")
    if name in seen:
        raise DataError(f"guests/{name} includes itself")
    out = []
    for n, raw in enumerate(path.read_text().splitlines(), 1):
        # A comment is a # with a space or the line's end after it: property
        # names such as #address-cells start with one too.
        line = re.sub(r"#( .*)?$", "", raw).strip()
        if not line:
            continue
        word, rest = (line.split(None, 1) + [""])[:2]
        op, span = split_at(word, f"{name}:{n}")
        if not holds(span, series):
            continue
        if op == "include":
            if len(rest.split()) != 1:
                raise DataError(f"{name}:{n}: include FILE")
            try:
                out += dtedit(rest.strip(), series, seen + (name,))
            except DataError as e:
                raise DataError(f"{name}:{n}: {e}") from None
        else:
            out.append(f"{name}:{n} {op} {rest}".rstrip())
    return out


def main(argv):
    try:
        if argv[1:2] == ["tests"] and len(argv) == 2:
            lines = tests()
        elif argv[1:2] == ["resolve"] and len(argv) == 4:
            g = Guest(argv[2], argv[3])
            if argv[3] not in g.runs_on():
                g.fail(f"does not run on series {argv[3]} (its series: {' '.join(g.runs_on())})")
            lines = g.resolved()
        elif argv[1:2] == ["wanted"] and len(argv) == 5:
            lines = wanted(*argv[2:5])
        elif argv[1:2] == ["series"] and len(argv) == 3:
            lines = [f"{s} {','.join(suites)} {v} {' '.join(sorted(a))}"
                     for s, suites, a, v in series_lines() if s == argv[2]]
            if not lines:
                raise DataError(f"no series {argv[2]} in series")
        elif argv[1:2] == ["qemu"] and len(argv) == 2:
            suites, version, packages = qemu_line()
            lines = [f"{','.join(suites)} {version} {' '.join(packages)}"]
        elif argv[1:2] == ["emulators"] and len(argv) == 2:
            lines = sorted({Guest(p, s).get("qemu").split()[0]
                            for p in guest_paths() for s in first_series(p).runs_on()})
        elif argv[1:2] == ["arches"] and len(argv) == 2:
            lines = [" ".join((a,) + f) for a, f in arches().items()]
        elif argv[1:2] == ["dtedit"] and len(argv) == 4:
            if argv[3] not in series_order():
                raise DataError(f"no series {argv[3]} in series")
            lines = dtedit(argv[2], argv[3])
        else:
            print(__doc__.split("\n\n")[0], file=sys.stderr)
            return 2
    except DataError as e:
        print(f"rigdata: {e}", file=sys.stderr)
        return 1
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
