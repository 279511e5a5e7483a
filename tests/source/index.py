"""The reader's path engine: Python over the kernel's source text.

It splits every C file of the trees it reads into its top-level items
(function bodies, initialised variables) with their braces matched, indexes
the functions by name, and walks paths across them: from a net_device_ops
table to its ndo_eth_ioctl handler, through the driver's own functions, to
the kernel's MII libraries (phylib, phylink, the generic MII library) or to
the driver's own answer; from the table's ndo_open to where the PHY is
attached; from a mii_bus to its read function. coccinelle (cocci/*.cocci,
spatch.py) matches what can be matched by structure; this engine walks what
needs a path, and the facts both extract must agree (reader.py).
"""
import os
import re

# The trees read: every Ethernet driver, the virtual drivers, the DSA ports,
# the libraries their handlers call, and the core that calls the handlers.
TREES = ("drivers/net", "net", "drivers/staging", "drivers/s390/net", "drivers/infiniband/ulp",
         "arch/um/drivers", "drivers/misc/sgi-xp", "drivers/firewire", "drivers/hsi",
         "drivers/input/misc", "drivers/isdn", "drivers/atm", "drivers/usb/gadget/function",
         "drivers/platform/surface", "drivers/thunderbolt", "drivers/char/pcmcia",
         "drivers/message", "drivers/nfc", "drivers/bus", "drivers/soc", "drivers/ptp")

COMMENT = r"/\*.*?\*/|//[^\n]*"
STRING = r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\''
COMMENT_OR_STRING = re.compile(COMMENT + "|" + STRING, re.S)
FUNC_HEAD = re.compile(r"(\w+)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)\s*(?:__\w+(?:\([^)]*\))?\s*)*$", re.S)
VAR_HEAD = re.compile(r"\bstruct\s+(\w+)\s+(?:__\w+\s+)*(\w+)\s*(?:\[[^\]]*\])?\s*(?:__\w+(?:\([^)]*\))?\s*)*=\s*$")
CALL = re.compile(r"\b([A-Za-z_]\w*)\s*\(")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "do", "case", "else", "typeof",
            "__typeof__", "defined", "__builtin_expect", "likely", "unlikely", "offsetof"}


def closing_end(text, i, opening="{", closing="}"):
    """The end of the bracketed span opening at text[i]."""
    d = 0
    for j in range(i, len(text)):
        if text[j] == opening:
            d += 1
        elif text[j] == closing:
            d -= 1
            if d == 0:
                return j + 1
    return len(text)


def strip(text):
    """Comments blanked (newlines kept), strings kept apart: their text
    would confuse the brace count."""
    strings = []
    # Lines are spliced before comments go, as the C preprocessor does.
    text = re.sub(r"\\\n", " ", text)

    def keep(m):
        s = m.group(0)
        if s.startswith("/"):
            # A comment is one space, as to the preprocessor: one that spans
            # lines inside a #define leaves the #define one line.
            return " "
        strings.append(s)
        return f'"{len(strings) - 1}"'

    out = COMMENT_OR_STRING.sub(keep, text)
    return out, strings


class Func:
    __slots__ = ("name", "file", "params", "body", "static", "cases")

    def __init__(self, name, file, params, body, static):
        self.name, self.file = name, file
        self.params, self.body, self.static = params, body, static


class Var:
    __slots__ = ("type", "name", "file", "body")

    def __init__(self, type_, name, file, body):
        self.type, self.name, self.file, self.body = type_, name, file, body


class File:
    """One C file: its functions, its initialised struct variables, its
    string literals and its #defines of strings."""

    def __init__(self, rel, text):
        self.rel = rel
        self.raw = text
        code, self.strings = strip(text)
        # Preprocessor lines out of the items' heads; their bodies keep them
        # blanked, so that an #ifdef's two branches do not unbalance braces
        # less than they must.
        self.defines = {}
        for m in re.finditer(r'^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+"(\d+)"', code, re.M):
            self.defines[m.group(1)] = self.strings[int(m.group(2))][1:-1]
        code = re.sub(r"^[ \t]*#[^\n]*", "", code, flags=re.M)
        self.code = code
        self.funcs, self.vars = [], []
        self.split()
        # A table defined inside a function (vmxnet3's, in its probe).
        top = {v.name for v in self.vars}
        for m in re.finditer(r"\bstruct\s+net_device_ops\s+(\w+)\s*=\s*\{", code):
            if m.group(1) not in top:
                i = m.end() - 1
                self.vars.append(Var("net_device_ops", m.group(1), self.rel, code[i:closing_end(code, i)]))

    def string(self, token):
        """The text of a string token ("N") or of a macro naming one."""
        token = token.strip()
        m = re.fullmatch(r'"(\d+)"', token)
        if m:
            return self.strings[int(m.group(1))][1:-1]
        return self.defines.get(token)

    def split(self):
        code, depth, start, i, n = self.code, 0, 0, 0, len(self.code)
        paren = 0
        while i < n:
            c = code[i]
            if c == "(":
                paren += 1
            elif c == ")":
                paren -= 1
            elif c == ";" and paren == 0:
                start = i + 1
            elif c == "{" and paren == 0:
                head = code[start:i]
                j = closing_end(code, i)
                self.item(head, code[i:j])
                i = j
                start = j
                paren = 0
                continue
            i += 1

    def item(self, head, body):
        head = head.strip()
        m = VAR_HEAD.search(head)
        if m:
            self.vars.append(Var(m.group(1), m.group(2), self.rel, body))
            return
        if "=" in head:
            return
        m = FUNC_HEAD.search(head)
        if m and m.group(1) not in KEYWORDS and not re.search(r"\b(struct|union|enum)\s+\w*\s*$", head[:m.start()]):
            self.funcs.append(Func(m.group(1), self.rel, m.group(2), body,
                                   bool(re.search(r"\bstatic\b", head[:m.start()]))))


class Index:
    """Every C file of the trees under ROOT, with its functions indexed by
    name (a static one is found from its own file first)."""

    def __init__(self, root):
        self.root = root
        self.files = {}
        self.by_name = {}
        for tree in TREES:
            top = os.path.join(root, tree)
            for d, _, names in os.walk(top):
                for name in names:
                    if name.endswith(".c") or (name.endswith(".h") and "include" not in d):
                        path = os.path.join(d, name)
                        rel = os.path.relpath(path, root)
                        with open(path, encoding="utf-8", errors="replace") as f:
                            text = f.read()
                        self.files[rel] = File(rel, text)
        # The headers whose inline functions handlers call.
        pd = os.path.join(root, "include/linux/platform_data")
        if os.path.isdir(pd):
            for name in sorted(os.listdir(pd)):
                if name.endswith(".h"):
                    with open(os.path.join(pd, name), encoding="utf-8", errors="replace") as f:
                        rel = f"include/linux/platform_data/{name}"
                        self.files[rel] = File(rel, f.read())
        for h in ("include/linux/phy.h", "include/linux/mii.h", "include/linux/mdio.h",
                  "include/linux/phylink.h", "include/linux/netdevice.h", "include/net/dsa.h"):
            path = os.path.join(root, h)
            if os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    self.files[h] = File(h, f.read())
        # Function-like macros, by name: a bus's read often builds its frame
        # with one (FEC_MMFR_RA(v), MACB_BF(name, value)).
        self.macros, self.aliases = {}, {}
        for f in self.files.values():
            for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+([a-z_]\w*)[ \t]*$", f.raw, re.M):
                self.aliases.setdefault(m.group(1), m.group(2))
        for f in self.files.values():
            for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)\(([\w\s,]*)\)[ \t]*((?:[^\n\\]|\\\n|\\)*)",
                                 f.raw, re.M):
                self.macros.setdefault(m.group(1), []).append(
                    (f.rel, [a.strip() for a in m.group(2).split(",")], m.group(3).replace("\\\n", " ")))
        for f in self.files.values():
            for fn in f.funcs:
                self.by_name.setdefault(fn.name, []).append(fn)

    def func(self, name, near=None):
        """The definition of NAME seen from file NEAR: its own file's, then
        one in the same directory, then any that is not static."""
        cands = self.by_name.get(name, [])
        if not cands and name in self.aliases:
            cands = self.by_name.get(self.aliases[name], [])
        if not cands:
            return None
        if near:
            for fn in cands:
                if fn.file == near:
                    return fn
            d = os.path.dirname(near)
            for fn in cands:
                if os.path.dirname(fn.file) == d:
                    return fn
        for fn in cands:
            if not fn.static:
                return fn
        return None

    def string(self, f, token):
        """A string token of file F, or a macro naming a string in any file."""
        s = f.string(token)
        if s is None:
            # Its own directory's headers, then the kernel's: another
            # driver's macro of the same name is not this one's.
            d = os.path.dirname(f.rel)
            for g in sorted(self.files.values(), key=lambda g: not os.path.dirname(g.rel) == d):
                if (os.path.dirname(g.rel) == d or g.rel.startswith("include/")) and token.strip() in g.defines:
                    return g.defines[token.strip()]
        return s

    def macro(self, name, near):
        cands = self.macros.get(name, [])
        d = os.path.dirname(near)
        for c in cands:
            if os.path.dirname(c[0]) == d:
                return c
        return cands[0] if cands else None

    def version(self):
        mk = os.path.join(self.root, "Makefile")
        if not os.path.isfile(mk):
            return None
        text = open(mk).read()
        v = [re.search(rf"^{k} = (\S*)", text, re.M) for k in ("VERSION", "PATCHLEVEL", "SUBLEVEL")]
        return ".".join(m.group(1) for m in v if m)


def calls(body):
    return [m.group(1) for m in CALL.finditer(body) if m.group(1) not in KEYWORDS]


def member(body, name):
    """The function a designated initialiser .NAME = FN names, or None."""
    m = re.search(rf"\.{name}\s*=\s*&?\s*(\w+)", body)
    return m.group(1) if m else None
