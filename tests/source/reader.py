#!/usr/bin/env python3
"""reader.py MODE ...: the kernel's source, read for how each Ethernet
driver answers MII requests.

  read SRC OUT [VERSION] reads the source tree SRC with the path engine
                         (classify.py over index.py) and writes one JSON
                         record a driver to OUT; then, where spatch is
                         installed, runs the structural engine (spatch.py)
                         and fails when the facts both extract differ
                         beyond the known differences (the file "engines")
  summary OUT            one line a driver of a reading, for the rules test
  check SERIES=OUT...    fails when a reading differs from what a case
                         file of the system tests measured on that series
                         (kind, and the address query while down), beyond
                         the exceptions of the file "measured"
  doc SERIES=OUT...      prints doc/drivers-read.md
  doc --check FILE SERIES=OUT...   exit 1 and the diff when FILE differs
  doc --update FILE SERIES=OUT...  rewrites FILE
"""
import difflib
import json
import os
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "system"))
import classify  # noqa: E402
import index as ix  # noqa: E402
import rigdata  # noqa: E402


def data_lines(name):
    """The words of each line of the reader's data file NAME (rigdata's
    reading: "#" starts a comment)."""
    return [w for _, w in rigdata.data_lines(HERE / name)]


def measured_data():
    """The file "measured": {interface type: module} where the two differ,
    and the exceptions, {(series or "*", driver, "kind" or "down")}."""
    types, excepts = {}, set()
    for w in data_lines("measured"):
        if w[0] == "type":
            types[w[1]] = w[2]
        elif w[0] == "except":
            excepts.add((w[1], w[2], w[3]))
    return types, excepts


def cmd_read(src, out, version=None):
    t = time.time()
    index, records = classify.read_all(src)
    version = version or index.version()
    with open(out + ".tmp", "w") as f:
        f.write(json.dumps({"version": version}) + "\n")
        for r in records:
            f.write(json.dumps(r, sort_keys=True) + "\n")
    took = time.time() - t
    unread = [r for r in records if not r.get("bus") and not r["kind"]]
    buses = [r for r in records if r.get("bus")]
    print(f"read {len(records) - len(buses)} drivers and {len(buses)} MDIO bus drivers of {version} "
          f"in {took:.1f} s; {len(unread)} drivers unclassified")
    import spatch
    if not spatch.available():
        os.replace(out + ".tmp", out)
        print("spatch is not installed: the engines' agreement is not checked")
        return 77
    t = time.time()
    theirs = spatch.run(src, min(os.cpu_count() or 2, 8))
    ours = classify.facts(index)
    print(f"spatch: {len(theirs)} facts in {time.time() - t:.1f} s; the path engine: {len(ours)}")
    known = {}
    for w in data_lines("engines"):
        known[" ".join(w[1:]).split(" — ")[0].strip()] = w[0]
    bad = 0
    for fact in sorted(ours ^ theirs):
        side = "path" if fact in ours else "spatch"
        if known.get(fact) != side:
            print(f"the engines disagree: only the {side} engine finds: {fact}")
            bad += 1
    for fact, side in known.items():
        if fact.split()[1] in index.files and ((fact in ours) == (fact in theirs)):
            print(f"a known difference is gone, drop its line from tests/source/engines: {side} {fact}")
            bad += 1
    if bad:
        return 1
    os.replace(out + ".tmp", out)
    return 0


def load(arg):
    series, path = arg.split("=", 1)
    lines = Path(path).read_text().splitlines()
    head = json.loads(lines[0])
    return series, head["version"], [json.loads(x) for x in lines[1:]]


def find(records, driver):
    records = [r for r in records if not r.get("bus")]
    for r in records:
        if driver in r["drivers"]:
            return r
    for r in records:
        if r["module"] == driver:
            return r
    alt = driver.replace("-", "_")
    return next((r for r in records if r["module"].replace("-", "_") == alt), None)


def plain(down):
    """The reader's down answers, without whence: {"answers", "EINVAL", ...}."""
    return {d.split(" (")[0] for d in (down or "").split("; ") if d}


def measured():
    """[(series, driver or iface label, kind, down, lower driver)] of every
    case file the system tests run, read through compat.py and rigdata.py:
    what the cases expect, which the system tests hold the kernels to."""
    import compat

    def case_file(name, series, addr):
        kind, cs = rigdata.cases(name, series, addr)
        return compat.Cases(name, series, {(c.phase, c.name): (c.operands, c.expected, True) for c in cs})

    out = []
    for path in rigdata.guest_paths():
        for s in rigdata.first_series(path).runs_on():
            g = compat.Guest(path, s)
            for n in g.nics:
                if n["cases"] != "-":
                    c = case_file(n["cases"], s, n["addr"])
                    out.append((s, n["driver"].split("@")[0], c.kind, compat.col_down(c), None, n["cases"]))
            for f in g.ifaces:
                c = case_file(f["cases"], s, f["addr"])
                # What it stacks on, as compat.py's label says: a NIC's
                # driver, or another iface's type.
                on = g.stacks_on(f)
                lower = on and (on[1] if on[0] == "nic" else "type " + on[1])
                out.append((s, "type " + g.iface_type(f), c.kind, compat.col_down(c), lower, f["cases"]))
    return out


def resolve(types, driver):
    """The module of a measured driver, or of an interface type (an
    iface's type= may name a NIC's driver: e1000 in another namespace)."""
    if driver.startswith("type "):
        return types.get(driver[5:], driver[5:])
    return driver


def cmd_check(args):
    read = {s: recs for s, _, recs in map(load, args)}
    types, excepts = measured_data()
    bad, seen, used = 0, set(), set()

    def excused(series, name, what):
        """Whether an exception, for that series or every one ("*"),
        explains the difference; it is then one that was needed."""
        for key in ((series, name, what), ("*", name, what)):
            if key in excepts:
                used.add(key)
                return True
        return False

    for s, driver, kind, down, lower, cases in measured():
        if s not in read or (s, driver, cases) in seen:
            continue
        seen.add((s, driver, cases))
        recs = read[s]
        module = resolve(types, driver)
        rec = find(recs, module)
        who = f"{driver} ({cases}, {s})"
        name = driver.replace("type ", "")
        if rec is None:
            if not excused(s, name, "kind"):
                print(f"{who}: measured, but the reader has no driver {module}")
                bad += 1
            continue
        kinds = set((rec["kind"] or "").split(" or "))
        ok = kind in kinds or (kind == "fixed-link" and rec.get("fixed_link"))
        if not ok and not excused(s, name, "kind"):
            print(f"{who}: measured {kind}, read {rec['kind']} ({rec['module']})")
            bad += 1
        if down == "not asked":
            continue
        have = plain(rec["down"])
        if "the lower device's answer" in have and lower:
            low = find(recs, resolve(types, lower))
            have = plain(low["down"]) if low else set()
        if down not in have and not excused(s, name, "down"):
            print(f"{who}: measured down {down}, read {rec['down']} ({rec['module']})")
            bad += 1
    for key in excepts:
        if key not in used and (key[0] in read or key[0] == "*"):
            print(f"an exception no longer needed, drop it from tests/source/measured: {' '.join(key)}")
            bad += 1
    print(f"{len(seen)} measured drivers and interfaces compared with the reading: {bad} disagreements")
    return 1 if bad else 0


def cell(x):
    return (x or "").replace("|", "\\|")


def row_cells(r):
    names = [n for n in r["drivers"] if n != r["module"]]
    if r.get("prompt"):
        names.append(r["prompt"])
    kind = r["kind"] or f"cannot tell: {r['unclassified']}"
    down = r["down"] or "cannot tell"
    why = [w for t in r["tables"] for w in t["why"]]
    if r.get("through"):
        why = [f"through {r['through']}'s tables"] + why
    reg = r["reg32"] or (f"cannot tell: {r['reg32_why']}" if r["reg32_why"] else "")
    if r["reg32"] and r["reg32_why"]:
        reg += f" ({r['reg32_why']})"
    notes = list(r["conditions"]) + ["**hazard**: " + h for h in r["hazards"]]
    return (", ".join(names), kind, down, r["writes"] or "", reg, "; ".join(notes),
            "; ".join(dict.fromkeys(why)) + f" [{r['dir']}: {', '.join(r.get('files') or [])}]")


def cmd_doc(argv):
    mode, target = None, None
    if argv and argv[0] in ("--check", "--update"):
        mode, target, argv = argv[0], argv[1], argv[2:]
    loaded = [load(a) for a in argv]
    types, _ = measured_data()
    meas = {resolve(types, d) for _, d, _, _, _, _ in measured()}
    rows, buses = {}, {}
    for series, version, recs in loaded:
        for r in recs:
            if r.get("bus"):
                reg = r["reg32"] or "cannot tell"
                key = (r["module"], r["dir"], (", ".join(r["drivers"] + ([r["prompt"]] if r.get("prompt") else [])),
                                               reg, r["reg32_why"] or "", f"[{r['dir']}: {', '.join(r['files'])}]"))
                buses.setdefault(key, []).append(f"{series} ({version})")
                continue
            key = (r["module"], r["dir"], row_cells(r))
            rows.setdefault(key, []).append(f"{series} ({version})")
    lines = [
        "# Drivers read from the source",
        "",
        "How every Ethernet driver of Debian's kernel source answers MII requests,",
        "**read from the source, not measured**: the kernel's C read by",
        "`tests/source/` (the guide's [The source reader](DEVELOPING.md#the-source-reader)),",
        "for the series below. What the system tests measured under qemu is in",
        "[compatibility.md](compatibility.md), and a measured row always wins over",
        "a row here; drivers that have one say `measured` and link there. Search this page for",
        "your driver's module name (`lsmod`, or `ethtool -i IFACE`'s driver line),",
        "its bound driver name or its Kconfig prompt.",
        "",
        "- **Kind**: as in compatibility.md (`own-handler`, `mii-library`, `phylib`,",
        "  `phylink`, `dsa-port`, `passed-to-lower`, `no-phy`, `none`, `refused`);",
        "  `or` where its tables differ (a chip variant, a VF).",
        "- **Down**: what the address query answers while the interface is down:",
        "  `(read)` from a test in the code (`netif_running`,",
        "  `phy_do_ioctl_running`), `(inferred)` from where the PHY is attached",
        "  (in `ndo_open`, or at probe).",
        "- **Writes**: whether `SIOCSMIIREG` reaches the bus.",
        "- **Register 32+**: what the MDIO bus's read does with a register number",
        "  of 32 or more: `masked` (to 5 bits, or its field), `passed whole` (the",
        "  chip decides), `reaches the PHY address field` (register 0x20 of one",
        "  PHY is register 0 of the next), `refused`; with the function read.",
        "- **Conditions**: when it answers otherwise; hazards in bold (also in",
        "  [drivers.md](drivers.md#hazards-read-from-the-source)).",
        "- **Read from**: the functions the answer was read from, and the",
        "  driver's directory.",
        "",
        "Read from: " + ", ".join(f"Debian's linux-source-{s} {v}" for s, v, _ in loaded) + ".",
        "Regenerate with the reader (the guide says how); the test `source_reader_doc`",
        "fails when this page differs from what it prints.",
        "",
        "| Driver | Series | Measured | Also named | Kind | Down | Writes | Register 32+ | Conditions | Read from |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for (module, d, cells), series in sorted(rows.items()):
        names = [module] + [n for n in cells[0].split(", ") if n]
        m = "[measured](compatibility.md)" if any(n in meas for n in names) else ""
        lines.append("| " + " | ".join(cell(x) for x in (module, ", ".join(series), m) + cells) + " |")
    lines += ["", "## MDIO bus drivers", "",
              "Where a MAC's PHY is on the bus of another driver (the table above says",
              "`no MDIO bus of its own`), what a register of 32 or more does is that",
              "bus driver's, read from its read function; which bus a board wires is",
              "in its device tree (`mdio` nodes, `phy-handle`).", "",
              "| Bus driver | Series | Also named | Register 32+ | Read in | Read from |",
              "|---|---|---|---|---|---|"]
    for (module, d, cells), series in sorted(buses.items()):
        lines.append("| " + " | ".join(cell(x) for x in (module, ", ".join(series)) + cells) + " |")
    text = "\n".join(lines) + "\n"
    if mode is None:
        sys.stdout.write(text)
        return 0
    if mode == "--update":
        Path(target).write_text(text)
        return 0
    have = Path(target).read_text()
    if have == text:
        print(f"{target} is what the reader prints")
        return 0
    print(f"{target} is not what the reader prints (regenerate it: the guide's The source reader):")
    sys.stdout.writelines(difflib.unified_diff(have.splitlines(True), text.splitlines(True), target, "reader.py"))
    return 1


def hazard_kinds(r):
    out = []
    for h in r["hazards"]:
        out.append("fault" if "NULL pointer" in h else "0x20" if "register 0x20" in h else
                   "no-write" if "without writing" in h else "no-read" if "without reading" in h else "other")
    return ",".join(out) or "-"


def cmd_summary(path):
    """One line a driver: module|names|kind|down|writes|register 32+|conditions|hazards."""
    _, _, recs = load("-=" + path)
    for r in recs:
        if r.get("bus"):
            print("|".join([r["module"], "bus", r["reg32"] or "-", hazard_kinds(r)]))
            continue
        print("|".join([r["module"], ",".join(r["drivers"] + ([r["prompt"]] if r.get("prompt") else [])),
                        r["kind"] or "-", r["down"] or "-", r["writes"] or "-", r["reg32"] or "-",
                        str(len(r["conditions"])), hazard_kinds(r)]))
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "summary":
        return cmd_summary(argv[1])
    if len(argv) in (3, 4) and argv[0] == "read":
        return cmd_read(*argv[1:])
    if argv and argv[0] == "check":
        return cmd_check(argv[1:])
    if argv and argv[0] == "doc":
        return cmd_doc(argv[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
