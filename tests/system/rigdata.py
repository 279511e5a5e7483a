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
  emulators              every qemu program a guest names on some series

Every mode reads what it needs and checks it as it reads; "tests" (through
rig.py tests, which CMake runs when it configures) reads and checks every file of the rig, on
every series each guest runs on, before anything is fetched. A mistake is
reported as "FILE:LINE: KEY: what is wrong (what was expected)".

The formats, and how a line written NAME@SERIES holds from that series
on, are described in doc/DEVELOPING.md ("A guest file", "A case file",
"Device-tree edits", "Kernel series", "The emulator").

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
GUEST_KEYS = ("arch", "board", "series", "kernel", "kernel-source", "busybox-source", "qemu", "console",
              "append", "dtb", "dtedit", "modules", "nic", "iface", "cases", "timeout",
              "common-only")
LIST_KEYS = {"modules", "nic", "iface"}
# How the runner puts a nic line's NIC on qemu's command line (rig.py, assemble).
NIC_KINDS = ("pci", "board", "sysbus", "usb")
# What dtedit.sh applies, with the number of arguments each takes: (least, most).
DTEDIT_OPS = {"delprop": (2, None), "set": (3, None), "mknode": (1, 1), "delnode": (1, 1),
              "move": (2, 2), "include": (1, 1)}


class DataError(Exception):
    pass


def or_list(words):
    """"a, b or c", for a message's "expected"."""
    words = list(words)
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " or " + words[-1]


def data_lines(name):
    """(line number, words) of each line of the rig's file NAME with words,
    a "#" starting a comment."""
    try:
        text = (HERE / name).read_text()
    except OSError as e:
        raise DataError(f"{name}: {e.strerror}") from None
    for n, line in enumerate(text.splitlines(), 1):
        w = line.split("#", 1)[0].split()
        if w:
            yield n, w


# ---- series and arches ----

@functools.lru_cache(maxsize=None)
def series_lines():
    """[(series, [suites], {debian architectures}, kernel version)], oldest
    first; the version is the kernel=VERSION word, or the series' name."""
    out = []
    for n, w in data_lines("series"):
        where = f"series:{n}"
        kernel = [x[7:] for x in w[2:] if x.startswith("kernel=")]
        archs = [x for x in w[2:] if not x.startswith("kernel=")]
        if len(w) < 3 or not archs or len(kernel) > 1:
            raise DataError(f"{where}: not SERIES SUITES ARCHITECTURES... [kernel=VERSION]: {' '.join(w)}")
        if re.search(r"@|,|\.\.", w[0]):
            raise DataError(f"{where}: series name \"{w[0]}\" has @, a comma or .., which NAME@SERIES lines use")
        if any(s == w[0] for s, _, _, _ in out):
            raise DataError(f"{where}: a second line for series {w[0]}")
        for suite in w[1].split(","):
            if not re.fullmatch(r"[a-z][a-z0-9-]*", suite):
                raise DataError(f"{where}: suite \"{suite}\" is not a Debian suite's name (expected SUITE,SUITE...)")
        for a in archs:
            if not re.fullmatch(r"[a-z0-9]+", a):
                raise DataError(f"{where}: \"{a}\" is not a Debian architecture's name")
        version = kernel[0] if kernel else w[0]
        if not re.fullmatch(r"[0-9]+\.[0-9]+", version):
            raise DataError(f"{where}: {w[0]} is not a kernel version: give its kernel=MAJOR.MINOR")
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
    for n, w in data_lines("arches"):
        where = f"arches:{n}"
        if len(w) != 6:
            raise DataError(f"{where}: not ARCH DEBIAN TRIPLET ROOT MUSL 32-BIT: {' '.join(w)}")
        if w[0] in out:
            raise DataError(f"{where}: a second line for {w[0]}")
        if not re.fullmatch(r"[a-z0-9]+", w[1]):
            raise DataError(f"{where}: \"{w[1]}\" is not a Debian architecture's name")
        if not re.fullmatch(r"[a-z0-9_]+-linux-[a-z0-9_]+", w[2]):
            raise DataError(f"{where}: \"{w[2]}\" is not a GNU triplet (expected CPU-linux-ABI)")
        if not w[3].startswith("/"):
            raise DataError(f"{where}: library root \"{w[3]}\" is not an absolute path")
        if not re.fullmatch(r"-|[^+]+(\+static)?", w[4]):
            raise DataError(f"{where}: {w[0]}'s musl toolchain is not FILE, FILE+static or -: {w[4]}")
        out[w[0]] = tuple(w[1:])
    for a, f in out.items():
        for b in abi32_of(f):
            if b not in out:
                raise DataError(f"arches: {a}'s 32-bit architecture {b} has no line")
    return out


@functools.lru_cache(maxsize=None)
def qemu_line():
    """(suites, upstream version, packages) of the qemu the guests run on."""
    lines = list(data_lines("qemu"))
    if len(lines) != 1 or len(lines[0][1]) < 3 or not re.fullmatch(r"[0-9]+\.[0-9]+", lines[0][1][1]):
        raise DataError("qemu: not one line SUITES MAJOR.MINOR PACKAGE...")
    n, w = lines[0]
    for suite in w[0].split(","):
        if not re.fullmatch(r"[a-z][a-z0-9-]*", suite):
            raise DataError(f"qemu:{n}: suite \"{suite}\" is not a Debian suite's name (expected SUITE,SUITE...)")
    for p in w[2:]:
        if not re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", p):
            raise DataError(f"qemu:{n}: \"{p}\" is not a Debian package's name")
    return w[0].split(","), w[1], w[2:]


@functools.lru_cache(maxsize=None)
def nic_models():
    """{kind: {model}}: the NIC models a guest's nic line may name, by the
    way the runner puts them on qemu's line; "-" (the board's default NIC)
    is every board's. The system test system_qemu checks each against the
    cache's qemu, so the table says what qemu offers."""
    out = {}
    for n, w in data_lines("qemu-nics"):
        if w[0] not in NIC_KINDS:
            raise DataError(f"qemu-nics:{n}: unknown bus \"{w[0]}\" (expected {or_list(NIC_KINDS)})")
        if w[0] in out:
            raise DataError(f"qemu-nics:{n}: a second line for {w[0]}")
        out[w[0]] = set(w[1:])
    out.setdefault("board", set()).add("-")
    return out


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
            raise DataError(f"{where}: unknown series \"{s}\" in {word} (expected {or_list(order)})")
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


def check_expected(where, expected):
    """The EXPECTED notation: \\n for a line end, {ENAME} for a C library's
    text, nothing else escaped."""
    m = re.search(r"\\(?!n)", expected)
    if m:
        raise DataError(f"{where}: expected: \"{expected[m.start():m.start() + 2]}\" is no escape "
                        "(expected \\n for a line end)")
    if re.search(r"[{}]", re.sub(r"\{E[A-Z0-9]+\}", "", expected)):
        raise DataError(f"{where}: expected: a brace that is not {{ENAME}} (an errno's name, {{EIO}})")


def case_lines(name, seen=()):
    """(where, phase, ns, word, operands, expected) of each case line of the
    file, and its @kind, @include files read in at their place (with the
    phase and namespace they set for themselves)."""
    path = HERE / "cases" / name
    if not path.is_file():
        raise DataError(f"no case file cases/{name}")
    if name in seen:
        raise DataError(f"cases/{name} includes itself")
    phase, ns, kind, out, names = "up", "", None, [], {}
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
            raise DataError(f"{where}: unknown line {line} (expected [{'], ['.join(PHASES)}], "
                            "[netns NS] or [netns])")
        if re.match(r"@kind[ \t]", line):
            kind = line[5:].strip()
            if kind not in KINDS:
                raise DataError(f"{where}: unknown kind {kind} (expected {or_list(sorted(KINDS))})")
            continue
        if re.match(r"@include[ \t]", line):
            sub, subkind = case_lines(line[8:].strip(), seen + (name,))
            out += sub
            kind = kind or subkind
            continue
        if line.startswith("@"):
            raise DataError(f"{where}: unknown line {line.split()[0]} (expected @kind KIND or @include FILE)")
        if line == "" or line[0] == "#":
            continue
        parts = line.split("|", 2)
        if len(parts) != 3:
            raise DataError(f"{where}: not NAME|OPERANDS|EXPECTED: {line}")
        if not re.fullmatch(r"[A-Za-z0-9_]+(@[^|@ ]+)?", parts[0]):
            raise DataError(f"{where}: case name \"{parts[0]}\" is not NAME or NAME@SERIES "
                            "(letters, digits and _)")
        base, span = split_at(parts[0], where)
        if (phase, parts[0]) in names:
            raise DataError(f"{where}: a second {parts[0]} under [{phase}] (the first at line {names[(phase, parts[0])]})")
        names[(phase, parts[0])] = n
        check_expected(where, parts[2])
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

def phy_addr(where, a):
    """addr=A as phyx prints an address, so that $ADDR in an expected line
    is what phyx prints."""
    if not re.fullmatch(r"0x([0-9a-f]|1[0-9a-f])", a):
        raise DataError(f"{where}: addr={a} is not a PHY address as phyx prints it (expected 0x0 to 0x1f)")


def case_file(where, name):
    if not (HERE / "cases" / name).is_file():
        raise DataError(f"{where}: no case file cases/{name}")


def check_guest_value(where, key, rest, word):
    """Fails where a guest file's line of KEY cannot mean what the runner
    reads it as; WHERE is "FILE:LINE: KEY"."""
    w = rest.split()

    def need(ok, expected):
        if not ok:
            raise DataError(f"{where}: \"{rest}\" is not {expected}" if rest else f"{where}: no value (expected {expected})")
    if key == "arch":
        need(len(w) == 1, "one architecture")
        if w[0] not in arches():
            raise DataError(f"{where}: unknown architecture \"{w[0]}\" (expected {or_list(arches())})")
    elif key == "board":
        need(rest and "|" not in rest, "the board's vendor, SoC and name, as a user knows them (no |)")
    elif key == "series":
        if "@" in word:
            raise DataError(f"{where}: {word} names a series, but a series line holds on every one: "
                            "write the series the guest runs on after it (series 6.1 6.12)")
        need(w, "the series the guest runs on")
        for x in w:
            if x not in series_order():
                raise DataError(f"{where}: unknown series \"{x}\" (expected {or_list(series_order())})")
    elif key == "kernel":
        need(len(w) in (2, 3) and (len(w) == 2 or w[2].startswith("-")), "METAPACKAGE FLAVOUR [-SUFFIX]")
    elif key == "kernel-source":
        need(len(w) == 5, "PACKAGE ARCH CROSS BASE FRAGMENT")
        need(re.fullmatch(r"linux-source-[0-9.]+", w[0]), "PACKAGE ...: a linux-source-VERSION package")
        need(w[2] == "-" or w[2].endswith("-"), "... CROSS ...: a compiler prefix ending in - (or - alone)")
        need(re.fullmatch(r"[a-z0-9_]*config", w[3]), "... BASE ...: a make target such as tinyconfig")
        fragment(w[4])
    elif key == "busybox-source":
        need(len(w) == 1 and w[0].endswith("-"), "CROSS: a compiler prefix ending in -")
    elif key == "qemu":
        need(w and re.fullmatch(r"qemu-system-[a-z0-9_]+", w[0]), "qemu-system-NAME ARGUMENTS...")
    elif key in ("console", "cases"):
        need(len(w) == 1, "one word")
        if key == "cases":
            case_file(where, w[0])
    elif key == "dtb":
        need(len(w) == 1 and w[0].endswith(".dtb"), "NAME.dtb")
    elif key == "dtedit":
        need(len(w) == 1, "one file beside the guest file")
        dtedit_lines(w[0])
    elif key == "modules":
        need(w, "module names")
        for m in w:
            need(re.fullmatch(r"[A-Za-z0-9_-]+", m), "module names, without .ko")
    elif key == "timeout":
        need(re.fullmatch(r"[1-9][0-9]*", rest), "a number of seconds")
    elif key in ("append", "common-only"):
        need(rest, "text")
    elif key == "nic":
        while len(w) > 4 and w[-1].startswith("addr="):
            phy_addr(where, w.pop()[5:])
        need(len(w) == 4, "KIND MODEL DRIVER[@DEVICE] CASES [addr=A]")
        kind, model, driver, cases_ = w
        if kind not in NIC_KINDS:
            raise DataError(f"{where}: unknown bus \"{kind}\" (expected {or_list(NIC_KINDS)})")
        base = model.split(",")[0]
        models = nic_models().get(kind, set())
        if base not in models:
            raise DataError(f"{where}: unknown {kind} model \"{base}\" (expected one of qemu-nics' {kind} line: "
                            f"{or_list(sorted(models)) if models else 'it has none'})")
        need(re.fullmatch(r"[A-Za-z0-9_-]+(@\S+)?", driver), "KIND MODEL DRIVER[@DEVICE] CASES")
        if cases_ != "-":
            case_file(where, cases_)
    elif key == "iface":
        need(len(w) >= 2, "NAME CASES [lower=N] [netns=NS] [type=TYPE] [addr=A] [COMMAND...]")
        need(re.fullmatch(r"[^/\s]{1,15}", w[0]), "NAME ...: an interface name of 15 bytes at most")
        case_file(where, w[1])
        for x in w[2:]:
            m = re.fullmatch(r"(lower|netns|type|addr)=(\S*)", x)
            if not m:
                break
            if m.group(1) == "lower" and not re.fullmatch(r"[0-9]+", m.group(2)):
                raise DataError(f"{where}: lower={m.group(2)} is not a nic line's number (0 for the first)")
            if m.group(1) == "addr":
                phy_addr(where, m.group(2))
            need(m.group(2), f"... {m.group(1)}=VALUE")


def fragment(name):
    """{option: value} of the kernel configuration fragment guests/NAME:
    CONFIG_X=y, m, n, "TEXT" or a number, or "# CONFIG_X is not set" (n)."""
    path = HERE / "guests" / name
    if not name.endswith(".config") or not path.is_file():
        raise DataError(f"no kernel configuration fragment guests/{name} (expected NAME.config beside the guest file)")
    out, at = {}, {}
    for n, line in enumerate(path.read_text().splitlines(), 1):
        where = f"guests/{name}:{n}"
        line = line.strip()
        m = (re.fullmatch(r"(CONFIG_[A-Za-z0-9_]+)=(y|m|n|\"([^\"\\]|\\.)*\"|-?[0-9]+|0x[0-9a-fA-F]+)", line)
             or re.fullmatch(r"# (CONFIG_[A-Za-z0-9_]+) is (not set)", line))
        if not m:
            if line == "" or (line.startswith("#") and not re.match(r"#\s*CONFIG_", line)):
                continue
            raise DataError(f"{where}: \"{line}\" is not CONFIG_NAME=y, m, n, \"TEXT\" or a number, "
                            "nor \"# CONFIG_NAME is not set\"")
        if m.group(1) in at:
            raise DataError(f"{where}: {m.group(1)} again (first at line {at[m.group(1)]})")
        at[m.group(1)] = n
        out[m.group(1)] = "n" if m.group(2) == "not set" else m.group(2)
    return out


class Guest:
    """Guest file PATH as SERIES reads it."""

    def __init__(self, path, series):
        self.path, self.file, self.series = Path(path), Path(path).name, series
        self.name = self.path.stem
        if series not in series_order():
            raise DataError(f"unknown series \"{series}\" (expected {or_list(series_order())})")
        # Messages name the file as the rig's data does: guests/NAME.guest.
        inside = self.path.resolve().parent == (HERE / "guests").resolve()
        self.shown = f"guests/{self.file}" if inside else str(self.path)
        single, lists, first = {}, {k: [] for k in LIST_KEYS}, {}
        try:
            text = self.path.read_text()
        except OSError as e:
            raise DataError(f"{self.shown}: {e.strerror}") from None
        for n, raw in enumerate(text.splitlines(), 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            word, rest = (line.split(None, 1) + [""])[:2]
            rest = rest.strip()
            key, span = split_at(word, f"{self.shown}:{n}")
            if key not in GUEST_KEYS:
                raise DataError(f"{self.shown}:{n}: unknown key \"{key}\" (expected {or_list(GUEST_KEYS)})")
            check_guest_value(f"{self.shown}:{n}: {key}", key, rest, word)
            if key in LIST_KEYS:
                if holds(span, series):
                    lists[key].append((n, rest))
            else:
                # Two lines of one key for the same series: one would be
                # dropped in silence.
                if (key, span) in first:
                    raise DataError(f"{self.shown}:{n}: {key}: a second line for the same series "
                                    f"(the first at line {first[(key, span)]}): write it {key}@SERIES")
                first[(key, span)] = n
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
        self.arch = arch.split()[0]
        self.debarch, self.triplet, self.libroot, self.musl, _ = known[self.arch]
        # (arch, triplet, library root) of each 32-bit ABI its kernel runs too.
        self.abi32 = [(b, known[b][1], known[b][2]) for b in abi32_of(known[self.arch])]
        self.common = self.get("cases").split()[0] if self.get("cases") else None

    def machine(self):
        """The qemu line's -M or -machine value, or None."""
        w = (self.get("qemu") or "").split()
        return next((w[i + 1] for i in range(1, len(w) - 1) if w[i] in ("-M", "-machine")), None)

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
            raise DataError(f"{self.shown}:{n}: nic: not KIND MODEL DRIVER[@DEVICE] CASES [addr=A]: {rest}")
        f.update(kind=w[0], model=w[1], driver=w[2], cases=w[3], line=n)
        return f

    def iface(self, n, rest):
        """NAME CASES [lower=N] [netns=NS] [type=TYPE] [addr=A] [COMMAND...]"""
        w = rest.split(None, 2)
        if len(w) < 2:
            raise DataError(f"{self.shown}:{n}: iface: not NAME CASES [lower=N] [netns=NS] [type=TYPE] "
                            f"[addr=A] [COMMAND...]: {rest}")
        f = {"name": w[0], "cases": w[1], "lower": "", "netns": "", "type": None, "addr": None}
        more = w[2] if len(w) > 2 else ""
        while True:
            m = re.match(r"(lower|netns|type|addr)=(\S+)\s*", more)
            if not m:
                break
            f[m.group(1)] = m.group(2)
            more = more[m.end():]
        f["command"] = more.strip()
        f["line"] = n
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
                raise DataError(f"{self.shown}:{f['line']}: iface: lower={f['lower']} names no nic line on series "
                                f"{self.series} (there are {len(self.nics)}, from 0)")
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


def guest_runs():
    """Each guest as each series it runs on reads it, guest by guest."""
    for path in guest_paths():
        for s in first_series(path).runs_on():
            yield Guest(path, s)


def tests():
    """Each guest as each series it runs on reads it, once every file of
    the rig has been read and checked as each of those series reads it."""
    check_all()
    return list(guest_runs())


def test_line(g):
    """A test's words: "GUEST SERIES ARCH ABI32"."""
    return f"{g.name} {g.series} {g.arch} {','.join(a for a, _, _ in g.abi32) or '-'}"


def emulators():
    """Every qemu program a guest names on some series."""
    return sorted({g.get("qemu").split()[0] for g in guest_runs()})


def check_all():
    """Reads every file of the rig as every series a guest runs on reads
    it, so that a mistake fails here, before anything is fetched."""
    debian = {f[0] for f in arches().values()}
    for s, _, archs, _ in series_lines():
        for a in sorted(archs - debian):
            raise DataError(f"series: {s}'s architecture {a} is no Debian architecture of arches "
                            f"(expected {or_list(sorted(debian))})")
    qemu_line()
    nic_models()
    for path in sorted((HERE / "cases").glob("*.cases")):
        case_lines(path.name)
    for g in guest_runs():
        g.resolved()


def nics():
    """(emulator, machine, kind, model, guest, series) of each nic line of
    each guest on each series it runs on."""
    return [(g.get("qemu").split()[0], g.machine() or "-", n["kind"], n["model"].split(",")[0], g.name, g.series)
            for g in guest_runs() for n in g.nics]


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


def dtedit_lines(name, seen=()):
    """(where, op, span, args) of each edit of guests/NAME, whatever series
    it holds on, each checked: a known edit with its arguments, and an
    include's file read and checked in turn."""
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
        word, *args = line.split()
        where = f"guests/{name}:{n}"
        op, span = split_at(word, where)
        if op not in DTEDIT_OPS:
            raise DataError(f"{where}: unknown edit \"{op}\" (expected {or_list(DTEDIT_OPS)})")
        least, most = DTEDIT_OPS[op]
        usage = {"delprop": "NODE PROP...", "set": "NODE PROP TYPE VALUE...", "mknode": "/PATH",
                 "delnode": "NODE", "move": "NODE NEWPARENT", "include": "FILE"}[op]
        if len(args) < least or (most is not None and len(args) > most):
            raise DataError(f"{where}: {op}: \"{' '.join(args)}\" is not {usage}")
        if op == "mknode" and not args[0].startswith("/"):
            raise DataError(f"{where}: mknode: \"{args[0]}\" is not an absolute path (expected /PATH)")
        if op == "set" and not re.fullmatch(r"(hh|b|h|l)?[siux]", args[2]):
            raise DataError(f"{where}: set: type \"{args[2]}\" is not fdtput's (expected s, i, u or x, "
                            "after b, hh, h or l for a size)")
        if op == "include":
            try:
                dtedit_lines(args[0], seen + (name,))
            except DataError as e:
                raise DataError(f"{where}: {e}") from None
        out.append((f"{name}:{n}", op, span, args))
    return out


def dtedit(name, series, seen=()):
    """The edits of guests/NAME on SERIES, as "FILE:LINE OP ARGS"."""
    out = []
    for where, op, span, args in dtedit_lines(name, seen):
        if not holds(span, series):
            continue
        if op == "include":
            out += dtedit(args[0], series, seen + (name,))
        else:
            out.append(f"{where} {op} {' '.join(args)}".rstrip())
    return out


def main(argv):
    try:
        if argv[1:2] == ["tests"] and len(argv) == 2:
            lines = [test_line(g) for g in tests()]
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
        elif argv[1:2] == ["emulators"] and len(argv) == 2:
            lines = emulators()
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
