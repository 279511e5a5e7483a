#!/bin/sh
# debian_sources_test.sh: where cmake/debian-sources.sh finds Debian's
# archive and its security archive, on made-up apt directories: one-line
# and deb822 files, options and comments, third-party sources beside
# Debian's, a disabled stanza, a mirror with no security line, the two
# variables, and a machine with no Debian source at all.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../cmake/debian-sources.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# case NAME WANT: debian_archive over $work/NAME prints WANT ("URL SECURITY",
# or "none" when it fails).
case_() {
  got=$( (debian_archive "$work/$1" 2>/dev/null && echo "$debian_url $debian_security_url") || echo none)
  [ "$got" = "$2" ] || { echo "FAIL $1: wanted '$2', got '$got'"; fail=1; }
}
mk() { mkdir -p "$work/$1/sources.list.d"; cat >"$work/$1/$2"; }

mk oneline sources.list <<'EOF'
# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian/ bookworm main contrib
deb-src http://src.example/debian bookworm main
deb http://mirror.example/debian-security bookworm-security main
EOF
case_ oneline "http://mirror.example/debian http://mirror.example/debian-security"

# Debian 12's own layout: a deb822 file whose stanzas carry comment lines,
# beside a third-party list whose suite ends in a release's name.
mk deb822 sources.list.d/debian.sources <<'EOF'
Types: deb
# a snapshot of the same
URIs: http://local.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://local.example/debian-security
Suites: bookworm-security
Components: main
EOF
printf 'deb https://vendor.example/apt cloud-sdk-bookworm main\n' >"$work/deb822/sources.list.d/vendor.list"
case_ deb822 "http://local.example/debian http://local.example/debian-security"

mk thirdparty sources.list.d/vendor.sources <<'EOF'
Types: deb
URIs: https://vendor.example/node
Suites: nodistro
Components: main

Types: deb
URIs: http://off.example/debian
Suites: trixie
Components: main
Enabled: no

Types: deb-src
URIs: http://src.example/debian
Suites: trixie
Components: main
EOF
case_ thirdparty none

# A mirror with no security line: the security archive beside it. An old
# release's "/updates" security suite is one too.
mk mirror sources.list <<'EOF'
deb http://proxy.example:3142/debian trixie main
EOF
case_ mirror "http://proxy.example:3142/debian http://proxy.example:3142/debian-security"
mk oldsecurity sources.list <<'EOF'
deb http://old.example/debian buster main
deb http://old.example/security buster/updates main
EOF
case_ oldsecurity "http://old.example/debian http://old.example/security"

got=$(PHYX_DEBIAN_ARCHIVE=http://set.example/debian; export PHYX_DEBIAN_ARCHIVE
      debian_archive "$work/thirdparty" && echo "$debian_url $debian_security_url")
[ "$got" = "http://set.example/debian http://set.example/debian-security" ] ||
  { echo "FAIL override: got '$got'"; fail=1; }
got=$(PHYX_DEBIAN_SECURITY=http://sec.example/s; export PHYX_DEBIAN_SECURITY
      debian_archive "$work/mirror" && echo "$debian_url $debian_security_url")
[ "$got" = "http://proxy.example:3142/debian http://sec.example/s" ] ||
  { echo "FAIL security override: got '$got'"; fail=1; }
msg=$(debian_archive "$work/thirdparty" 2>&1 >/dev/null)
case $msg in *PHYX_DEBIAN_ARCHIVE*) ;; *) echo "FAIL no archive: says '$msg'"; fail=1 ;; esac

[ $fail -eq 0 ] && echo "Debian's archive found in every layout"
exit $fail
