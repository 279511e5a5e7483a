# fetch.sh: sourced by reader_test.sh. Debian's kernel source of a series,
# fetched as the rig fetches its kernels: through the series' private apt
# lists (tests/system/rig.py: version, fetch), never the machine's own. The
# one place that knows how; the rest of the reader takes a directory of
# source.
#
# Needs: skip, fail, $python3, and $here the rig's tests/system.

# rig SERIES...: rig.py, its skip (77) passed on as ours.
rig() {
  local out rc
  out=$("$python3" "$here/rig.py" "$@") && rc=0 || rc=$?
  case $rc in
    0) printf '%s\n' "$out" ;;
    77) skip "the rig could not ${1} $3 on $2" ;;
    *) fail "rig.py $* failed" ;;
  esac
}

# source_version SERIES: the version of linux-source-SERIES its suites
# have today (looked up at most once a day, the last answer standing when
# apt cannot answer).
source_version() {
  rig version "$1" "linux-source-$1"
}

# source_fetch SERIES VERSION DIR: the source tree of that package in DIR,
# only the parts the reader reads (the drivers, net/, the headers, arch/
# for its few network drivers, the Makefile for the version).
source_fetch() {
  local deb
  deb=$(rig fetch "$1" "linux-source-$1" "$2" "$3/deb") || exit $?
  mkdir -p "$3/src"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -O --wildcards './usr/src/linux-source-*.tar.xz' |
    tar -xJ -C "$3/src" --strip-components=1 --wildcards '*/drivers/*' '*/net/*' '*/include/*' \
        '*/arch/*' 'linux-source-*/Makefile'
  rm -rf "$3/deb"
}
