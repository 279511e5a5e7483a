#!/usr/bin/env python3
"""lists_test.py: when the guest runner's private apt lists are read again
(rig.py's Apt.update), with apt-get a stand-in that counts its calls: once
a day, at once when the series lists more architectures than the lists were
read for, and not again within the hour after a failure for the same
architectures."""
import os
import sys
import tempfile
import time
from pathlib import Path

# No bytecode cache beside the sources, which a release tarball made from
# the tree would take in.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import rig  # noqa: E402

with tempfile.TemporaryDirectory() as tmp:
    work = Path(tmp)
    (work / "bin").mkdir()
    stub = work / "bin" / "apt-get"
    stub.write_text(f'#!/bin/sh\necho call >>"{work}/calls"\nexit "$(cat "{work}/status")"\n')
    stub.chmod(0o755)
    os.environ["PATH"] = f"{work}/bin:{os.environ['PATH']}"
    os.environ["PHYX_SYSTEM_LOOKUP_AGE"] = "86400"
    # The sources written without the machine's: no skip for a machine
    # that names no Debian archive.
    rig.debian_archive = lambda: ("http://archive.invalid/debian", "http://archive.invalid/debian-security")
    failed = []

    def calls():
        f = work / "calls"
        return len(f.read_text().splitlines()) if f.is_file() else 0
    steps = [
        ("amd64", 0, 1, "no lists yet"),
        ("amd64", 0, 1, "lists read today"),
        ("amd64 i386", 0, 2, "an architecture added"),
        ("amd64 i386", 0, 2, "the same architectures again"),
        ("amd64 i386 armel", 1, 3, "another added, apt failing"),
        ("amd64 i386 armel", 1, 4, "the same, the lists not read for them yet"),
        ("amd64 i386 armel", 0, 5, "the same, apt answering"),
        ("a day later", None, None, None),
        ("amd64 i386 armel", 1, 6, "a day later, apt failing"),
        ("amd64 i386 armel", 1, 6, "within the hour of that failure"),
    ]
    for archs, status, want, what in steps:
        if status is None:
            old = time.time() - 2 * 86400
            os.utime(work / "cache/apt/S/updated", (old, old))
            continue
        (work / "status").write_text(f"{status}\n")
        apt = rig.Apt(work / "cache", "S", ["bookworm"], archs.split())
        apt.update()
        if calls() != want:
            failed.append(f"{what}: {calls()} calls of apt-get, not {want}")
        if "bookworm main" not in (work / "cache/apt/S/sources.list").read_text():
            failed.append(f"{what}: the lists' sources.list names no suite")
    for f in failed:
        print("FAIL", f)
    if not failed:
        print("the lists are read again when they should be, and only then")
    sys.exit(1 if failed else 0)
