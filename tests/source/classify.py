"""How each driver answers MII requests, read from its source (the path
engine of index.py): its kind, what the address query answers while the
interface is down and from what that is known, whether writes reach the
bus, the conditions under which it answers otherwise, and what its MDIO
bus does with a register number of 32 or more. Every answer names the
functions read; where the engine cannot tell, it says why.
"""
import os
import re

import index as ix

MII_CMDS = ("SIOCGMIIPHY", "SIOCGMIIREG", "SIOCSMIIREG")
# The ends of a path: the kernel's MII libraries, each a kind.
TERMINALS = {"phy_mii_ioctl": "phylib", "phylink_mii_ioctl": "phylink",
             "generic_mii_ioctl": "mii-library", "mdio_mii_ioctl": "mii-library"}
# Where the PHY is attached to the MAC: phylib's and phylink's calls.
ATTACH = re.compile(r"\b(phy_connect|phy_connect_direct|of_phy_connect|of_phy_get_and_connect|phy_attach|"
                    r"phy_attach_direct|of_phy_attach|phylink_of_phy_connect|phylink_connect_phy|"
                    r"phylink_fwnode_phy_connect|fwnode_phy_connect)\s*\(")
FIXED = re.compile(r"\b(of_phy_register_fixed_link|fixed_phy_register|phylink_create)\s*\(")
LIB_DIRS = ("drivers/net/phy", "drivers/net/pcs", "drivers/net/mdio", "net/core")
# Trees whose drivers are not hardware: a device of theirs with no handler
# refuses every request, and one that answers has no PHY behind it.
# A paravirtual NIC (virtio_net, xen-netfront, netvsc) is a NIC: one with
# no handler has none, as vmxnet3 has.
VIRTUAL = re.compile(r"^(net/|drivers/net/(?!virtio_net\.c$|xen-netfront\.c$)[^/]+\.c$|"
                     r"drivers/net/(bonding|team|ipvlan|vxlan|netdevsim|ppp|"
                     r"slip|caif|xen-netback|wireguard|macsec|vrf|net_failover|geneve|"
                     r"gtp|bareudp|amt|netkit|ovpn)/)")
ERRNO = r"-(E[A-Z0-9]+)"


def block_end(text, i):
    """The end of the brace block opening at text[i]."""
    return ix.closing_end(text, i)


def paren_end(text, i):
    """The end of the parenthesis opening at text[i]."""
    return ix.closing_end(text, i, "(", ")")


def statement(text, i):
    """The statement starting at i (after an if's condition): a block or up to ;."""
    m = re.compile(r"\s*").match(text, i)
    i = m.end()
    if i < len(text) and text[i] == "{":
        return text[i:block_end(text, i)], block_end(text, i)
    j = text.find(";", i)
    j = len(text) if j < 0 else j + 1
    return text[i:j], j


def drop_ifs(text, dropped, with_else=False):
    """The text without the ifs whose condition DROPPED(condition) says go,
    their statements with them (and the else that follows, WITH_ELSE)."""
    out, i = [], 0
    for m in re.finditer(r"\bif\s*\(", text):
        if m.start() < i:
            continue
        c_end = paren_end(text, m.end() - 1)
        if dropped(text[m.end():c_end - 1]):
            out.append(text[i:m.start()])
            i = statement(text, c_end)[1]
            e = re.match(r"\s*else\b", text[i:]) if with_else else None
            i += e.end() if e else 0
    out.append(text[i:])
    return "".join(out)


def drop_hwtstamp(text):
    """The text without the branches that only time-stamping requests take."""
    return drop_ifs(text, lambda cond: "HWTSTAMP" in cond and "MII" not in cond, with_else=True)


def drop_cmd_ifs(text, c, k):
    """The text as request K runs it: without the ifs on the command C that
    K does not take (if (cmd == SIOCGMIIREG) ...)."""
    return drop_ifs(text, lambda cond: bool(re.search(rf"\b{c}\s*==", cond)) and k not in cond
                    and "||" not in cond.replace(f"{c} ==", ""))


def cmd_param(fn):
    parts = [p.strip() for p in fn.params.split(",")]
    if len(parts) >= 3:
        m = re.search(r"(\w+)\s*$", parts[-1])
        return m.group(1) if m else "cmd"
    return "cmd"


def paths(fn):
    """{cmd: text} of what each MII request runs through the handler FN: the
    text before its switch on the command, the cases that request takes
    (with those it falls through to), the text after. None for a cmd the
    switch has no case for and no default (the text around it only)."""
    body = drop_hwtstamp(fn.body[1:-1])
    c = cmd_param(fn)
    m = re.search(rf"\bswitch\s*\(\s*{c}\s*\)\s*\{{", body)
    if not m:
        out = {k: drop_cmd_ifs(body, c, k) for k in MII_CMDS}
        fn.cases = dict(out)
        return out, False
    s_end = block_end(body, m.end() - 1)
    pre, block, post = body[:m.start()], body[m.end():s_end - 1], body[s_end:]
    # The cases at the switch's own depth.
    groups, d, last, labels = [], 0, 0, []
    pos = 0
    for t in re.finditer(r"[{}]|\bcase\s+([^:?]+?)\s*:(?!:)|\bdefault\s*:", block):
        if t.group(0) == "{":
            d += 1
            continue
        if t.group(0) == "}":
            d -= 1
            continue
        if d:
            continue
        if labels or pos:
            groups.append((labels, block[pos:t.start()]))
        labels = [t.group(1).strip() if t.group(1) else "default"]
        pos = t.end()
        # Adjacent labels share the code that follows.
        if groups and not groups[-1][1].strip():
            labels = groups.pop()[0] + labels
    groups.append((labels, block[pos:]))
    out, fn.cases = {}, {}
    for k in MII_CMDS:
        start = next((i for i, (ls, _) in enumerate(groups) if k in ls), None)
        if start is None:
            start = next((i for i, (ls, _) in enumerate(groups) if "default" in ls), None)
        if start is None:
            out[k] = pre + post
            fn.cases[k] = post
            continue
        code = ""
        for ls, g in groups[start:]:
            code += g
            if re.search(r"\b(break|return|goto)\b", strip_blocks(g)):
                break
        after = post if not re.search(r"\breturn\b", strip_blocks(code)) else ""
        fn.cases[k] = code + "\n" + after
        out[k] = pre + "\n" + code.replace("break;", ";") + "\n" + after
    return out, True


def strip_blocks(text):
    """The text without its nested blocks: a break inside a loop or an if is
    not the case's own."""
    out, d = [], 0
    for ch in text:
        if ch == "{":
            d += 1
        elif ch == "}":
            d -= 1
        elif d == 0:
            out.append(ch)
    return "".join(out)


class Walk:
    """What one request's path does: its guards in order, its end, the
    functions it went through."""

    def __init__(self):
        self.guards = []      # (what, errno or None, condition text, function)
        self.terminal = None  # (library function, argument text, function)
        self.read = []        # functions read on the way
        self.own = None       # the handler that answers itself


def walk(index, fn, text, w, depth=0, seen=None):
    seen = seen if seen is not None else set()
    if fn.name in seen or depth > 4:
        return
    seen.add(fn.name)
    w.read.append(fn.name)
    if w.own is None and re.search(r"(->|\.)\s*phy_id\s*=", text):
        w.own = fn
    for m in re.finditer(r"\bif\s*\(|\b([A-Za-z_]\w*)\s*\(|->\s*ndo_eth_ioctl\s*\(", text):
        if w.terminal:
            return
        tok = m.group(0)
        if tok.startswith("->"):
            w.terminal = ("ndo_eth_ioctl", "", fn.name)
            return
        if tok.startswith("if"):
            c_end = paren_end(text, m.end() - 1)
            cond = " ".join(text[m.end():c_end - 1].split())
            stmt, _ = statement(text, c_end)
            err = re.search(ERRNO, stmt) if re.search(r"\b(return|goto|ret\w*\s*=|err\w*\s*=|rc\s*=)", stmt) else None
            kinds = guard_kinds(cond)
            e = err.group(1) if err else None
            if "running" in kinds:
                w.guards.append(("running", e, cond, fn.name))
            elif "phydev" in kinds:
                w.guards.append(("phydev", e, cond, fn.name))
            elif err and not re.fullmatch(r"!\s*\w+", cond) and "HWTSTAMP" not in cond:
                w.guards.append(("condition", e, cond, fn.name))
            continue
        name = m.group(1)
        if name in ix.KEYWORDS:
            continue
        if name in TERMINALS:
            w.terminal = (name, text[m.end():paren_end(text, m.end() - 1) - 1], fn.name)
            enclosing(text, m.start(), fn.name, w)
            return
        if name == "dev_eth_ioctl":
            w.terminal = ("ndo_eth_ioctl", "", fn.name)
            return
        callee = index.func(name, fn.file)
        if callee is None or callee.name == fn.name:
            continue
        # The driver's own functions and the libraries' wrappers: followed.
        if callee.file.startswith(LIB_DIRS) and name not in ("phy_do_ioctl", "phy_do_ioctl_running"):
            continue
        if re.search(r"\bifr\b|\brq\b|\bifreq\b|\bcmd\b|if_mii", text[m.end():paren_end(text, m.end() - 1)]):
            sub, switched = paths(callee)
            walk(index, callee, sub["SIOCGMIIPHY"], w, depth + 1, seen)


PHYDEV = re.compile(r"!?\(?[\w>.()-]*(phydev|phy_dev|phy|phydevice)\)?")


def guard_kinds(cond):
    """What an if's condition tests, disjunct by disjunct: the interface
    not running, no PHY."""
    out = set()
    for d in re.split(r"\|\|", cond):
        d = d.replace(" ", "")
        while d.startswith("(") and d.endswith(")") and paren_end(d, 0) == len(d):
            d = d[1:-1]
        if re.fullmatch(r"!\(?netif_running\([^()]*\)\)?", d):
            out.add("running")
        elif d.startswith("!") and PHYDEV.fullmatch(d[1:]):
            out.add("phydev")
    return out


def enclosing(text, pos, where, w):
    """The ifs around POS whose else answers an error: conditions under
    which the request does not reach the library (a chip variant)."""
    for m in re.finditer(r"\bif\s*\(", text[:pos]):
        c_end = paren_end(text, m.end() - 1)
        stmt, s_end = statement(text, c_end)
        if not (c_end <= pos < s_end):
            continue
        e = re.match(r"\s*else\b", text[s_end:])
        if e:
            other, _ = statement(text, s_end + e.end())
            err = re.search(ERRNO, other)
            cond = " ".join(text[m.end():c_end - 1].split())
            if PHYDEV.fullmatch(cond.replace(" ", "")) and not cond.startswith("!"):
                w.guards.append(("phydev", err.group(1) if err else None, f"!{cond}", where))
            elif err:
                w.guards.append(("condition", err.group(1), f"!({cond})", where))
        elif PHYDEV.fullmatch(" ".join(text[m.end():c_end - 1].split()).replace(" ", "")):
            # if (phydev) return phy_mii_ioctl(...); and what follows
            rest = re.search(r"\breturn\s+" + ERRNO + r"|\b\w+\s*=\s*" + ERRNO, text[s_end:]) or \
                re.search(r"\b(?:ret|err|rc|error|retval)\w*\s*=\s*" + ERRNO, text[:m.start()])
            e = rest and (rest.group(1) or (rest.group(2) if rest.lastindex and rest.lastindex >= 2 else None))
            w.guards.append(("phydev", e, "!" + " ".join(text[m.end():c_end - 1].split()), where))


class Module:
    """The files of one kernel module, read from its directory's Makefile."""

    def __init__(self, name, directory, files, config):
        self.name, self.dir, self.files, self.config = name, directory, files, config


def makefile_modules(root, directory, known):
    """{source file: (module, CONFIG symbol)} from DIRECTORY's Makefile."""
    mk = os.path.join(root, directory, "Makefile")
    out = {}
    if not os.path.isfile(mk):
        return out
    text = re.sub(r"\\\n", " ", open(mk, errors="replace").read())
    objs = {}
    for m in re.finditer(r"^\s*([\w-]+)-(?:objs|y|\$\(CONFIG_\w+\)|\$\(subst m,y,\$\(CONFIG_\w+\)\))\s*[:+]?=\s*(.*)$",
                         text, re.M):
        if m.group(1) == "obj":
            continue
        objs.setdefault(m.group(1), []).extend(re.findall(r"([\w/-]+)\.o\b", m.group(2)))
    for m in re.finditer(r"^\s*obj-\$\((CONFIG_\w+)\)\s*\+?:?=\s*(.*)$", text, re.M):
        for o in re.findall(r"([\w/-]+)\.o\b", m.group(2)):
            parts = objs.get(o, [o])
            for p in parts:
                for q in objs.get(p, [p]) if p != o else [p]:
                    rel = os.path.normpath(os.path.join(directory, q + ".c"))
                    if rel in known:
                        out.setdefault(rel, (o.split("/")[-1], m.group(1)))
    return out


def kconfig_prompts(root, directories):
    out = {}
    for d in directories:
        for name in os.listdir(os.path.join(root, d)):
            if not name.startswith("Kconfig"):
                continue
            text = open(os.path.join(root, d, name), errors="replace").read()
            for m in re.finditer(r'^\s*(?:menu)?config\s+(\w+)\s*\n(?:(?!^\s*(?:menu)?config\s).*\n)*?'
                                 r'\s*(?:tristate|bool)\s+"((?:[^"\\]|\\.)+)"', text, re.M):
                out.setdefault("CONFIG_" + m.group(1), re.sub(r"\\(.)", r"\1", m.group(2)))
    return out


def numeric_defines(f):
    out = {}
    for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+\(?\s*(0x[0-9a-fA-F]+|\d+)U?\s*\)?[ \t]*$",
                         f.raw, re.M):
        out[m.group(1)] = int(m.group(2), 0)
    for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+GENMASK\(\s*(\d+)\s*,\s*(\d+)\s*\)", f.raw, re.M):
        out[m.group(1)] = ("mask", int(m.group(2)), int(m.group(3)))
    return out


def param_names(fn):
    names = []
    for p in fn.params.split(","):
        m = re.search(r"(\w+)\s*(?:\[[^\]]*\])?\s*$", p.strip())
        names.append(m.group(1) if m else "")
    return names


def reg_fate(index, fn, reg_i=2, addr_i=1, depth=0):
    """What FN, an MDIO bus's read (bus, address, register), does with a
    register number of 32 or more: (fate, why). masked, refused E,
    reaches the PHY address field, passed whole (the chip decides), or
    None where this engine cannot tell."""
    names = param_names(fn)
    if reg_i < 0 or len(names) <= reg_i:
        return None, f"{fn.name} takes no register argument"
    reg, addr = names[reg_i], names[addr_i] if 0 <= addr_i < len(names) else None
    body = fn.body
    # A copy of the register under another name is the register.
    for a in re.findall(rf"\b(\w+)\s*=\s*\(?\s*(?:u16|u32|int)?\s*\)?\s*{reg}\s*;", body):
        if a != reg:
            body = re.sub(rf"\b{a}\b", reg, body)
    # Macros that take the register, expanded once.
    def expand(m):
        mac = index.macro(m.group(1), fn.file)
        if not mac:
            return m.group(0)
        args = split_args(body[m.end():paren_end(body, m.end() - 1) - 1])
        if len(args) != len(mac[1]) or reg not in [x.strip() for x in args]:
            return m.group(0)
        text = mac[2]
        for formal, actual in zip(mac[1], args):
            text = re.sub(rf"\b{formal}\b", actual.strip(), text)
            text = text.replace("##", "")
        return f"({text}) + 0*("
    body = re.sub(r"\b([A-Z_][A-Z0-9_]*)\s*\(", expand, body)
    # Clause 45 flags and requests are not a register number of 32.
    b = re.sub(rf"\b{reg}\s*&\s*MII_ADDR_C45\b", "0", body)
    defs = numeric_defines(index.files[fn.file]) if fn.file in index.files else {}
    m = re.search(rf"\bif\s*\(([^;{{]*\b{reg}\b\s*(>=?\s*(32|0x20|31|0x1f|0x1F|PHY_MAX_REG\w*)|&\s*~\s*\(?\s*(0x1f|0x1F|31)\s*\)?)[^;{{]*)\)", b)
    if m:
        stmt, _ = statement(b, paren_end(b, b.index("(", m.start())))
        e = re.search(ERRNO, stmt)
        if e:
            return f"refused {e.group(1)}", f"{fn.name}: if ({' '.join(m.group(1).split())}) returns -{e.group(1)}"
        if re.search(r"\breturn\b", stmt):
            return "answers 0xffff", f"{fn.name}: if ({' '.join(m.group(1).split())}) returns without a read"
    if re.search(rf"\b{reg}\s*&\s*(0x1[fF]\b|31\b|GENMASK\(\s*4\s*,\s*0\s*\)|MII_REGADDR\w*|\w*REG\w*MASK\w*)", b) or \
            re.search(rf"\b(0x1[fF]|31)\s*&\s*{reg}\b", b):
        return "masked", f"{fn.name}: {reg} & 0x1f"
    fp = re.search(rf"\bFIELD_PREP\s*\(\s*(\w+)\s*,\s*\(?\s*{reg}\b", b)
    if fp:
        d = defs.get(fp.group(1))
        if isinstance(d, tuple):
            width = d[1] - d[2] + 1
            if width == 5:
                return "masked", f"{fn.name}: FIELD_PREP({fp.group(1)}, {reg}), a 5-bit field"
            return "passed whole", f"{fn.name}: FIELD_PREP({fp.group(1)}, {reg}), a {width}-bit field: the chip decides"
        return "masked", f"{fn.name}: FIELD_PREP({fp.group(1)}, {reg}) keeps the field's bits"
    mk = re.search(rf"\b{reg}\s*\)?\s*<<\s*\w+\s*\)?\s*&\s*\(?\s*(\w+)", b) or \
        re.search(rf"\(\s*{reg}\s*\)?\s*&\s*\(?\s*\(?\s*(1\s*<<|\w+)", b)
    if mk:
        return "masked", f"{fn.name}: {reg} kept to its field ({' '.join(mk.group(0).split())})"
    sr = re.search(rf"\b{reg}\s*\)?\s*<<\s*(\w+)", b)
    sa = re.search(rf"\b{addr}\s*\)?\s*(?:&\s*\w+\s*\)\s*)?<<\s*(\w+)", b) if addr else None
    if not sr and sa and re.search(rf"\|\s*\(?\s*{reg}\b(?!\s*<<)|\b{reg}\s*\)?\s*\|", b):
        # The register OR'd in at bit 0, the address above it.
        sr = re.match(r"(?P<x>)0", "0")
    if sr:
        def val(t):
            v = defs.get(t, t)
            try:
                return int(v, 0) if isinstance(v, str) else (v if isinstance(v, int) else None)
            except ValueError:
                return None
        r = val(sr.group(1)) if sr.group(1) else 0
        a = val(sa.group(1)) if sa else None
        if r is not None and a is not None:
            if a == r + 5:
                return "reaches the PHY address field", \
                    f"{fn.name}: {reg + ' << ' + sr.group(1) if sr.group(1) else reg + ' at bit 0'} and {addr} << {sa.group(1)}: bit 5 of the register is bit 0 of the address"
            return "passed whole", f"{fn.name}: {reg} << {sr.group(1) or 0}, {addr} << {sa.group(1)}: the chip decides"
        return None, f"{fn.name}: {reg} << {sr.group(1) or 0}, the shifts not known to this engine"
    ar = re.search(rf"[+*]\s*\(?\s*{reg}\b|\b{reg}\s*\)?\s*[+*]", b)
    if ar:
        return "passed whole", f"{fn.name}: {reg} is part of an address it computes ({' '.join(ar.group(0).split())}): the chip decides"
    # Handed on: follow the register into each function it is passed to
    # (a chip variant's switch hands it to one function or another).
    found = []
    for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", b):
        if m.group(1) in ix.KEYWORDS:
            continue
        args = [a.strip() for a in split_args(b[m.end():paren_end(b, m.end() - 1) - 1])]
        if reg in args:
            callee = index.func(m.group(1), fn.file)
            i = args.index(reg)
            # A serial bus that sends the register's low 5 bits alone
            # (mdio-bitbang's mdiobb_send_num(ctrl, reg, 5)).
            if callee and i + 1 < len(args) and args[i + 1] == "5":
                pn = param_names(callee)
                if i + 1 < len(pn) and re.fullmatch(r"n?bits|len|width|count", pn[i + 1]):
                    return "masked", f"{fn.name}: {m.group(1)}({reg}, 5) sends its low 5 bits"
            if callee and depth < 3:
                ai = next((i for i, a in enumerate(args) if a == addr), None) if addr else None
                if any(c == callee.name for _, _, c in found):
                    continue
                fate, why = reg_fate(index, callee, args.index(reg), ai if ai is not None else -1, depth + 1)
                if fate:
                    found.append((fate, f"{fn.name} → {why}", callee.name))
            elif m.group(1) in ("readl", "readw", "ioread32", "writel", "writew", "iowrite32", "regmap_read",
                                "regmap_write", "__raw_writel", "mdiobus_read", "__mdiobus_read") and not found:
                return "passed whole", f"{fn.name}: {reg} handed to {m.group(1)}: the chip decides"
    if found:
        return "; ".join(dict.fromkeys(f for f, _, _ in found)), "; ".join(w for _, w, _ in found)
    return None, f"{fn.name}: no mask, limit or shift of {reg} found"


def split_args(text):
    out, d, cur = [], 0, ""
    for ch in text:
        if ch in "([":
            d += 1
        elif ch in ")]":
            d -= 1
        if ch == "," and d == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    out.append(cur)
    return out


def reachable(index, start, files, limit=6):
    """{function name: the path from START} of the module's own functions
    that START reaches."""
    out, frontier = {start.name: [start.name]}, [start]
    for _ in range(limit):
        nxt = []
        for fn in frontier:
            for name in set(ix.calls(fn.body)):
                callee = index.func(name, fn.file)
                if callee and callee.file in files and callee.name not in out:
                    out[callee.name] = out[fn.name] + [callee.name]
                    nxt.append(callee)
        frontier = nxt
    return out


class Reading:
    """One net_device_ops table's answers."""

    def __init__(self, table, file):
        self.table, self.file = table, file
        self.kind = self.down = self.down_from = self.writes = None
        self.why, self.conditions, self.read, self.hazards = [], [], [], []
        self.unclassified = None
        self.reg32 = None


def errno_of_core(index):
    """What the core answers for a device with no ndo_eth_ioctl, from
    dev_eth_ioctl (net/core/dev_ioctl.c)."""
    fn = index.func("dev_eth_ioctl", "net/core/dev_ioctl.c")
    if fn:
        errs = re.findall(ERRNO, fn.body)
        nondev = [e for e in errs if e != "ENODEV"]
        if "dsa_ndo_eth_ioctl" in fn.body and not nondev:
            d = index.func("dsa_ndo_eth_ioctl")
            if d:
                nondev = re.findall(ERRNO, d.body)
        if nondev:
            return nondev[-1]
    return None


def phylink_no_phy(index):
    """What phylink answers with no PHY attached on a MAC that wants one,
    from phylink_mii_read's MLO_AN_PHY case (drivers/net/phy/phylink.c)."""
    fn = index.func("phylink_mii_read", "drivers/net/phy/phylink.c")
    if fn:
        m = re.search(r"case\s+MLO_AN_PHY\s*:\s*return\s+" + ERRNO, fn.body)
        if m:
            return m.group(1)
    return None


def read_table(index, mod, var, core_errno, attach):
    f = index.files[var.file]
    r = Reading(var.name, var.file)
    handler = ix.member(var.body, "ndo_eth_ioctl")
    virtual = bool(VIRTUAL.match(var.file))
    if not handler:
        r.kind = "refused" if virtual else "none"
        r.down = core_errno or "EOPNOTSUPP"
        r.down_from = "read"
        r.why.append(f"{var.name} has no ndo_eth_ioctl: dev_eth_ioctl answers -{r.down}")
        r.writes = "refused " + r.down
        if ix.member(var.body, "ndo_do_ioctl"):
            r.why.append(f"its ndo_do_ioctl ({ix.member(var.body, 'ndo_do_ioctl')}) is not called for MII requests (dev_ifsioc)")
        return r
    fn = index.func(handler, var.file)
    if fn is None:
        r.unclassified = f"its ndo_eth_ioctl {handler} is defined nowhere this engine reads (a macro, or generated)"
        return r
    ps, switched = paths(fn)
    walks = {}
    for k in MII_CMDS:
        w = Walk()
        walk(index, fn, ps[k], w)
        walks[k] = w
    q = walks["SIOCGMIIPHY"]
    r.read = list(dict.fromkeys(q.read))
    if q.terminal:
        lib, arg, where = q.terminal
        kind = TERMINALS.get(lib, "passed-to-lower")
        if kind == "phylink" and var.file.startswith("net/dsa/"):
            kind = "dsa-port"
        r.kind = kind
        r.read.append(lib)
        r.why.append(f"{where} calls {lib}")
    else:
        # No library: the handler answers itself, or takes no MII request.
        seg = ps["SIOCGMIIPHY"]
        if q.own is not None:
            r.kind = "no-phy" if virtual else "own-handler"
            r.why.append(f"{q.own.name} answers SIOCGMIIPHY itself")
            fn = q.own
            ps, switched = paths(fn)
        else:
            e = re.search(r"\breturn\s+" + ERRNO, strip_blocks(seg)) or \
                re.search(rf"\b\w+\s*=\s*{ERRNO}\s*;", fn.body)
            if e:
                r.kind = "refused" if virtual else "none"
                r.down = e.group(1)
                r.down_from = "read"
                r.writes = "refused " + r.down
                r.why.append(f"{fn.name} has no case for the MII requests: -{r.down}")
                return r
            r.unclassified = f"{fn.name}: no MII library call, no SIOCGMIIPHY case and no error this engine can find"
            return r
    # Conditions: the other guards of the path.
    for what, err, cond, where in q.guards:
        if what == "condition":
            r.conditions.append(f"-{err} when {cond} ({where})")
    # Down.
    running = next((g for g in q.guards if g[0] == "running"), None)
    phyguard = next((g for g in q.guards if g[0] == "phydev"), None)
    att = attach.get(var.name) or attach.get(None)
    if running:
        r.down = running[1] or "an error"
        r.down_from = "read"
        r.why.append(f"{running[3]}: if ({running[2]}) returns -{running[1]}")
    elif r.kind in ("mii-library", "own-handler", "no-phy"):
        r.down = "answers"
        r.down_from = "read"
        r.why.append("no netif_running test on the path")
    elif r.kind == "passed-to-lower":
        r.down = "the lower device's answer"
        r.down_from = "read"
    elif r.kind in ("phylib", "phylink", "dsa-port"):
        if att is None:
            r.down, r.down_from = None, "cannot tell"
            r.why.append("no phy_connect or phylink connect call in the module: the PHY is attached elsewhere")
        else:
            in_open, path, call = att
            if r.kind == "phylib":
                if in_open:
                    if phyguard:
                        r.down = phyguard[1] or "an error"
                        r.why.append(f"{phyguard[3]}: if ({phyguard[2]}) returns -{phyguard[1]}; "
                                     f"the PHY attached in open ({' → '.join(path)} → {call})")
                    else:
                        r.down = "kernel fault"
                        r.hazards.append(f"down, {handler} hands phy_mii_ioctl a PHY that is attached only in open "
                                         f"({' → '.join(path)} → {call}): a NULL pointer dereference")
                        r.why.append(f"phy_mii_ioctl with no PHY test; PHY attached in open ({' → '.join(path)})")
                else:
                    r.down = "answers"
                    r.why.append(f"the PHY attached at probe ({' → '.join(path)} → {call})")
            else:
                if in_open:
                    r.down = phylink_no_phy(index) or "an error"
                    r.why.append(f"the PHY attached in open ({' → '.join(path)} → {call}); "
                                 f"phylink_mii_read answers -{r.down} with none")
                else:
                    r.down = "answers"
                    r.why.append(f"the PHY attached at probe ({' → '.join(path)} → {call})")
            r.down_from = "inferred"
    # Writes.
    wr = walks["SIOCSMIIREG"]
    seg = ps["SIOCSMIIREG"]
    if r.kind in ("phylib", "phylink", "dsa-port", "mii-library"):
        r.writes = "reach the bus"
        if wr.guards and any(g[0] == "condition" for g in wr.guards) and not q.guards:
            r.conditions += [f"writes -{g[1]} when {g[2]}" for g in wr.guards if g[0] == "condition"]
    elif r.kind == "passed-to-lower":
        r.writes = "the lower device's"
    else:
        code = fn.cases["SIOCSMIIREG"]
        top = strip_blocks(code)
        e = re.match(r"\s*(?:return\s+|\w+\s*=\s*)" + ERRNO, top)
        real = [c for c in ix.calls(code) if not re.match(
            r"(spin_|mutex_|rtnl_|netdev_priv|if_mii|capable|ns_capable|pr_|netdev_(dbg|err|info|warn)|dev_(dbg|err|info|warn))", c)]
        if e:
            r.writes = "refused " + e.group(1)
            r.why.append(f"{fn.name}: SIOCSMIIREG returns -{e.group(1)}")
        elif real:
            r.writes = "reach the bus"
            r.why.append(f"{fn.name}: SIOCSMIIREG calls {', '.join(dict.fromkeys(real))}")
        else:
            r.writes = "answer success, nothing written"
            r.hazards.append(f"{fn.name} answers SIOCSMIIREG with success without writing")
        rd = fn.cases["SIOCGMIIREG"]
        if not [c for c in ix.calls(rd) if not re.match(
                r"(spin_|mutex_|rtnl_|netdev_priv|if_mii|capable|ns_capable)", c)] and "val_out" in rd:
            r.hazards.append(f"{fn.name} answers SIOCGMIIREG without reading the PHY")
        mr = re.search(r"reg_num\s*&\s*(0x1[fF]|31)\b", rd)
        lim = re.search(r"\bif\s*\([^;{]*reg_num\s*(>=?\s*(32|0x20|31|0x1f)|&\s*~)[^;{]*\)\s*return\s+" + ERRNO, rd)
        if lim:
            r.reg32 = ("refused " + lim.group(3), f"{fn.name}: SIOCGMIIREG refuses it")
        elif mr:
            r.reg32 = ("masked", f"{fn.name}: SIOCGMIIREG reads reg_num & {mr.group(1)}")
        else:
            for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", rd):
                args = [a.strip() for a in split_args(rd[m.end():paren_end(rd, m.end() - 1) - 1])]
                copies = set(re.findall(r"\b(\w+)\s*=\s*[\w>.-]*reg_num\s*;", fn.body))
                hit = next((i for i, a in enumerate(args) if re.fullmatch(r"[\w>.-]*reg_num", a.replace(" ", ""))
                            or a in copies), None)
                callee = index.func(m.group(1), fn.file) if hit is not None else None
                if callee:
                    ai = next((i for i, a in enumerate(args) if re.search(r"phy_id\b", a)), -1)
                    fate, why = reg_fate(index, callee, hit, ai)
                    r.reg32 = (fate, f"{fn.name} → {why}") if fate else None
                    break
    return r


def attachments(index, mod, tables):
    """{table name: (in open?, path, call)} and {None: ...} for the module as
    a whole: where its PHY is attached, from each table's ndo_open."""
    calls_at = []
    # The module's files, and its directory's: a core module beside it
    # often attaches the PHY (enetc's, stmmac's).
    near = sorted(set(mod.files) | {r for r in index.files if os.path.dirname(r) == mod.dir and r.endswith(".c")})
    for rel in near:
        for fn in index.files[rel].funcs:
            for m in ATTACH.finditer(fn.body):
                calls_at.append((fn, m.group(1)))
    out = {}
    if not calls_at:
        return out
    for var in tables:
        opener = ix.member(var.body, "ndo_open")
        fo = index.func(opener, var.file) if opener else None
        reach = reachable(index, fo, set(near)) if fo else {}
        hit = next(((fn, c) for fn, c in calls_at if fn.name in reach), None)
        if hit:
            out[var.name] = (True, reach[hit[0].name], hit[1])
            continue
        # At probe: named from the function that installs the table, where
        # a path from it reaches the call (a DSA user port's, not the CPU
        # port's).
        setter = next((fn for rel in near for fn in index.files[rel].funcs
                       if re.search(rf"netdev_ops\s*=\s*&\s*{var.name}\b", fn.body)), None)
        reach = reachable(index, setter, set(near)) if setter else {}
        callers = {}
        for fn in (index.files[r].funcs for r in near):
            for g in fn:
                for name in set(ix.calls(g.body)):
                    callers.setdefault(name, []).append(g.name)
        hit = next(((fn, c) for fn, c in calls_at if fn.name in reach), None)
        if not hit and setter:
            # The installer is often called beside the attach, by one caller.
            up = set(callers.get(setter.name, []))
            hit = next(((fn, c) for fn, c in calls_at if up & set(callers.get(fn.name, []))), None)
        if hit:
            out[var.name] = (False, reach.get(hit[0].name, [hit[0].name]), hit[1])
        else:
            out[var.name] = (False, [calls_at[0][0].name], calls_at[0][1])
    out[None] = next(iter(out.values()))
    return out


def mdio_reads(index, mod):
    """The module's MDIO bus read functions: what ->read and a DSA switch's
    .phy_read name."""
    out = []
    for rel in mod.files:
        f = index.files[rel]
        for m in re.finditer(r"(?:->|\.)\s*(read|phy_read)\s*=\s*&?\s*(\w+)\s*[;,]", f.code):
            fn = index.func(m.group(2), rel)
            if not fn:
                continue
            names = param_names(fn)
            if m.group(1) == "read" and not re.search(r"\bstruct\s+mii_bus\s*\*", fn.params):
                continue
            if m.group(1) == "phy_read" and not re.search(r"\bstruct\s+dsa_switch\s*\*", fn.params):
                continue
            if len(names) >= 3 and fn not in out:
                out.append(fn)
    return out


def driver_names(index, mod):
    names = []
    for rel in mod.files:
        f = index.files[rel]
        for v in f.vars:
            if re.fullmatch(r"(platform|pci|usb|sdio|spi|i2c|amba|mdio|pcmcia|eisa|vio|zorro|ps3_system_bus|"
                            r"macio|of_platform|fsl_mc|hv|virtio|xenbus|ccw|parisc|nubus|mips_cdmm|"
                            r"bcma|ssb|greybus|serdev|sa1111|superhyway|tc|dio|ecard|mcb|auxiliary|vmbus)_driver",
                            v.type):
                for m in re.finditer(r"\.name\s*=\s*(\"\d+\"|\w+)", v.body):
                    s = index.string(f, m.group(1))
                    if s is None and m.group(1) == "KBUILD_MODNAME":
                        s = mod.name
                    if s and s not in names:
                        names.append(s)
    return names


def read_all(root):
    index = ix.Index(root)
    core_errno = errno_of_core(index)
    known = set(index.files)
    dirs = sorted({os.path.dirname(r) for r in known})
    owner = {}
    for d in dirs:
        owner.update(makefile_modules(root, d, known))
    tables = {}
    for rel, f in index.files.items():
        for v in f.vars:
            if v.type == "net_device_ops":
                tables.setdefault(rel, []).append(v)
    mods = {}
    for rel, (name, config) in owner.items():
        key = (name, config)
        m = mods.setdefault(key, Module(name, os.path.dirname(rel), [], config))
        m.files.append(rel)
    prompts = kconfig_prompts(root, sorted({m.dir for m in mods.values()}))
    records = []
    with_tables = set()
    for key, mod in sorted(mods.items()):
        vs = [v for rel in mod.files for v in tables.get(rel, [])]
        if not vs:
            continue
        with_tables.add(key)
        attach = attachments(index, mod, vs)
        readings = [read_table(index, mod, v, core_errno, attach) for v in vs]
        records.append(record(index, mod, readings, prompts))
    # Files with tables that no Makefile line names: said, not dropped.
    named = {rel for m in mods.values() for rel in m.files}
    for rel in sorted(tables):
        if rel not in named:
            mod = Module(os.path.splitext(os.path.basename(rel))[0], os.path.dirname(rel), [rel], None)
            attach = attachments(index, mod, tables[rel])
            readings = [read_table(index, mod, v, core_errno, attach) for v in tables[rel]]
            records.append(record(index, mod, readings, prompts, note="no Makefile line names this file"))
    # Glue drivers: a module with a bus driver and no table of its own that
    # probes through one of a module's of its tree that has one.
    exported = {}
    for key in with_tables:
        mod = mods[key]
        for rel in mod.files:
            for m in re.finditer(r"EXPORT_SYMBOL(?:_GPL)?(?:_NS)?\s*\(\s*(\w+)", index.files[rel].code):
                exported.setdefault(m.group(1), mod)
    by_name = {r["module"]: r for r in records}
    for key, mod in sorted(mods.items()):
        if key in with_tables:
            continue
        names = driver_names(index, mod)
        if not names or not mod.dir.startswith(("drivers/net/ethernet", "drivers/net/usb", "drivers/net/dsa")):
            continue
        used = set()
        for rel in mod.files:
            used |= set(ix.calls(index.files[rel].code))
        base = next((exported[c] for c in sorted(used) if c in exported and exported[c].name != mod.name), None)
        if mod.dir.startswith("drivers/net/dsa") and "dsa_register_switch" in used:
            base = next((m for m in mods.values() if m.dir == "net/dsa" and m.name.startswith("dsa")), base)
        if base is None or base.name not in by_name:
            continue
        rec = dict(by_name[base.name])
        rec.update(module=mod.name, dir=mod.dir, config=mod.config, prompt=prompts.get(mod.config),
                   drivers=names, through=base.name, hazards=[])
        reads = mdio_reads(index, mod)
        if reads:
            rec["reg32"], rec["reg32_why"] = bus_fate(index, reads)
            if rec["reg32"] == "reaches the PHY address field":
                rec["hazards"] = [f"its MDIO bus ({reads[0].name}): register 0x20 of one PHY is register 0 of the next"]
        records.append(rec)
    # MDIO bus drivers of their own (davinci_mdio, mvmdio, unimac-mdio):
    # where a MAC's PHY is on another driver's bus, its register 32 answer
    # is that bus's.
    done = {r["module"] for r in records}
    for key, mod in sorted(mods.items()):
        if key in with_tables or mod.name in done:
            continue
        reads = mdio_reads(index, mod)
        if not reads or mod.dir.startswith(("drivers/net/phy", "drivers/net/pcs")):
            continue
        fate, why = bus_fate(index, reads)
        records.append({"module": mod.name, "dir": mod.dir, "config": mod.config, "prompt": prompts.get(mod.config),
                        "drivers": driver_names(index, mod), "bus": True, "reg32": fate, "reg32_why": why,
                        "files": sorted(os.path.basename(f) for f in mod.files if f.endswith(".c")),
                        "read": [fn.name for fn in reads],
                        "hazards": [f"register 0x20 of one PHY is register 0 of the next ({why})"]
                        if fate == "reaches the PHY address field" else []})
    # A MAC that registers its bus driver's device itself (bcmgenet's
    # unimac-mdio) has that bus's register 32 answer.
    by_driver = {n: r for r in records if r.get("bus") for n in r["drivers"]}
    for key, mod in sorted(mods.items()):
        rec = next((r for r in records if r["module"] == mod.name and not r.get("bus")), None)
        if rec is None or rec.get("reg32"):
            continue
        for rel in mod.files:
            f = index.files[rel]
            for fn in f.funcs:
                for m in re.finditer(r"\bplatform_device_(?:alloc|register_simple|register_data|register_resndata)"
                                     r"\s*\(|\balloc_mdio_bitbang\s*\(", fn.body):
                    if m.group(0).startswith("alloc_mdio_bitbang"):
                        name = "mdio-bitbang"
                        bus = next((r for r in records if r.get("bus") and r["module"] == name), None)
                    else:
                        args = split_args(fn.body[m.end():paren_end(fn.body, m.end() - 1) - 1])[:2]
                        name = next((n for n in (index.string(f, a) for a in args) if n in by_driver), None)
                        bus = by_driver.get(name)
                    if bus and not bus["reg32"]:
                        rec["reg32_why"] = f"its bus is {bus['module']} ({name}, registered by {fn.name}): {bus['reg32_why']}"
                    if bus and bus["reg32"]:
                        rec["reg32"] = bus["reg32"]
                        rec["reg32_why"] = f"its bus is {bus['module']} ({name}, registered by {fn.name}): {bus['reg32_why']}"
                        if bus["reg32"] == "reaches the PHY address field":
                            rec["hazards"].append(f"its MDIO bus, {bus['module']}: register 0x20 of one PHY is "
                                                  f"register 0 of the next")
    records.sort(key=lambda r: (r["module"], r["dir"]))
    return index, records


def bus_fate(index, reads):
    fates = []
    for fn in reads:
        fate, why = reg_fate(index, fn)
        fates.append((fate, why))
    known = [f for f in fates if f[0]]
    if not known:
        return None, "; ".join(w for _, w in fates)
    kinds = list(dict.fromkeys(f for f, _ in known))
    return ("; ".join(kinds), "; ".join(w for _, w in known))


def record(index, mod, readings, prompts, note=None):
    kinds = list(dict.fromkeys(r.kind for r in readings if r.kind))
    downs = list(dict.fromkeys(f"{r.down} ({r.down_from})" if r.down else f"cannot tell" for r in readings if r.kind))
    rec = {"module": mod.name, "dir": mod.dir, "config": mod.config, "prompt": prompts.get(mod.config),
           "drivers": driver_names(index, mod), "tables": [], "through": None, "note": note}
    for r in readings:
        rec["tables"].append({"table": r.table, "file": r.file, "kind": r.kind, "down": r.down,
                              "down_from": r.down_from, "writes": r.writes, "why": r.why,
                              "conditions": r.conditions, "read": r.read, "unclassified": r.unclassified})
    rec["kind"] = " or ".join(kinds) if kinds else None
    rec["unclassified"] = "; ".join(r.unclassified for r in readings if r.unclassified and not r.kind) or None
    rec["down"] = "; ".join(downs) if downs else None
    rec["conditions"] = list(dict.fromkeys(c for r in readings for c in r.conditions))
    if len([r for r in readings if r.kind]) > 1 and len(set((r.kind, r.down) for r in readings if r.kind)) > 1:
        rec["conditions"].append("answers by its table: " + ", ".join(
            f"{r.table} {r.kind}" for r in readings if r.kind))
    rec["writes"] = "; ".join(dict.fromkeys(r.writes for r in readings if r.writes)) or None
    rec["hazards"] = list(dict.fromkeys(h for r in readings for h in r.hazards))
    fixed = any(FIXED.search(index.files[rel].code) for rel in mod.files)
    rec["fixed_link"] = fixed and any(r.kind in ("phylib", "phylink", "dsa-port") for r in readings)
    if rec["fixed_link"]:
        rec["conditions"].append("on a fixed link (device tree fixed-link), the emulated PHY's answers")
    rec["reg32"], rec["reg32_why"] = None, None
    if any(r.kind in ("phylib", "phylink", "dsa-port", "own-handler") for r in readings):
        reads = mdio_reads(index, mod)
        if reads:
            rec["reg32"], rec["reg32_why"] = bus_fate(index, reads)
        elif any(r.kind in ("phylib", "phylink") for r in readings):
            rec["reg32_why"] = "no MDIO bus of its own: the PHY is on another driver's bus"
    own = [r.reg32 for r in readings if r.reg32]
    if own and not rec["reg32"]:
        rec["reg32"], rec["reg32_why"] = own[0]
    if any(r.kind == "mii-library" for r in readings):
        masks = set()
        for rel in mod.files:
            masks |= set(re.findall(r"reg_num_mask\s*=\s*(0x[0-9a-fA-F]+|\d+)", index.files[rel].code))
        if masks:
            rec["reg32"] = "masked" if all(int(x, 0) == 0x1f for x in masks) else "passed whole"
            rec["reg32_why"] = f"generic_mii_ioctl masks it with reg_num_mask {', '.join(sorted(masks))}"
    if rec["reg32"] == "reaches the PHY address field":
        rec["hazards"].append("its MDIO bus: register 0x20 of one PHY is register 0 of the next ("
                              + rec["reg32_why"] + ")")
    rec["read"] = list(dict.fromkeys(fn for r in readings for fn in r.read))
    rec["files"] = list(dict.fromkeys(os.path.basename(r.file) for r in readings))
    return rec


def facts(index):
    """The facts the structural engine also extracts (spatch.py), as this
    engine reads them."""
    out = set()
    handlers = set()
    for rel, f in index.files.items():
        if not rel.endswith(".c"):
            continue
        for v in f.vars:
            if v.type == "net_device_ops":
                h = ix.member(v.body, "ndo_eth_ioctl")
                if h:
                    out.add(f"ioctl {rel} {v.name} {h}")
                    handlers.add((rel, h))
        for m in re.finditer(r"->\s*read\s*=\s*&?\s*(\w+)\s*;", f.code):
            fn = index.func(m.group(1), rel)
            if fn and fn.file == rel and re.search(r"\bstruct\s+mii_bus\s*\*", fn.params):
                out.add(f"mdio-read {rel} {m.group(1)}")
    for rel, h in handlers:
        fn = index.func(h, rel)
        if fn is None or fn.file != rel:
            continue
        top = strip_blocks(fn.body[1:-1])
        m = re.search(r"\bif\s*\(\s*!\s*netif_running\s*\([^()]*\)\s*\)\s*return\s+" + ERRNO + r"\s*;", top)
        if m:
            out.add(f"running {rel} {h} {m.group(1)}")
    return out
