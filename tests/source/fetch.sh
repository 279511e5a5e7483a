# fetch.sh: sourced by reader_test.sh. Debian's kernel source of a series,
# fetched as the rig fetches its kernels: through the series' private apt
# lists (tests/system/debian-cache.sh: apt_for, lookup, download), never the
# machine's own. The one place that knows how; the rest of the reader takes
# a directory of source.
#
# Needs: say, fail, $cache, and $here the rig's tests/system (debian-cache.sh
# defines skip).

# shellcheck source=../system/debian-cache.sh
. "$here/debian-cache.sh"

# source_version SERIES: the version of linux-source-SERIES its suites
# have today (looked up at most once a day, the last answer standing when
# apt cannot answer).
source_version() {
  apt_for "$1"
  lookup "$1" "linux-source-$1" candidate "linux-source-$1" ||
    skip "apt knows no linux-source-$1 on $1, and the cache has none"
}

# source_fetch SERIES VERSION DIR: the source tree of that package in DIR,
# only the parts the reader reads (the drivers, net/, the headers, arch/
# for its few network drivers, the Makefile for the version).
source_fetch() {
  local deb
  apt_for "$1"
  apt_update "$1"
  deb=$(download "linux-source-$1" "$2" "$3/deb") || skip "cannot download linux-source-$1 $2"
  mkdir -p "$3/src"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -O --wildcards './usr/src/linux-source-*.tar.xz' |
    tar -xJ -C "$3/src" --strip-components=1 --wildcards '*/drivers/*' '*/net/*' '*/include/*' \
        '*/arch/*' 'linux-source-*/Makefile'
  rm -rf "$3/deb"
}
