"""The reader's structural engine: Debian's coccinelle (spatch) runs the
semantic patches of cocci/ over the trees the path engine reads, and each
prints its facts, one a line: "ioctl FILE TABLE HANDLER" (a
net_device_ops table's ndo_eth_ioctl), "running FILE HANDLER ERRNO" (a
handler whose every path first answers -ERRNO when the interface is not
running), "mdio-read FILE FUNCTION" (what a struct mii_bus's read names).
spatch matches by the C grammar and the types it infers, so a macro in an
initialiser or a line break does not hide a fact from it.
"""
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import index as ix

HERE = os.path.dirname(os.path.abspath(__file__))
PATCHES = ("ops", "running", "mdio")


def available():
    return shutil.which("spatch") is not None


def run(root, jobs):
    """The facts of every semantic patch over every tree under ROOT."""
    trees = [t for t in ix.TREES if os.path.isdir(os.path.join(root, t))]
    work = [(p, t) for p in PATCHES for t in trees]

    def one(item):
        patch, tree = item
        out = subprocess.run(["spatch", "--very-quiet", "--no-show-diff", "-j", str(jobs),
                              "--macro-file", os.path.join(HERE, "cocci", "macros.h"),
                              "--sp-file", os.path.join(HERE, "cocci", patch + ".cocci"),
                              "--dir", os.path.join(root, tree)],
                             capture_output=True, text=True, check=False)
        if out.returncode != 0:
            raise RuntimeError(f"spatch {patch}.cocci over {tree} failed: {out.stderr[-2000:]}")
        return out.stdout.splitlines()

    facts = set()
    # The big trees in parallel with the small ones; spatch's own -j within each.
    with ThreadPoolExecutor(max_workers=2) as pool:
        for lines in pool.map(one, work):
            for line in lines:
                w = line.split()
                if len(w) >= 3:
                    w[1] = os.path.relpath(w[1], root)
                    facts.add(" ".join(w))
    return facts
