#!/usr/bin/env python3
"""rig.py VERB ...: the system tests' host program, in one process.

  run GUEST SERIES LABEL=PHYX[:STRERROR]...
      Runs the guest file GUEST on kernel series SERIES through its stages,
      each a function below: resolve (the guest as the series reads it,
      rigdata.py), fetch (Debian's kernel, busybox and qemu, into the
      cache), build (a kernel or busybox from Debian's source, where the
      guest names one), plan (every run of phyx the guest makes), assemble
      (the initramfs, the device tree, qemu's command line), boot (qemu,
      its console read as it comes), collect (what the guest said), judge
      (each case's verdict) and report (KTAP on standard output, the
      results file, and what a failed run needs to run again by hand).
      Exit 0: every case passed; 1: a case or the run failed; 77: a tool,
      build or package is missing (under CI=true, 1: CI installs them all).
  tests
      Each system test: "GUEST SERIES ARCH ABI32 TIMEOUT FIXTURE...", the
      fixtures being the fetches and builds it needs (see "prepare").
  prepare FIXTURE GUEST SERIES
      One fetch or build a guest needs, done ahead of its boot: qemu,
      kernel:..., busybox:..., kbuild:..., bbbuild:...
  fetch SERIES PACKAGE [VERSION [DIR]]
      One Debian package of a series' suites, into the cache (or DIR);
      prints the .deb's path.
  version SERIES PACKAGE
      The version of the package the series' suites have today.
  plan GUEST SERIES LABEL...
      The runs the guest makes under those build labels, a line each:
      INDEX|PHASE|NS|KEY|LABEL|TARGET|OPERANDS|EXPECTED.

The stages, the cache and the formats of the plan and of the guest's
messages are described in doc/DEVELOPING.md ("The runner's stages").
Environment: PHYX_SYSTEM_CACHE (the cache, by default
~/.cache/phyx-system), PHYX_SYSTEM_RESULTS (where the results files go),
PHYX_SYSTEM_LOG (a file to keep the console in), PHYX_SYSTEM_LOOKUP_AGE
(seconds a look-up is trusted, a day by default), PHYX_BUILD_JOBS (make's
jobs), PHYX_SYSTEM_TIMEOUT (the guest's time limit, in place of its
file's) and PHYX_SYSTEM_HANG_AT (a run's index: the guest hangs there, to
test what a hanging guest reports).
"""
import contextlib
import datetime
import fcntl
import gzip
import hashlib
import json
import lzma
import os
import re
import select
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# No bytecode cache beside the sources, which a release tarball made from
# the tree would take in.
sys.dont_write_bytecode = True
sys.path.insert(0, str(HERE))
import kimage  # noqa: E402
import rigdata  # noqa: E402


class Skip(Exception):
    """Something the run needs is missing: the test says skipped."""


class Fail(Exception):
    """The run cannot go on."""


# A guest file's boot limit where it gives no "timeout".
DEFAULT_TIMEOUT = 300


def say(msg):
    print(f"# {msg}", flush=True)


def need(*tools):
    for t in tools:
        if not shutil.which(t):
            raise Skip(f"{t} is not installed")


def out_of(cmd, timeout=None, **kw):
    """The command's standard output, or None when it fails."""
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=kw.pop("stderr", subprocess.PIPE), text=True,
                           timeout=timeout, **kw)
    except (subprocess.TimeoutExpired, OSError):
        return None
    return p.stdout if p.returncode == 0 else None


# ---- the cache ----

def cache_root():
    c = os.environ.get("PHYX_SYSTEM_CACHE")
    if not c:
        c = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "phyx-system")
    return Path(c)


def max_age():
    return int(os.environ.get("PHYX_SYSTEM_LOOKUP_AGE", "86400"))


@contextlib.contextmanager
def locked(path, shared=False):
    """The lock file PATH held (shared or alone) for the block."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
        yield


def fresh(path, age=None):
    age = max_age() if age is None else age
    try:
        st = path.stat()
    except OSError:
        return False
    return st.st_size > 0 and time.time() - st.st_mtime < age


def debian_archive():
    """(archive, security archive) from the machine's apt sources, read by
    cmake/debian-sources.sh, the one reader of them (fetch-musl.sh's too)."""
    got = out_of(["sh", "-c", '. "$0"; debian_archive && echo "$debian_url $debian_security_url"',
                  str(HERE.parent.parent / "cmake" / "debian-sources.sh")])
    return tuple(got.split()) if got and len(got.split()) == 2 else None


_host_arch = None


def host_arch():
    global _host_arch
    if _host_arch is None:
        _host_arch = (out_of(["dpkg", "--print-architecture"]) or "amd64").strip()
    return _host_arch


class Apt:
    """Private apt lists under the cache's apt/NAME, of TYPE (deb, deb-src)
    for SUITES, this machine's architecture and ARCHS: the system's sources
    are neither used nor changed."""

    def __init__(self, cache, name, suites, archs, type_="deb", default_release=None, keep=None):
        self.cache, self.name, self.dir, self.keep = cache, name, cache / "apt" / name, keep
        self.suites, self.archs, self.type = list(suites), sorted(archs), type_
        for d in ("lists/partial", "archives/partial"):
            (self.dir / d).mkdir(parents=True, exist_ok=True)
        (self.dir / "status").touch()
        a = self.dir
        self.opts = ["-o", f"Dir::Etc::SourceList={a}/sources.list", "-o", "Dir::Etc::SourceParts=/dev/null",
                     "-o", f"Dir::State={a}", "-o", f"Dir::State::Lists={a}/lists",
                     "-o", f"Dir::State::status={a}/status", "-o", f"Dir::Cache={a}",
                     "-o", f"Dir::Cache::Archives={a}/archives", "-o", "Dir::Cache::pkgcache=",
                     "-o", "Dir::Cache::srcpkgcache=", "-o", f"APT::Architecture={host_arch()}",
                     "-o", "APT::Architectures=" + ",".join([host_arch()] + self.archs),
                     "-o", "Acquire::Retries=2", "-o", "Acquire::http::Timeout=30",
                     "-o", "APT::Sandbox::User=root", "-o", "Acquire::Languages=none",
                     # The lists stay compressed as xz, the archive's own
                     # form: apt's default keeps them as lz4, three times
                     # the size.
                     "-o", "Acquire::GzipIndexes=true",
                     "-o", "Acquire::IndexTargets::deb::Packages::KeepCompressedAs=xz",
                     "-o", "Acquire::IndexTargets::deb-src::Sources::KeepCompressedAs=xz",
                     # A list cut to the rig's records (reduce) takes no diff.
                     "-o", "Acquire::PDiffs=false"]
        if default_release:
            self.opts += ["-o", f"APT::Default-Release={default_release}"]

    def write_sources(self):
        """The sources.list, from the machine's archive; the one written
        last stands when the machine's sources no longer name one, so that
        a guest that has run once still runs."""
        got = debian_archive()
        if not got:
            if not (self.dir / "sources.list").is_file():
                raise Skip("no Debian archive in the machine's apt sources; name one with PHYX_DEBIAN_ARCHIVE=URL")
            return
        url, sec = got
        text = "".join(f"{self.type} [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                       f"{sec if s.endswith('-security') else url} {s} main\n" for s in self.suites)
        tmp = self.dir / f"sources.list.{os.getpid()}"
        tmp.write_text(text)
        tmp.replace(self.dir / "sources.list")

    def update(self):
        """The lists brought up to date, at most once a day; a failure
        leaves the old lists (if any) in use."""
        a = self.dir
        with locked(a / ".lock"):
            archs = " ".join(self.archs)
            # Lists read for fewer architectures than the series now lists
            # are read again at once: an architecture added must not wait a day.
            same = (a / "architectures").is_file() and (a / "architectures").read_text().strip() == archs
            if fresh(a / "updated") and same:
                return
            # An archive that did not answer is asked again an hour later at
            # the soonest, not by every guest of the run in turn.
            if fresh(a / "failed", 3600) and max_age() > 0 and same:
                return
            self.write_sources()
            try:
                with open(a / "update.log", "w") as log:
                    ok = subprocess.run(["apt-get", *self.opts, "-qq", "update"], stdout=log,
                                        stderr=subprocess.STDOUT, timeout=120).returncode == 0
            except (subprocess.TimeoutExpired, OSError):
                ok = False
            stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ") + "\n"
            if ok:
                if self.keep:
                    self.reduce()
                (a / "updated").write_text(stamp)
                (a / "architectures").write_text(archs + "\n")
                (a / "failed").unlink(missing_ok=True)
            else:
                (a / "failed").write_text(stamp)
                print(f"apt-get update of the {self.name} lists failed (see {a}/update.log)", file=sys.stderr)

    def reduce(self):
        """Each list of packages (or sources) cut to the records of the
        packages the rig reads, KEEP a pattern of their names: a series'
        lists are some 50 MB even as xz, and apt-cache reads them all at
        every look-up. The records kept are whole, so apt still checks each
        download against them; apt reads the lists again in full at its
        next update, as their hashes no longer match the Release file's."""
        for f in sorted((self.dir / "lists").glob("*_Packages*")) + sorted((self.dir / "lists").glob("*_Sources*")):
            if not f.name.endswith(".xz"):
                continue
            text = lzma.decompress(f.read_bytes()).decode("utf-8", "replace")
            kept = [r for r in text.split("\n\n")
                    if re.match(rf"Package: ({self.keep})\n", r.lstrip("\n"))]
            tmp = f.with_name(f.name + ".new")
            tmp.write_bytes(lzma.compress(("\n\n".join(r.strip("\n") for r in kept) + "\n").encode()))
            tmp.replace(f)

    def lookup(self, name, answer):
        """What ANSWER() gives (None: no answer), remembered for a day under
        NAME. When apt cannot answer, the last answer stands, and the run
        says from when it is."""
        f = self.cache / "lookups" / self.name / name
        if fresh(f):
            return f.read_text().strip()
        f.parent.mkdir(parents=True, exist_ok=True)
        self.update()
        got = answer()
        if got:
            tmp = f.with_name(f.name + ".new")
            tmp.write_text(got + "\n")
            tmp.replace(f)
            return got
        if not f.is_file() or not f.stat().st_size:
            return None
        when = datetime.datetime.fromtimestamp(f.stat().st_mtime, datetime.timezone.utc)
        print(f"apt gave no answer for {name} on {self.name}: using its answer of "
              f"{when:%Y-%m-%dT%H:%M:%SZ}", file=sys.stderr)
        return f.read_text().strip()

    def known(self, name, answer, what):
        """lookup(NAME, ANSWER), skipping the test where neither apt nor the
        cache has an answer: "apt knows no WHAT"."""
        got = self.lookup(name, answer)
        if not got:
            raise Skip(f"apt knows no {what}, and the cache has none")
        return got

    def show(self, pkg):
        return out_of(["apt-cache", *self.opts, "show", "--no-all-versions", pkg], timeout=60)

    def candidate(self, pkg):
        """The version apt would take, or None."""
        m = re.search(r"^Version: (\S+)", self.show(pkg) or "", re.M)
        return m and m.group(1)

    def download(self, pkg, version, dest):
        """PKG's .deb in DEST; its path, or None."""
        dest.mkdir(parents=True, exist_ok=True)
        try:
            rc = subprocess.run(["apt-get", *self.opts, "download", "-q", f"{pkg}={version}"], cwd=dest,
                                capture_output=True, timeout=900).returncode
        except subprocess.TimeoutExpired:
            return None
        debs = sorted(dest.glob(pkg.split(":")[0] + "_*.deb"))
        return debs[0] if rc == 0 and debs and debs[0].stat().st_size else None


# The packages the rig reads from a series' lists: the kernels (7.x's in
# three parts), the kernel source packages (kernel-source, and the kernel
# source reader's), and busybox, built and from source.
SERIES_PACKAGES = r"linux-image-[^\n]*|linux-binary-[^\n]*|linux-modules-[^\n]*|linux-base-[^\n]*|" \
                  r"linux-source[^\n]*|linux|busybox-static|busybox"


def series_apt(cache, series, type_="deb"):
    """The series' lists, and the kernel version its cases hold for."""
    for s, suites, archs, version in rigdata.series_lines():
        if s == series:
            return Apt(cache, series + ("-src" if type_ == "deb-src" else ""), suites, archs, type_,
                       keep=SERIES_PACKAGES), version
    raise Fail(f"no series {series} in series")


def package_version(series, package):
    """The version of PACKAGE that SERIES' suites have today, looked up as
    every look-up is: at most once a day, the last answer standing when apt
    cannot answer."""
    apt, _ = series_apt(cache_root(), series)
    return apt.known(package, lambda: apt.candidate(package), f"{package} on {series}")


def fetch_package(series, package, version=None, dest=None):
    """One Debian package of SERIES' suites (PACKAGE or PACKAGE:ARCH, one
    that SERIES_PACKAGES keeps in the lists) into the cache's
    packages/SERIES (or DEST): the path of the .deb. Its version is apt's
    candidate where none is given, looked up as every look-up is."""
    cache = cache_root()
    apt, _ = series_apt(cache, series)
    version = version or package_version(series, package)
    dest = Path(dest) if dest else cache / "packages" / series
    name = package.split(":")[0]
    with locked(dest / ".lock"):
        for deb in dest.glob(f"{name}_*.deb"):
            if subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], capture_output=True,
                              text=True).stdout.strip() == version:
                return deb
        apt.update()
        deb = apt.download(package, version, dest)
        if not deb:
            raise Skip(f"cannot download {package} {version} on {series}")
        return deb


def prune_unused(top, keep):
    """The kernels, busyboxes and qemus in TOP that no run has used for a
    week, KEEP aside; called under TOP's lock held alone."""
    for t in list(top.glob("linux-image-*_*")) + list(top.glob("busybox_*")) + list(top.glob("qemu_*")):
        if not t.is_dir() or t == keep:
            continue
        used = t / ".used"
        # A tree from before runs kept the time starts its week now.
        if not used.exists():
            used.touch()
        if time.time() - used.stat().st_mtime > 7 * 86400:
            shutil.rmtree(t, ignore_errors=True)


# ---- fetch: qemu ----

def fetch_qemu(cache, emulator):
    """The cache's qemu tree (Debian's build of the file "qemu", with every
    library it links and its own loader) holding EMULATOR: (tree, Debian
    version). Fetched when the cache has none, or none with EMULATOR."""
    suites, want, packages = rigdata.qemu_line()
    apt = Apt(cache, "qemu", suites, [], default_release=suites[0])
    # Backports is NotAutomatic: apt takes its qemu only with the suite preferred.
    version = apt.known("qemu-version", lambda: apt.candidate(packages[0]), f"{packages[0]} in {','.join(suites)}")
    upstream = version.split(":", 1)[-1]
    if not upstream.startswith(want + "."):
        raise Fail(f"tests/system/qemu says qemu {want}, but its suites now have {version}: run every guest, "
                   "correct the cases where the answers moved, and set its version")
    tree = cache / "qemu" / f"qemu_{upstream}"
    if (tree / ".complete").is_file() and os.access(tree / "bin" / emulator, os.X_OK):
        (tree / ".used").touch()
        return tree, version
    with locked(cache / "qemu" / ".lock"):
        if (tree / ".complete").is_file() and os.access(tree / "bin" / emulator, os.X_OK):
            return tree, version
        apt.update()
        arch = apt.dir / "archives"
        for d in arch.glob("*.deb"):
            d.unlink()
        new = tree.with_name(tree.name + ".new")
        shutil.rmtree(new, ignore_errors=True)
        with open(apt.dir / "install.log", "w") as log:
            rc = subprocess.run(["apt-get", *apt.opts, "-qq", "-y", "-d", "--no-install-recommends", "install",
                                 *[f"{p}={version}" for p in packages]], stdout=log, stderr=subprocess.STDOUT,
                                timeout=900).returncode
        if rc:
            raise Skip(f"cannot download qemu {version} (see {apt.dir}/install.log)")
        (new / "unpack").mkdir(parents=True)
        for d in sorted(arch.glob("*.deb")):
            subprocess.run(["dpkg-deb", "-x", str(d), str(new / "unpack")], check=True)
        prune_qemu(new, rigdata.emulators())
        for d in arch.glob("*.deb"):
            d.unlink()
        # The scripts run it, or the tree is no good.
        first = sorted((new / "bin").glob("qemu-system-*"))[0]
        got = subprocess.run([str(first), "--version"], capture_output=True, text=True)
        (new / "version").write_text(got.stdout + got.stderr)
        if got.returncode:
            raise Fail(f"the unpacked qemu does not run: {got.stdout}{got.stderr}")
        if f"version {upstream.split('+')[0]}" not in got.stdout:
            raise Fail(f"the unpacked qemu says {got.stdout.splitlines()[0]}, not {upstream}")
        (new / ".used").touch()
        (new / ".complete").touch()
        shutil.rmtree(tree, ignore_errors=True)
        new.rename(tree)
        prune_unused(cache / "qemu", tree)
    return tree, version


def prune_qemu(tree, emulators):
    """From TREE/unpack, those emulators, the libraries and the firmware,
    into TREE/root; and TREE/bin, a script for each emulator. The
    qemu-bundle link beside the loader keeps qemu from the host's firmware,
    module and configuration folders, and no module is kept
    (doc/DEVELOPING.md, "The emulator", says why)."""
    u, r = tree / "unpack", tree / "root"
    ma = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                        text=True).stdout.strip()
    (r / "usr/bin").mkdir(parents=True)
    (tree / "bin").mkdir()
    for e in emulators:
        if not (u / "usr/bin" / e).is_file():
            raise Fail(f"no {e} in the packages of tests/system/qemu")
        shutil.move(str(u / "usr/bin" / e), str(r / "usr/bin" / e))
    shutil.rmtree(u / "usr/lib" / ma / "qemu", ignore_errors=True)
    # Libraries: Debian 12's packages keep them in /lib and /usr/lib.
    for d in (f"lib/{ma}", f"usr/lib/{ma}"):
        (r / d).mkdir(parents=True, exist_ok=True)
        if (u / d).is_dir():
            shutil.copytree(u / d, r / d, symlinks=True, dirs_exist_ok=True)
    for d in ("usr/share/qemu", "usr/share/seabios", "usr/lib/ipxe", "usr/lib/riscv64-linux-gnu"):
        if (u / d).is_dir():
            (r / d).parent.mkdir(parents=True, exist_ok=True)
            shutil.move(str(u / d), str(r / d))
    shutil.rmtree(u)
    interp = elf_interp(r / "usr/bin" / emulators[0])
    loader = f"lib/{ma}/{os.path.basename(interp or '')}"
    if not interp or not (r / loader).exists():
        raise Fail(f"no loader {loader} in the unpacked qemu")
    os.symlink("../..", r / "lib" / ma / "qemu-bundle")
    for e in emulators:
        # Paths from the script's own place: the cache may move.
        script = tree / "bin" / e
        script.write_text(f'#!/bin/sh\n# {e} of the cache\'s qemu, on its own loader and libraries.\n'
                          f'r=$(cd "$(dirname "$0")/../root" && pwd)\n'
                          f'exec "$r/{loader}" --inhibit-cache --library-path "$r/lib/{ma}:$r/usr/lib/{ma}" '
                          f'"$r/usr/bin/{e}" "$@"\n')
        script.chmod(0o755)


# ---- fetch: Debian's kernel and busybox ----

def kernel_of(apt, meta, flavour, suffix):
    """"PKG VERSION [PART...]": the kernel package the metapackage META:ARCH
    depends on today, its version, and the packages that hold its files
    where they are others. From 7.x, Debian's linux-image-KVER-FLAVOUR is
    empty and depends on the image's, the modules' and the base files'
    packages, and SUFFIX -unsigned names linux-binary-unsigned-KVER-FLAVOUR,
    where it was a suffix of the image package's name (doc/DEVELOPING.md,
    "The cache, and running offline")."""
    arch = meta.split(":")[1]
    m = re.search(rf"^Depends:.*linux-image-([0-9][^ ,]*)-{re.escape(flavour)}\b", apt.show(meta) or "", re.M)
    if not m:
        return None
    abi = m.group(1)
    pkg = f"linux-image-{abi}-{flavour}"
    record = apt.show(f"{pkg}:{arch}") or ""
    if re.search(rf"^Depends:.* linux-binary-{re.escape(abi)}-{re.escape(flavour)} ", record, re.M):
        binary = f"linux-binary{'-' + suffix.lstrip('-') if suffix else ''}-{abi}-{flavour}"
        version = apt.candidate(f"{binary}:{arch}")
        parts = [f"linux-modules-{abi}-{flavour}", f"linux-base-{abi}-{flavour}"]
        # All three from one build of the kernel.
        if not version or any(apt.candidate(f"{p}:{arch}") != version for p in parts):
            return None
        return " ".join([pkg, version, binary] + parts)
    pkg += suffix
    version = apt.candidate(f"{pkg}:{arch}")
    return version and f"{pkg} {version}"


def decompressed(src, dst):
    if src.name.endswith(".xz"):
        dst.write_bytes(lzma.decompress(src.read_bytes()))
    elif src.name.endswith(".gz"):
        dst.write_bytes(gzip.decompress(src.read_bytes()))
    elif src.name.endswith(".zst"):
        with open(dst, "wb") as f:
            subprocess.run(["zstd", "-qdc", str(src)], stdout=f, check=True)
    else:
        shutil.copyfile(src, dst)


def uncompressed_kernel(path):
    """An image with no compression of its own: an ELF vmlinux, or an
    arm64 or riscv64 Image (their magics at 0x38 and 0x30,
    Documentation/arch/*/booting.rst), which Debian ships as they are."""
    with open(path, "rb") as f:
        head = f.read(64)
    return head[:4] == b"\x7fELF" or head[0x38:0x3c] == b"ARM\x64" or head[0x30:0x38] == b"RISCV\0\0\0"


def keep_image(src, dst):
    """A kernel image into the cache: gzipped (DST.gz) where it is not
    compressed already, a third of the size; the run unpacks it (image_out)."""
    if uncompressed_kernel(src):
        tmp = dst.with_name(dst.name + ".gz.new")
        with open(src, "rb") as f, gzip.open(tmp, "wb", 6) as out:
            shutil.copyfileobj(f, out, 1 << 20)
        tmp.replace(dst.with_name(dst.name + ".gz"))
    else:
        shutil.copyfile(src, dst)


def image_out(src, dst_dir):
    """The cache's image SRC as qemu takes it, in DST_DIR: unpacked where
    the cache keeps it gzipped, else linked."""
    if src.name.endswith(".gz"):
        dst = dst_dir / src.name.removesuffix(".gz")
        with gzip.open(src, "rb") as f, open(dst, "wb") as out:
            shutil.copyfileobj(f, out, 1 << 20)
    else:
        dst = dst_dir / src.name
        link_or_copy(src, dst)
    return dst


def modname(path):
    return re.sub(r"\.ko(\.(xz|zst|gz))?$", "", os.path.basename(path))


def read_deps(moddir):
    """{module name: (its path in modules.dep, [the paths it needs])}, the
    first line of a name standing."""
    deps = {}
    for line in (moddir / "modules.dep").read_text().splitlines():
        f, _, need_ = line.partition(":")
        if f.endswith((".ko", ".ko.xz", ".ko.zst", ".ko.gz")):
            deps.setdefault(modname(f), (f, need_.split()))
    return deps


def prune_kernel(kver, want, tree, debs):
    """From the unpacked packages (one, or from 7.x the image's, the
    modules' and the base files'), only the kernel image, modules.dep and
    modules.builtin, the wanted modules with all they need (decompressed:
    busybox's insmod reads plain files), and the wanted device trees."""
    tmp, new = tree.with_name(tree.name + ".unpack"), tree.with_name(tree.name + ".new")
    tree.parent.mkdir(parents=True, exist_ok=True)
    for d in (tmp, new):
        shutil.rmtree(d, ignore_errors=True)
    for d in ("boot", "modules", "dtbs"):
        (new / d).mkdir(parents=True)
    tmp.mkdir()
    for deb in debs:
        subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp)], check=True)
    # The image is /boot/vmlinuz-KVER up to 6.12, usr/lib/modules/KVER/vmlinuz
    # (vmlinuz.unsigned unsigned) from 7.x; the tree keeps it as boot/vmlinuz-KVER.
    image = next((p for n in (f"vmlinuz-{kver}", f"vmlinux-{kver}") for p in [tmp / "boot" / n] if p.is_file()),
                 None) or next((p for n in ("vmlinuz", "vmlinux", "vmlinuz.unsigned", "vmlinux.unsigned")
                                for p in [tmp / "usr/lib/modules" / kver / n] if p.is_file()), None)
    if not image:
        raise Fail(f"no kernel image in {' '.join(map(str, debs))}")
    entry = image.name.removesuffix(".unsigned").removesuffix(f"-{kver}")
    keep_image(image, new / "boot" / f"{entry}-{kver}")
    # Debian 13 has merged /usr: its modules are under usr/lib/modules.
    base = next((b for b in (tmp, tmp / "usr") if (b / "lib/modules" / kver).is_dir()), None)
    if not base:
        raise Fail(f"no modules for {kver} in {' '.join(map(str, debs))}")
    moddir = base / "lib/modules" / kver
    # The package ships no modules.dep: it is made at install time.
    subprocess.run(["depmod", "-b", str(base), kver], check=True)
    for f in ("modules.dep", "modules.builtin"):
        shutil.copyfile(moddir / f, new / "modules" / f)
    deps, seen = read_deps(moddir), set()

    def keep(name):
        if name not in deps or deps[name][0] in seen:
            return
        rel, needs = deps[name]
        seen.add(rel)
        dst = new / "modules" / re.sub(r"\.(xz|zst|gz)$", "", rel)
        dst.parent.mkdir(parents=True, exist_ok=True)
        decompressed(moddir / rel, dst)
        for d in needs:
            keep(modname(d))
    for line in want:
        kind, entry = line.split(None, 1)
        if kind == "module":
            keep(entry)
        elif kind == "dtb":
            found = sorted(tmp.rglob(entry))
            if found:
                shutil.copyfile(found[0], new / "dtbs" / entry)
    (new / ".wanted").write_text("".join(f"{w}\n" for w in want))
    shutil.rmtree(tmp)
    shutil.rmtree(tree, ignore_errors=True)
    new.rename(tree)


class Kernel:
    """A guest's kernel, copied out of the cache into the run's own
    directory: the image, its package and version, and where its modules
    and device trees are (None for one built from source)."""

    def __init__(self, image, package, version, parts=(), moddir=None, dtbs=None):
        self.image, self.package, self.version, self.parts = image, package, version, list(parts)
        self.moddir, self.dtbs = moddir, dtbs


def fetch_kernel(cache, g, work):
    """Debian's kernel of the guest's metapackage: the pruned tree in the
    cache, fetched first when it is missing or lacks what a guest now
    wants; what this guest takes from it is linked (or copied) into WORK
    under the tree's shared lock. The tree keeps what every run that
    shared it wanted, so that runs of other guests add to it rather than
    prune each other's modules."""
    meta, flavour, *rest = g.get("kernel").split()
    suffix = rest[0] if rest else ""
    apt, _ = series_apt(cache, g.series)
    line = apt.known(f"{meta}-{g.debarch}", lambda: kernel_of(apt, f"{meta}:{g.debarch}", flavour, suffix),
                     f"{meta} for {g.debarch} on {g.series}")
    pkg, version, *parts = line.split()
    kver = pkg.removeprefix("linux-image-").removesuffix(suffix)
    top = cache / g.arch
    # Under kernels/: the trees of run-guest.sh, the runner before this one,
    # kept their images as they came, and a checkout of its time shares
    # the cache.
    tree = top / "kernels" / f"{pkg}_{version}"
    want = rigdata.wanted(g.arch, g.series, meta)

    def has_all():
        w = tree / ".wanted"
        return w.is_file() and set(want) <= set(w.read_text().splitlines())
    for _ in range(3):
        with locked(top / ".lock", shared=True):
            if has_all():
                # When a run last used the tree: what no run has used for a week goes.
                (tree / ".used").touch()
                if work is None:
                    return None
                dst = work / "kernel"
                for d in ("modules", "dtbs"):
                    link_tree(tree / d, dst / d)
                image = kimage_of(next((tree / "boot").iterdir()), tree, dst)
                return Kernel(image, pkg, version, parts, dst / "modules", dst / "dtbs")
        with locked(top / ".lock"):
            if has_all():
                continue
            dl = top / ".download"
            shutil.rmtree(dl, ignore_errors=True)
            apt.update()
            debs = []
            for p in parts or [pkg]:
                deb = apt.download(f"{p}:{g.debarch}", version, dl)
                if not deb:
                    raise Skip(f"cannot download {p} {version} for {g.debarch}")
                debs.append(deb)
            old = (tree / ".wanted").read_text().splitlines() if (tree / ".wanted").is_file() else []
            prune_kernel(kver, sorted(set(old) | set(want)), tree, debs)
            (tree / ".used").touch()
            shutil.rmtree(dl, ignore_errors=True)
            prune_unused(top, tree)
            prune_unused(top / "kernels", tree)
    raise Fail(f"the cached kernel {tree} keeps losing what this guest loads")


def kimage_of(image, tree, dst):
    """The kernel file qemu is to boot, in DST. An ARM zImage goes to qemu
    decompressed (kimage.py), made once and kept gzipped in the tree as
    noload.uimage.gz: its own decompressor would run emulated on every
    boot. Any other image goes as the cache keeps it."""
    cached = tree / "noload.uimage.gz"
    if cached.is_file() and cached.stat().st_mtime >= image.stat().st_mtime:
        return image_out(cached, dst)
    if image.name.endswith(".gz"):
        return image_out(image, dst)
    made = dst / "noload.uimage"
    with contextlib.redirect_stdout(open(os.devnull, "w")):
        kimage.main(str(image), str(made))
    if not made.is_file():
        return image_out(image, dst)
    # Written aside and renamed: guests sharing the tree may write it at once.
    tmp = tree / f"noload.uimage.gz.{os.getpid()}"
    with open(made, "rb") as f, gzip.open(tmp, "wb", 6) as out:
        shutil.copyfileobj(f, out, 1 << 20)
    tmp.replace(cached)
    return made


def link_or_copy(src, dst):
    if dst.exists():
        return
    try:
        os.link(src, dst)
    except OSError:
        shutil.copyfile(src, dst)


def link_tree(src, dst):
    """SRC's files in DST, hard links where they can be: a link outlives a
    prune of the cache's tree, and costs no copy."""
    for d, _, files in os.walk(src):
        rel = Path(d).relative_to(src)
        (dst / rel).mkdir(parents=True, exist_ok=True)
        for f in files:
            if not f.startswith("."):
                link_or_copy(Path(d) / f, dst / rel / f)


def fetch_busybox(cache, g):
    """The static busybox of the series' suite for the guest's Debian
    architecture, from the cache: its path."""
    apt, _ = series_apt(cache, g.series)
    version = apt.known(f"busybox-static-{g.debarch}", lambda: apt.candidate(f"busybox-static:{g.debarch}"),
                        f"busybox-static for {g.debarch} on {g.series}")
    top = cache / g.arch
    tree = top / f"busybox_{version}"
    bb = tree / "busybox"
    if not os.access(bb, os.X_OK):
        with locked(top / ".lock"):
            if not os.access(bb, os.X_OK):
                dl = top / ".download-busybox"
                shutil.rmtree(dl, ignore_errors=True)
                apt.update()
                deb = apt.download(f"busybox-static:{g.debarch}", version, dl)
                if not deb:
                    raise Skip(f"cannot download busybox-static for {g.debarch}")
                subprocess.run(["dpkg-deb", "-x", str(deb), str(dl / "root")], check=True)
                # Debian 13 has merged /usr: its busybox is in usr/bin.
                found = [p for p in (dl / "root/bin/busybox", dl / "root/usr/bin/busybox") if p.is_file()]
                if not found:
                    raise Fail(f"no busybox in {deb}")
                tree.mkdir(parents=True, exist_ok=True)
                shutil.copy2(found[0], tree / "busybox.new")
                (tree / "busybox.new").replace(bb)
                shutil.rmtree(dl, ignore_errors=True)
    (tree / ".used").touch()
    return bb


# ---- build: a kernel or busybox from Debian's source ----

def build_jobs():
    """make's job count: PHYX_BUILD_JOBS, or the CPUs this process may
    use, at most 6, as the machine is shared."""
    if os.environ.get("PHYX_BUILD_JOBS"):
        return os.environ["PHYX_BUILD_JOBS"]
    return str(min(6, len(os.sched_getaffinity(0))))


def built_once(out, lock, build):
    """OUT, built by BUILD() under LOCK when it is not there: two runs
    never build the same thing at once, and a later run builds nothing and
    downloads nothing."""
    if out.is_file():
        return out
    with locked(lock):
        if not out.is_file():
            build()
        return out


def build_kernel(cache, g):
    """A kernel image built from Debian's kernel source package
    (kernel-source PACKAGE ARCH CROSS BASE FRAGMENT), once for each source
    version, ARCH, compiler, BASE and fragment content, by kbuild.sh; the
    cache keeps one image for each series and fragment file."""
    spkg, karch, cross, base, frag = g.get("kernel-source").split()
    cross = "" if cross == "-" else cross
    need(f"{cross}gcc", f"{cross}strip", "gcc", "make", "bc", "bison", "flex", "dpkg-deb", "tar", "xz")
    version = package_version(g.series, spkg)
    fragment = HERE / "guests" / frag
    image = "bzImage" if karch in ("x86", "x86_64", "i386") else "vmlinux"
    ccver = subprocess.run([f"{cross}gcc", "-dumpfullversion"], capture_output=True, text=True).stdout.strip()
    # The key: everything the image depends on, this recipe's revision included.
    key = hashlib.sha256(f"recipe 1\n{version} {karch} {cross} {ccver} {base}\n".encode()
                         + fragment.read_bytes()).hexdigest()[:16]
    top, name = cache / "kbuild", fragment.stem
    out = top / f"{name}-{version.replace(':', '%3a')}-{key}"

    def build():
        # x86's build runs objtool over every object, built against libelf.
        if image == "bzImage" and not Path("/usr/include/gelf.h").is_file():
            raise Skip("libelf's headers are not installed (libelf-dev), which objtool needs")
        with tempfile.TemporaryDirectory(prefix="kbuild.") as tmp:
            deb = fetch_package(g.series, spkg, version, Path(tmp) / "deb")
            say(f"building {karch} kernel {version} ({base} + {frag}) with {build_jobs()} jobs")
            start = time.time()
            new = out.with_name(out.name + ".tmp")
            shutil.rmtree(new, ignore_errors=True)
            rc = subprocess.run(["bash", str(HERE / "kbuild.sh"), str(deb), karch, cross or "-", base,
                                 str(fragment), str(new), build_jobs()], stdout=sys.stderr).returncode
            if rc:
                raise Fail("the kernel build failed")
        (new / "fragment").write_text(f"{g.series} {name}\n")
        shutil.rmtree(out, ignore_errors=True)
        new.rename(out)
        # One image for each series and fragment file: those of its older
        # versions or of an older package go, and the other series' stay.
        for d in top.iterdir():
            if d != out and d.is_dir() and (d / "fragment").is_file() and \
                    (d / "fragment").read_text() == f"{g.series} {name}\n":
                shutil.rmtree(d)
        say(f"built in {time.time() - start:.0f} s: {out / image}")
    built_once(out / image, top / f".lock-{name}", build)
    return Kernel(out / image, spkg, version)


def build_busybox(cache, g):
    """A static busybox built from Debian's busybox source package with
    Debian's own configuration for busybox-static (busybox-source CROSS),
    once for each source version and compiler, by bbbuild.sh; the source
    is read through deb-src lists of its own."""
    cross = g.get("busybox-source").split()[0]
    need(f"{cross}gcc", f"{cross}strip", "make", "apt-get", "apt-cache", "dpkg-source")
    apt, _ = series_apt(cache, g.series, "deb-src")

    def newest():
        got = out_of(["apt-cache", *apt.opts, "showsrc", "busybox"], timeout=60) or ""
        versions = re.findall(r"^Version: (\S+)", got, re.M)
        if not versions:
            return None
        return subprocess.run(["sort", "-V"], input="\n".join(versions), capture_output=True,
                              text=True).stdout.split()[-1]
    version = apt.known("busybox-source", newest, f"busybox source on {g.series}")
    ccver = subprocess.run([f"{cross}gcc", "-dumpfullversion"], capture_output=True, text=True).stdout.strip()
    key = hashlib.sha256(f"recipe 2\n{version} {cross} {ccver}\n".encode()).hexdigest()[:16]
    top, tag = cache / "bbbuild", cross.rstrip("-")
    prefix = f"busybox-{version.replace(':', '%3a')}-{tag}-"
    out = top / f"{prefix}{key}"

    def build():
        with tempfile.TemporaryDirectory(prefix="bbbuild.") as tmp:
            apt.update()
            say(f"building busybox {version} for {tag} with {build_jobs()} jobs")
            start = time.time()
            if subprocess.run(["apt-get", *apt.opts, "-q", "source", "--download-only", f"busybox={version}"],
                              cwd=tmp, capture_output=True, timeout=900).returncode:
                raise Skip(f"cannot download the busybox {version} source")
            new = out.with_name(out.name + ".tmp")
            shutil.rmtree(new, ignore_errors=True)
            dsc = next(Path(tmp).glob("busybox_*.dsc"))
            if subprocess.run(["bash", str(HERE / "bbbuild.sh"), str(dsc), cross, str(new), build_jobs()],
                              stdout=sys.stderr).returncode:
                raise Fail("the busybox build failed")
        shutil.rmtree(out, ignore_errors=True)
        new.rename(out)
        # For each compiler, the binaries of an older source version go; one
        # of another recipe or compiler version stays, for a tree or host
        # beside this one that shares the cache.
        for d in top.glob(f"busybox-*-{tag}-*"):
            if not d.name.startswith(prefix):
                shutil.rmtree(d)
        say(f"built in {time.time() - start:.0f} s: {out / 'busybox'}")
    return built_once(out / "busybox", top / f".lock-{tag}", build)


# ---- resolve ----

def resolve(guest, series):
    """The guest file as SERIES reads it (rigdata.py, the one reader of
    the rig's data), checked for what the runner needs."""
    try:
        g = rigdata.Guest(guest, series)
        if series not in g.runs_on():
            g.fail(f"does not run on series {series} (its series: {' '.join(g.runs_on())})")
        g.check()
        g.cases_ = g.all_cases()
    except rigdata.DataError as e:
        raise Fail(f"rigdata: {e}") from None
    return g


def fixtures(g):
    """The fetches and builds the guest needs on its series, each a fixture
    of its own: (name, what it is)."""
    out = [("qemu", "qemu")]
    if g.get("kernel-source"):
        frag = g.get("kernel-source").split()[4]
        out.append((f"kbuild:{g.series}:{Path(frag).stem}", "kernel"))
    else:
        out.append((f"kernel:{g.series}:{g.arch}:{g.get('kernel').split()[0]}", "kernel"))
    if g.get("busybox-source"):
        out.append((f"bbbuild:{g.series}:{g.get('busybox-source').split()[0].rstrip('-')}", "busybox"))
    else:
        out.append((f"busybox:{g.series}:{g.debarch}", "busybox"))
    return out


def fetch(cache, g, work):
    """Stages fetch and build: (qemu tree, qemu version, Kernel, busybox)."""
    need("apt-get", "apt-cache", "dpkg-deb", "depmod")
    emulator = g.get("qemu").split()[0]
    qtree, qversion = fetch_qemu(cache, emulator)
    say(f"qemu {qversion}, from the cache ({qtree})")
    busybox = build_busybox(cache, g) if g.get("busybox-source") else fetch_busybox(cache, g)
    if g.get("kernel-source"):
        kernel = build_kernel(cache, g)
        say(f"kernel built from {kernel.package} {kernel.version}: {kernel.image}")
    else:
        kernel = fetch_kernel(cache, g, work)
        say(f"kernel {kernel.package} {kernel.version}{' (' + ', '.join(kernel.parts) + ')' if kernel.parts else ''}"
            ", from the cache")
    # The cases and the tables hold for the series' kernel version: a series
    # named otherwise ("newest") whose suites have moved on to another one
    # has answers that no one has compared with them yet.
    _, skernel = series_apt(cache, g.series)
    if not re.match(rf"{re.escape(skernel)}[.-]", kernel.version):
        raise Fail(f"series {g.series} is kernel {skernel} in tests/system/series, but its suites now have "
                   f"{kernel.version}: run its guests, correct the cases where the answers moved, and set its "
                   "kernel= to the new version")
    return qtree, qversion, kernel, busybox


def prepare(fixture, guest, series):
    """One fixture's fetch or build, ahead of the guests' boots."""
    cache = cache_root()
    g = resolve(guest, series)
    kind = dict(fixtures(g)).get(fixture)
    need("apt-get", "apt-cache", "dpkg-deb", "depmod")
    if kind == "qemu":
        for e in rigdata.emulators():
            tree, version = fetch_qemu(cache, e)
        say(f"qemu {version} in {tree}")
    elif kind == "kernel" and g.get("kernel-source"):
        say(f"kernel {build_kernel(cache, g).image}")
    elif kind == "kernel":
        fetch_kernel(cache, g, None)
        say(f"kernel of {g.name} on {series} in the cache")
    elif kind == "busybox":
        say(f"busybox {build_busybox(cache, g) if g.get('busybox-source') else fetch_busybox(cache, g)}")
    else:
        raise Fail(f"{g.name} on {series} needs no fixture {fixture}")


def qemu_check():
    """The cache's qemu (fetched first when it is not there) runs from its
    own tree alone: each emulator a guest file names says the version the
    file "qemu" gives, and looks for firmware in the tree's folders and in
    no folder of the host's (-L help lists them). And the NIC models: each
    of the file "qemu-nics" is one this qemu offers on its bus (-device
    help) or, for the machines' own NICs, on some guest's machine (-M
    MACHINE -nic model=help), and each nic line's model is offered by its
    guest's emulator and machine, so that the table rigdata.py checks the
    guest files against says what qemu has. Exit status 0 or 1."""
    cache, bad, trees = cache_root(), [], {}
    want = rigdata.qemu_line()[1]
    for e in rigdata.emulators():
        tree, version = fetch_qemu(cache, e)
        trees[e] = tree
        got = subprocess.run([str(tree / "bin" / e), "--version"], capture_output=True, text=True)
        if got.returncode:
            bad.append(f"{e} does not run: {got.stdout}{got.stderr}")
            continue
        if f"version {want}." not in got.stdout:
            bad.append(f"{e} says: {got.stdout.splitlines()[0]}")
        got = subprocess.run([str(tree / "bin" / e), "-L", "help"], capture_output=True, text=True)
        for d in (got.stdout + got.stderr).split():
            if not d.startswith(f"{tree}/"):
                bad.append(f"{e} looks for firmware in {d}, outside the cache's tree")
            elif not os.path.isdir(d):
                bad.append(f"{e}: its firmware folder {d} is not there")
    bad += nic_models_offered(trees)
    for b in bad:
        print(f"FAIL {b}")
    if not bad:
        print(f"every emulator runs qemu {version} from {tree} alone, and offers every NIC model "
              "of qemu-nics and the guest files")
    return 1 if bad else 0


BUS_NAMES = {"pci": "PCI", "usb": "usb-bus", "sysbus": "System"}


def said(cmd):
    """All a command printed, on either stream, whatever its status: qemu's
    lists of what it offers."""
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          stdin=subprocess.DEVNULL).stdout


def nic_models_offered(trees):
    """What qemu-nics or a nic line names that the emulators in TREES
    ({emulator: tree}) do not offer, a line each."""
    devices, models, bad, offered = {}, {}, [], set()

    def has(e, machine, kind, model):
        if kind == "board":
            if (e, machine) not in models:
                out = said([str(trees[e] / "bin" / e), "-M", machine, "-nic", "model=help"])
                models[e, machine] = {line.split(" (aka ")[0] for line in out.splitlines()[1:]}
            return model in models[e, machine]
        if e not in devices:
            devices[e] = said([str(trees[e] / "bin" / e), "-device", "help"])
        bus = re.escape(BUS_NAMES[kind])
        return re.search(rf'^name "{re.escape(model)}", bus {bus}(,|$)'
                         rf'|^name "[^"]*", bus {bus}, alias "{re.escape(model)}"',
                         devices[e], re.M) is not None

    lines = rigdata.nics()
    for e, machine, kind, model, guest, series in lines:
        if model == "-":
            continue
        if has(e, machine, kind, model):
            offered.add((kind, model))
        else:
            bad.append(f"{guest} on {series}: {e} -M {machine} offers no {kind} NIC {model}")
    machines = sorted({(e, m) for e, m, _, _, _, _ in lines})
    for kind, names in sorted(rigdata.nic_models().items()):
        for model in sorted(names - {"-"}):
            if (kind, model) in offered:
                continue
            where = machines if kind == "board" else [(e, "-") for e in sorted(trees)]
            if not any(has(e, m, kind, model) for e, m in where):
                bad.append(f"qemu-nics names {kind} model {model}, which no emulator a guest names offers")
    return bad


# ---- plan ----

class Run:
    __slots__ = ("index", "phase", "ns", "key", "label", "target", "operands", "expected", "cases", "name")

    def __init__(self, **kw):
        for k, v in kw.items():
            setattr(self, k, v)


def plan_runs(g, labels):
    """Every run the guest makes: for each target (a nic line's index, iN
    for iface line N, "-" for the cases that name no interface) in the
    order of its first case, each build's runs of the target's cases, in
    their order. A run is known to the guest and the host by its index."""
    by_target, targets = {}, []
    for target, key, c in g.cases_:
        if target not in by_target:
            by_target[target] = []
            targets.append(target)
        by_target[target].append((key, c))
    runs = []
    for target in targets:
        if target == "-":
            cases = g.common
        elif target.startswith("i"):
            cases = g.ifaces[int(target[1:])]["cases"]
        else:
            cases = g.nics[int(target)]["cases"]
        for label in labels:
            for key, c in by_target[target]:
                runs.append(Run(index=len(runs), phase=c.phase, ns=c.ns, key=f"{key}/{label}/{c.name}",
                                label=label, target=target, operands=c.operands, expected=c.expected,
                                cases=cases, name=c.name))
    return runs


def errno_numbers(runs, cc):
    """The errno names the cases use, and their numbers from the target's
    headers (EOPNOTSUPP is 95 on x86 but 122 on MIPS), through its
    compiler; the name goes in quotes, which the preprocessor leaves alone."""
    enames = sorted({e for r in runs for e in re.findall(r"\{(E[A-Z0-9]*)\}", r.operands + "|" + r.expected)})
    numbers = {}
    if enames:
        src = "#include <errno.h>\n" + "".join(f'@@= "{e}" {e}\n' for e in enames)
        got = subprocess.run([cc, "-E", "-P", "-x", "c", "-"], input=src, capture_output=True, text=True)
        for m in re.finditer(r'^@@= "([A-Z0-9]*)" (.*)$', got.stdout, re.M):
            numbers[m.group(1)] = m.group(2).strip()
        for e in enames:
            if not re.fullmatch(r"[0-9]+", numbers.get(e, "")):
                raise Fail(f"no errno {e} in {cc}'s errno.h")
    return enames, numbers


def plan_files(g, runs, texted, enames, numbers, order, hang_at=None):
    """The files of /plan that guest-init.sh reads, as {name: text}."""
    files = {"modules": "".join(f"{os.path.basename(m)}\n" for m in order)}
    nics = []
    for i, n in enumerate(g.nics):
        driver, _, dev = n["driver"].partition("@")
        nics.append(f"{i}|{driver}|{dev}\n")
    files["nics"] = "".join(nics)
    files["ifaces"] = "".join(f"{i}|{f['name']}|{f['netns']}|{f['command']}\n" for i, f in enumerate(g.ifaces))
    files["carrier-up"] = "".join(f"{i}\n" for i, n in enumerate(g.nics) if n["cases"] != "-")

    def where(target):
        if target == "-":
            return "-"
        if target.startswith("i"):
            return "iface:" + g.ifaces[int(target[1:])]["name"]
        return "nic:" + target

    def phase_runs(phase, kinds):
        """The runs of PHASE for nic lines and the cases that name none,
        then for iface lines, as KINDS asks."""
        lines = []
        for kind in kinds:
            for r in runs:
                if r.phase == phase and r.target.startswith("i") == (kind == "iface"):
                    label = "hang" if r.index == hang_at else r.label
                    lines.append(f"{r.index}|{where(r.target)}|{r.ns}|{label}|{r.operands}\n")
        return "".join(lines)
    files["runs-down-nic"] = phase_runs("down", ["nic"])
    files["runs-down-iface"] = phase_runs("down", ["iface"])
    files["runs-up"] = phase_runs("up", ["nic", "iface"])
    # The phases that need a lower NIC: only an iface names one.
    for phase in ("lower-down", "no-carrier"):
        files[f"runs-{phase}"] = phase_runs(phase, ["iface"])
        lowers, ifaces = [], []
        for r in runs:
            if r.phase != phase:
                continue
            f = g.ifaces[int(r.target[1:])]
            if f["lower"] not in lowers:
                lowers.append(f["lower"])
            if f not in ifaces:
                ifaces.append(f)
        files[f"lowers-{phase}"] = "".join(f"{lower}\n" for lower in lowers)
        files[f"settle-{phase}"] = "".join(f"{f['name']}|{f['netns']}\n" for f in ifaces)
    files["texts"] = "".join(f"{label}|{' '.join(numbers[e] for e in enames)}|{' '.join(enames)}\n"
                             for label in texted if enames)
    return files


# The plan files in the order the guest runs them, for naming the run
# that was going when a guest stopped.
RUN_FILES = ("runs-down-nic", "runs-down-iface", "runs-up", "runs-lower-down", "runs-no-carrier")


def expected_bytes(expected, texts):
    """A case's EXPECTED notation as the bytes it stands for: \\n a line
    end, {E} the build's C library text of errno E (TEXTS(E), None where
    the guest sent none)."""
    missing = []

    def text(m):
        t = texts(m.group(1))
        if t is None:
            missing.append(m.group(1))
            return "???"
        return t
    return re.sub(r"\{(E[A-Z0-9]+)\}", text, expected).replace("\\n", "\n").encode(), missing


# ---- assemble ----

def elf_interp(path):
    got = out_of(["readelf", "-l", str(path)]) or ""
    m = re.search(r"Requesting program interpreter: (.*)]", got)
    return m and m.group(1)


class Root:
    """The initramfs's tree, and what goes in it."""

    def __init__(self, path, g):
        self.path, self.g, self.multiarch = path, g, {}
        for d in ("bin", "proc", "sys", "tmp", "lib/modules", f"lib/{g.triplet}"):
            (path / d).mkdir(parents=True, exist_ok=True)

    def add(self, src, dst, mode=0o755):
        shutil.copyfile(src, self.path / dst)
        (self.path / dst).chmod(mode)

    def add_with_libs(self, binary, dst):
        """BINARY with the shared libraries it names, at the paths its
        loader looks in; a static one alone. A 32-bit build's loader and
        libraries come from the root of the architecture whose loader it
        names (armhf's and armel's differ)."""
        self.add(binary, dst)
        interp = elf_interp(binary)
        if not interp:
            return
        g = self.g
        # The 32-bit roots first: this machine's own root may hold an i386
        # loader too (/lib/ld-linux.so.2), with no i386 libraries beside it.
        roots = [(t, r) for _, t, r in g.abi32] + [(g.triplet, g.libroot)]
        lroot, ltriplet = next(((r, t) for t, r in roots if os.path.exists(r.rstrip("/") + interp)), (None, None))
        if lroot is None:
            raise Fail(f"no {interp} under {g.libroot} {' '.join(r for _, _, r in g.abi32)} for {binary}")
        lroot = lroot.rstrip("/")
        # The loader looks in its multiarch directory, which for
        # i686-linux-gnu's libraries is i386-linux-gnu.
        if ltriplet not in self.multiarch:
            self.multiarch[ltriplet] = (out_of(["dpkg-architecture", "-t", ltriplet, "-qDEB_HOST_MULTIARCH"],
                                               stderr=subprocess.DEVNULL) or ltriplet).strip()
        ldir = self.multiarch[ltriplet]
        (self.path / interp.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (self.path / "lib" / ldir).mkdir(parents=True, exist_ok=True)
        shutil.copyfile(lroot + interp, self.path / interp.lstrip("/"))
        (self.path / interp.lstrip("/")).chmod(0o755)
        for lib in re.findall(r"\(NEEDED\).*\[(.*)\]", out_of(["readelf", "-d", str(binary)]) or ""):
            for d in (f"lib/{ltriplet}", f"lib/{ldir}", "lib", "lib64", f"usr/lib/{ltriplet}", f"usr/lib/{ldir}",
                      "usr/lib"):
                if os.path.exists(f"{lroot}/{d}/{lib}"):
                    shutil.copyfile(f"{lroot}/{d}/{lib}", self.path / "lib" / ldir / lib)
                    break
            else:
                raise Fail(f"no {lib} under {lroot} for {binary}")

    def add_host_ip(self):
        """Interfaces made at run time need an ip that makes every kind of
        link and network namespaces: busybox's makes few. Where the guest
        runs this machine's own architecture, the machine's iproute2 goes in
        with every library it needs, in the place of busybox's."""
        ip = shutil.which("ip")
        if not ip or not shutil.which("ldd") or (out_of(["gcc", "-dumpmachine"]) or "").strip() != self.g.triplet:
            return
        # ip netns keeps its names under /var/run/netns.
        for d in ("sbin", "run/netns", "var"):
            (self.path / d).mkdir(parents=True, exist_ok=True)
        os.symlink("../run", self.path / "var/run")
        self.add(ip, "sbin/ip")
        for line in (out_of(["ldd", ip]) or "").splitlines():
            m = re.search(r"=> (/\S+)", line) or re.match(r"\s*(/\S+) \(", line)
            if not m:
                continue
            lib = m.group(1)
            if "/ld-linux" in lib:
                (self.path / lib.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(lib, self.path / lib.lstrip("/"))
                (self.path / lib.lstrip("/")).chmod(0o755)
            else:
                shutil.copyfile(lib, self.path / "lib" / self.g.triplet / os.path.basename(lib))

    def initramfs(self, out):
        """The tree as a gzipped newc cpio archive, as the kernel unpacks it."""
        data = bytearray()
        ino = 1

        def entry(name, st, body):
            nonlocal ino
            hdr = "070701" + "".join(f"{x:08x}" for x in (
                ino, st.st_mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name) + 1, 0))
            ino += 1
            data.extend(hdr.encode() + name.encode() + b"\0")
            data.extend(b"\0" * (-len(data) % 4))
            data.extend(body)
            data.extend(b"\0" * (-len(data) % 4))
        for d, dirs, files in os.walk(self.path):
            dirs.sort()
            rel = os.path.relpath(d, self.path)
            for n in sorted(dirs) + sorted(files):
                p = os.path.join(d, n)
                name = n if rel == "." else f"{rel}/{n}"
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    entry(name, st, os.readlink(p).encode())
                elif stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        entry(name, st, f.read())
                else:
                    entry(name, st, b"")
        entry("TRAILER!!!", os.stat_result((0,) * 10), b"")
        out.write_bytes(gzip.compress(bytes(data), 1))


def module_order(g, kernel):
    """The modules in the order they load, each after what modules.dep says
    it needs; one that this kernel has built in is left out."""
    if not g.modules:
        return []
    if kernel.moddir is None:
        raise Fail(f"a kernel built from source has no modules: {g.modules[0]}")
    deps = read_deps(kernel.moddir)
    builtin = {modname(line) for line in (kernel.moddir / "modules.builtin").read_text().splitlines()
               if line.endswith(".ko")}
    order = []

    def load(name):
        if name not in deps:
            if name not in builtin:
                raise Fail(f"no module {name} in {kernel.package}")
            return
        rel = re.sub(r"\.(xz|zst|gz)$", "", deps[name][0])
        if rel in order:
            return
        for d in deps[name][1]:
            load(modname(d))
        order.append(rel)
    for m in g.modules:
        load(m)
    return order


class Image:
    """What boots: qemu's command line, the initramfs, the plan."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def assemble(g, work, qtree, kernel, busybox, builds, runs, cc):
    """Stage assemble: the initramfs (busybox, guest-init.sh as its init,
    the builds with their libraries, the modules, the plan), the device
    tree, edited where the guest says, and qemu's command line."""
    root = Root(work / "root", g)
    root.add(busybox, "bin/busybox")
    order = module_order(g, kernel)
    for rel in order:
        root.add(kernel.moddir / rel, f"lib/modules/{os.path.basename(rel)}", 0o644)
    # The guest's runner of phyx (tests/runner.c) is the first build's, built
    # beside its strerror helper: a build of the guest's own architecture.
    root.add_with_libs(Path(builds[0][2]).parent / "phyx_runner", "runner")
    for label, tool, helper in builds:
        root.add_with_libs(tool, f"phyx-{label}")
        if helper:
            root.add_with_libs(helper, f"strerror-{label}")
    hang_at = os.environ.get("PHYX_SYSTEM_HANG_AT")
    hang_at = int(hang_at) if hang_at else None
    if hang_at is not None:
        # The run of that index waits for ever: what a driver that hangs its
        # caller would do.
        (root.path / "phyx-hang").write_text("#!/bin/busybox sh\nexec /bin/busybox sleep 100000\n")
        (root.path / "phyx-hang").chmod(0o755)
    if g.ifaces:
        root.add_host_ip()
    root.add(HERE / "guest-init.sh", "init")
    enames, numbers = errno_numbers(runs, cc)
    files = plan_files(g, runs, [label for label, _, helper in builds if helper], enames, numbers, order, hang_at)
    (root.path / "plan").mkdir()
    for name, text in files.items():
        (root.path / "plan" / name).write_text(text)
    initrd = work / "initrd.gz"
    root.initramfs(initrd)

    machine = g.get("qemu").split()
    emulator, machine = qtree / "bin" / machine[0], machine[1:]
    if not os.access(emulator, os.X_OK):
        raise Fail(f"the cache's qemu has no {emulator.name}: add its package to tests/system/qemu")
    # The NICs on qemu's command line, each on a user network of its own,
    # netdev nI for the monitor's set_link.
    for i, n in enumerate(g.nics):
        kind, model = n["kind"], n["model"]
        net = ["-netdev", f"user,id=n{i},restrict=on"]
        if kind == "pci":
            machine += ["-device", f"{model},netdev=n{i},romfile="] + net
        elif kind == "sysbus":
            machine += ["-device", f"{model},netdev=n{i}"] + net
        elif kind == "usb":
            # A USB NIC, on an xHCI controller the first one adds.
            if "qemu-xhci,id=usbnics" not in machine:
                machine += ["-device", "qemu-xhci,id=usbnics"]
            machine += ["-device", f"{model},bus=usbnics.0,netdev=n{i}"] + net
        elif kind == "board":
            machine += ["-nic", f"user,id=n{i}" + (f",model={model}" if model != "-" else "") + ",restrict=on"]
        else:
            raise Fail(f"unknown NIC kind {kind}")
    # Left out of the boot: the self-tests of the kernel's crypto and its
    # jitter entropy source, and the parsing of its module-signing keys,
    # none of which a case needs (a module whose signature goes unchecked
    # still loads: module_sig_check refuses it only when
    # is_module_sig_enforced, which Debian's kernels are under Secure Boot
    # alone). What it saves under emulation: doc/DEVELOPING.md, "Measurements".
    cmdline = (f"console={g.get('console')} {g.get('append') or ''} cryptomgr.notests"
               " initcall_blacklist=jent_mod_init,load_system_certificate_list,clk_debug_init"
               " loglevel=1 panic=-1 rdinit=/init")
    dtb = None
    if g.get("dtb"):
        name = g.get("dtb").split()[0]
        if kernel.dtbs is None or not (kernel.dtbs / name).is_file():
            raise Fail(f"no {name} in {kernel.package}")
        dtb = kernel.dtbs / name
    if g.get("dtedit"):
        need("dtc", "fdtget", "fdtput")
        try:
            edits = rigdata.dtedit(g.get("dtedit").split()[0], g.series)
        except rigdata.DataError as e:
            raise Fail(f"rigdata: {e}") from None
        (work / "edits").write_text("".join(f"{e}\n" for e in edits))
        if dtb is None:
            # The one qemu writes for the machine holds the initrd's place,
            # and so is dumped for this initrd, with the same arguments.
            subprocess.run([str(emulator), *machine, "-machine", f"dumpdtb={work}/machine.dtb", "-nographic",
                            "-monitor", "none", "-kernel", str(kernel.image), "-initrd", str(initrd),
                            "-append", cmdline], stdin=subprocess.DEVNULL, capture_output=True)
            if not (work / "machine.dtb").is_file():
                raise Fail("qemu wrote no device tree")
            dtb = work / "machine.dtb"
        shutil.copyfile(dtb, work / "edited.dtb")
        got = subprocess.run(["bash", str(HERE / "dtedit.sh"), str(work / "edited.dtb"), str(work / "edits")],
                             capture_output=True, text=True)
        if got.returncode:
            raise Fail(f"the edits in {g.get('dtedit')} did not apply: {got.stderr.strip()}")
        dtb = work / "edited.dtb"
    if dtb:
        machine += ["-dtb", str(dtb)]
    # The monitor, on a socket, only where a case wants a carrier dropped.
    monitor = work / "monitor"
    wants_monitor = bool(files["lowers-no-carrier"])
    command = [str(emulator), *machine, "-nographic", "-no-reboot", "-monitor",
               f"unix:{monitor},server=on,wait=off" if wants_monitor else "none",
               "-kernel", str(kernel.image), "-initrd", str(initrd), "-append", cmdline]
    return Image(command=command, initrd=initrd, plan=root.path / "plan", files=files,
                 monitor=monitor if wants_monitor else None)


# ---- boot ----

class Console:
    """What the guest printed, and how its boot ended."""

    def __init__(self):
        self.lines, self.finished, self.seconds = [], False, 0.0


def boot(image, timeout):
    """Stage boot: qemu run, its console read line by line as it comes;
    each carrier the guest asks to have dropped is dropped through the
    monitor. Some boards have no power-off that qemu emulates (the SABRE
    Lite's guest just halts), so qemu is ended once the guest has said it
    is done, or once its time is up."""
    con = Console()
    start = time.monotonic()
    q = subprocess.Popen(image.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    fd, partial, dropped, mon = q.stdout.fileno(), b"", set(), None
    try:
        while True:
            left = timeout - (time.monotonic() - start)
            if left <= 0 or con.finished:
                break
            ready, _, _ = select.select([fd], [], [], min(left, 1.0))
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            partial += chunk
            *done, partial = partial.split(b"\n")
            for line in done:
                line = line.replace(b"\r", b"").decode("utf-8", "replace")
                con.lines.append(line)
                if "@@done" in line:
                    con.finished = True
                for n in re.findall(r"@@carrier ([0-9]+)", line):
                    if image.monitor and n not in dropped:
                        dropped.add(n)
                        if mon is None:
                            mon = socket.socket(socket.AF_UNIX)
                            mon.connect(str(image.monitor))
                        mon.sendall(f"set_link n{n} off\n".encode())
        if partial:
            con.lines.append(partial.replace(b"\r", b"").decode("utf-8", "replace"))
        # A board that powers off ends qemu itself, at once; one that halts
        # is waited for no longer.
        try:
            q.wait(0.5)
        except subprocess.TimeoutExpired:
            q.kill()
            q.wait()
    finally:
        if q.poll() is None:
            q.kill()
            q.wait()
        if mon:
            mon.close()
    con.seconds = time.monotonic() - start
    return con


# ---- collect ----

def unescape(text):
    """The runner's escaping undone: \\xHH for every byte outside printable
    ASCII and for the backslash, tab and the characters its line uses."""
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text.encode("utf-8"))


class Said:
    """What the guest said: each nic line's interface, each iface's making,
    the carriers, the texts of errnos, each run's result, the modules that
    did not load, and where it was when it stopped."""

    def __init__(self):
        self.ifname, self.made, self.made_out, self.dropped = {}, {}, {}, {}
        self.texts, self.results, self.insmod_failed = {}, {}, []
        self.phase, self.last = None, None


def collect(con):
    """Stage collect: the guest's @@ lines read from its console. Firmware
    and kernel may leave escape codes in front of a line."""
    s = Said()
    for line in con.lines:
        at = line.find("@@")
        if at < 0:
            continue
        msg = line[at + 2:]
        word, _, rest = msg.partition(" ")
        if word == "run":
            m = re.fullmatch(r"([0-9]+) ([0-9]+) ([^\t]*)\t([^\t]*)", rest)
            if m:
                s.results[int(m.group(1))] = (int(m.group(2)), unescape(m.group(3)), unescape(m.group(4)))
        elif word == "if":
            i, _, name = rest.partition(" ")
            s.ifname[i] = name.strip()
        elif word == "made":
            i, _, status = rest.partition(" ")
            s.made[i] = status.strip()
        elif word == "made-out":
            i, _, text = rest.partition(" ")
            s.made_out.setdefault(i, []).append(text)
        elif word == "dropped":
            i, _, value = rest.partition(" ")
            s.dropped[i] = value.strip()
        elif word == "text":
            m = re.fullmatch(r"(\S+) (\S+) (.*)", rest)
            if m:
                s.texts[(m.group(1), m.group(2))] = m.group(3)
        elif word == "insmod-failed":
            s.insmod_failed.append(rest.strip())
        elif word == "phase":
            s.phase = rest.strip()
        if word not in ("run", "text", "made-out"):
            s.last = msg.strip()
    return s


# ---- judge ----

def running_when_stopped(runs_of_file, said):
    """The run the guest was in when it stopped: the first of the phase it
    had started that it sent no result for."""
    if said.phase not in runs_of_file:
        return None
    return next((i for i in runs_of_file[said.phase] if i not in said.results), None)


def judge(g, runs, image, con, said):
    """Stage judge: each run's verdict, and what failed besides: a NIC not
    found, an iface not made, a carrier that did not drop, a module that
    did not load, a guest that did not finish."""
    errors, targets, ok_target = [], [], {"-": True}
    for m in said.insmod_failed:
        errors.append(f"module {m} did not load (insmod failed)")
    for i, n in enumerate(g.nics):
        if n["cases"] == "-":
            continue
        name = said.ifname.get(str(i), "")
        ok_target[str(i)] = bool(name)
        if not name:
            errors.append(f"{n['driver']}: no interface of that driver in the guest")
        driver, _, dev = n["driver"].partition("@")
        targets.append({"target": str(i), "line": "nic", "cases": n["cases"], "driver": driver, "device": dev,
                        "interface": name, "ok": bool(name)})
    for i, f in enumerate(g.ifaces):
        made = said.made.get(str(i))
        ok_target[f"i{i}"] = made == "0"
        if made != "0" and con.finished:
            out = "".join(f"\n  {x}" for x in said.made_out.get(str(i), []))
            errors.append(f"{f['name']}: not made (status {made or 'none'}){out}")
        targets.append({"target": f"i{i}", "line": "iface", "cases": f["cases"], "name": f["name"],
                        "interface": f["name"], "ok": made == "0"})
    if con.finished:
        for lower in image.files["lowers-no-carrier"].split():
            if said.dropped.get(lower) != "0":
                errors.append(f"the carrier of nic {lower} did not drop ({said.dropped.get(lower, 'none')})")
    runs_of_file = {name.removeprefix("runs-"): [int(line.split("|", 1)[0]) for line in
                                                 image.files[name].splitlines()] for name in RUN_FILES}
    hung = None
    if not con.finished:
        hung = running_when_stopped(runs_of_file, said)
        where = f"in {runs[hung].key} (run {hung + 1})" if hung is not None else \
            f"after it said '@@{said.last}'" if said.last else "before it said anything"
        errors.append(f"the guest did not finish within {con.seconds:.0f} s: it stopped {where}")
    verdicts = []
    for r in runs:
        ifname = said.ifname.get(r.target, "") if not r.target.startswith("i") and r.target != "-" else \
            g.ifaces[int(r.target[1:])]["name"] if r.target != "-" else ""
        operands = r.operands.replace("$IF", ifname)
        v = {"target": r.target, "cases": r.cases, "phase": r.phase, "name": r.name, "build": r.label,
             "operands": r.operands, "expected": r.expected, "output": None, "verdict": "not run", "key": r.key,
             "command": f"phyx {operands}"}
        # A run of a NIC that was not found went to no interface: its
        # output says nothing of the driver.
        got = said.results.get(r.index) if ok_target.get(r.target, True) else None
        if got is not None:
            rc, out, err = got
            want, missing = expected_bytes(r.expected, lambda e: said.texts.get((r.label, e)))
            v.update(output=out.decode("utf-8", "backslashreplace"), status=rc,
                     stderr=err.decode("utf-8", "backslashreplace"))
            if rc == 0 and not err and out == want:
                v["verdict"] = "pass"
            else:
                v["verdict"] = "fail"
                v["reason"] = f"status {rc}" + (f", no {r.label} text for {' '.join(missing)}" if missing else "")
                v["want"] = want.decode("utf-8", "backslashreplace")
        elif r.index == hung:
            v["reason"] = "the guest hung in this run"
        elif not ok_target.get(r.target, True):
            v["reason"] = "its interface was not there"
        else:
            v["reason"] = "the guest stopped before it"
        verdicts.append(v)
    return verdicts, targets, errors


# ---- report ----

def shown(text):
    """A text as the shell's printf %q shows it: plain, or $'...'."""
    if re.fullmatch(r"[A-Za-z0-9_./:,=+-]+", text):
        return text
    return "$'" + text.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n").replace("\t", "\\t") + "'"


def ktap(verdicts, errors):
    """KTAP on standard output: a line a case, and the errors as
    diagnostics."""
    print("KTAP version 1")
    print(f"1..{len(verdicts)}")
    for n, v in enumerate(verdicts, 1):
        if v["verdict"] == "pass":
            print(f"ok {n} {v['key']}")
            continue
        print(f"not ok {n} {v['key']} # {v.get('reason', v['verdict'])}")
        if v["verdict"] == "fail":
            print(f"# {v['command']}")
            print(f"#   expected: {shown(v['want'])}")
            print(f"#   got:      {shown(v['output'])}")
            if v.get("stderr"):
                print(f"#   stderr:   {shown(v['stderr'])}")
    for e in errors:
        print(f"# FAIL {e}")


def keep_for_hand(work, image, name):
    """A failed run's qemu command line, initramfs, kernel, device tree and
    plan, in a directory of their own, with a script that boots it again."""
    top = Path(os.environ.get("PHYX_SYSTEM_RESULTS") or (cache_root() / "failed"))
    keep = top / f"{name}.failed"
    shutil.rmtree(keep, ignore_errors=True)
    keep.mkdir(parents=True)
    command = []
    for w in image.command:
        p = Path(w)
        if w.startswith(str(work)) and p.is_file():
            shutil.copyfile(p, keep / p.name)
            w = f"$here/{p.name}"
            command.append(f'"{w}"')
        elif w.startswith("unix:"):
            command.append('"unix:$here/monitor,server=on,wait=off"')
        else:
            command.append(shlex.quote(w))
    shutil.copytree(image.plan, keep / "plan")
    (keep / "qemu.sh").write_text("#!/bin/sh\n# The failed run's boot, as it was; its monitor, where it had one, "
                                  "on the socket monitor beside this\n# script (socat - UNIX:monitor).\n"
                                  "here=$(cd \"$(dirname \"$0\")\" && pwd)\nexec " + " ".join(command) + "\n")
    (keep / "qemu.sh").chmod(0o755)
    return keep


def write_record(name, record):
    """The results file GUEST-SERIES.json in PHYX_SYSTEM_RESULTS, replacing
    an older one; None removes it (a skipped run shows nothing)."""
    results = os.environ.get("PHYX_SYSTEM_RESULTS")
    if not results:
        return
    out = Path(results) / f"{name}.json"
    if record is None:
        out.unlink(missing_ok=True)
        return
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".tmp")
    tmp.write_text(json.dumps(record, indent=1, ensure_ascii=False) + "\n")
    tmp.replace(out)


def record(guest, series, g=None, builds=(), kernel=None, qversion=None, targets=(), cases=(), errors=()):
    """A run's results record (doc/DEVELOPING.md, "The results record"):
    G the guest as its series reads it, None where it could not be read."""
    return {"format": 1, "guest": guest, "series": series, "arch": g and g.arch,
            "kernel": g and {"package": kernel and kernel.package, "version": kernel and kernel.version,
                             "from_source": bool(g.get("kernel-source"))},
            "qemu": g and {"version": qversion, "series": rigdata.qemu_line()[1]},
            "builds": [{"label": label, "binary": str(Path(tool).resolve())} for label, tool, _ in builds],
            "targets": list(targets), "cases": list(cases),
            "verdict": "pass" if not errors and all(c["verdict"] == "pass" for c in cases) else "fail",
            "errors": list(errors)}


def failed_record(g, builds, runs, kernel, qversion, error):
    """The record of a run that stopped before its guest booted."""
    return record(g.name, g.series, g, builds, kernel, qversion,
                  cases=[{"target": r.target, "cases": r.cases, "phase": r.phase, "name": r.name, "build": r.label,
                          "operands": r.operands, "expected": r.expected, "output": None, "verdict": "not run",
                          "reason": "the guest did not boot"} for r in runs],
                  errors=[error])


def report(g, name, builds, qversion, kernel, verdicts, targets, errors, con, work, image):
    """Stage report: KTAP, the results file, and for a failed run what it
    needs to run again by hand. Returns the exit status."""
    ktap(verdicts, errors)
    done = record(g.name, g.series, g, builds, kernel, qversion, targets,
                  [{k: v[k] for k in ("target", "cases", "phase", "name", "build", "operands", "expected",
                                      "output", "verdict") if k in v}
                   | ({"reason": v["reason"]} if "reason" in v and v["verdict"] != "pass" else {})
                   for v in verdicts], errors)
    done["seconds"] = round(con.seconds, 1)
    passed = done["verdict"] == "pass"
    write_record(name, done)
    good = sum(v["verdict"] == "pass" for v in verdicts)
    say(f"{name} guest: {good} of {len(verdicts)} cases matched, guest ran {con.seconds:.0f} s")
    top = Path(os.environ.get("PHYX_SYSTEM_RESULTS") or (cache_root() / "failed"))
    if passed:
        shutil.rmtree(top / f"{name}.failed", ignore_errors=True)
        return 0
    if not con.finished:
        say("the guest's console, its last lines:")
        for line in con.lines[-40:]:
            print(f"#   {line}")
    keep = keep_for_hand(work, image, name)
    say(f"run it again by hand: sh {keep}/qemu.sh")
    return 1


# ---- a guest's run, stage by stage ----

def parse_builds(args, arch):
    """LABEL=PHYX[:STRERROR] each: [(label, phyx, strerror or None)]."""
    out = []
    for b in args:
        label, _, paths = b.partition("=")
        tool, _, helper = paths.partition(":")
        if not os.access(tool, os.X_OK):
            raise Skip(f"no {label} build of phyx for {arch} at {tool}")
        if helper and not os.access(helper, os.X_OK):
            raise Skip(f"no {label} strerror helper at {helper}")
        out.append((label, tool, helper or None))
    if not out:
        raise Fail("no phyx binary given")
    runner = out[0][2] and Path(out[0][2]).parent / "phyx_runner"
    if not runner or not os.access(runner, os.X_OK):
        raise Skip(f"no runner beside the {out[0][0]} build's strerror helper")
    return out


def run(guest, series, build_args):
    name = f"{Path(guest).stem}-{series}"
    try:
        g = resolve(guest, series)
    except Fail as e:
        # A guest the runner cannot read on this series leaves a record
        # that says so, with no case run, in place of an older one.
        write_record(name, record(Path(guest).stem, series, errors=[f"{name}: {e}"]))
        raise
    cc = f"{g.triplet}-gcc"
    if not shutil.which(cc) and (out_of(["gcc", "-dumpmachine"]) or "").strip() == g.triplet:
        cc = "gcc"
    try:
        need("readelf", cc)
        builds = parse_builds(build_args, g.arch)
    except Skip:
        write_record(name, None)
        raise
    except Fail as e:
        write_record(name, record(g.name, g.series, g, errors=[str(e)]))
        raise
    cache = cache_root()
    (cache / "work").mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix=f"{name}.", dir=cache / "work"))
    runs = plan_runs(g, [label for label, _, _ in builds])
    qversion = kernel = None
    try:
        try:
            qtree, qversion, kernel, busybox = fetch(cache, g, work)
            image = assemble(g, work, qtree, kernel, busybox, builds, runs, cc)
        except Skip:
            write_record(name, None)
            raise
        except Fail as e:
            write_record(name, failed_record(g, builds, runs, kernel, qversion, str(e)))
            raise
        timeout = int(os.environ.get("PHYX_SYSTEM_TIMEOUT") or g.get("timeout") or DEFAULT_TIMEOUT)
        con = boot(image, timeout)
        log = os.environ.get("PHYX_SYSTEM_LOG")
        if log:
            Path(log).write_text("".join(f"{line}\n" for line in con.lines))
        said = collect(con)
        verdicts, targets, errors = judge(g, runs, image, con, said)
        return report(g, name, builds, qversion, kernel, verdicts, targets, errors, con, work, image)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def tests():
    """Each system test, with its time limit and the fixtures it needs,
    once every file of the rig has been read and checked as each series a
    guest runs on reads it."""
    out = []
    for g in rigdata.tests():
        # The test's limit covers the boot and the runs, and the plan,
        # assembly and judging around them: the fetches and builds are
        # fixtures of their own.
        limit = int(g.get("timeout") or DEFAULT_TIMEOUT) + 120
        out.append(f"{rigdata.test_line(g)} {limit} " + " ".join(f for f, _ in fixtures(g)))
    return out


def main(argv):
    verb, args = (argv[1] if len(argv) > 1 else ""), argv[2:]
    try:
        if verb == "run" and len(args) >= 2:
            return run(args[0], args[1], args[2:])
        if verb == "qemu-check" and not args:
            return qemu_check()
        if verb == "tests" and not args:
            print("\n".join(tests()))
            return 0
        if verb == "prepare" and len(args) == 3:
            prepare(*args)
            return 0
        if verb == "fetch" and len(args) in (2, 3, 4):
            print(fetch_package(*args))
            return 0
        if verb == "version" and len(args) == 2:
            print(package_version(*args))
            return 0
        if verb == "plan" and len(args) >= 3:
            g = resolve(args[0], args[1])
            for r in plan_runs(g, args[2:]):
                print("|".join([str(r.index), r.phase, r.ns, r.key, r.label, r.target, r.operands, r.expected]))
            return 0
    except Skip as e:
        print(f"skipped: {e}", file=sys.stderr)
        if os.environ.get("CI") == "true":
            print("CI installs everything this test needs: failing", file=sys.stderr)
            return 1
        return 77
    except (Fail, rigdata.DataError) as e:
        print(f"{Path(args[0]).stem + '-' + args[1] + ': ' if verb == 'run' else ''}{e}", file=sys.stderr)
        return 1
    print(__doc__.split("\n\n")[0], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
