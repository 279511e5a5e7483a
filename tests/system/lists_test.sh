#!/usr/bin/env bash
# lists_test.sh: when the guest runner's private apt lists are read again
# (debian-cache.sh's apt_update), with apt-get a stand-in that counts its
# calls: once a day, at once when the series lists more architectures than
# the lists were read for, and not again within the hour after a failure
# for the same architectures.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL $*"; fail=1; }
# shellcheck source=debian-cache.sh
. "$here/debian-cache.sh"
# After the cache's own: no CI run fails for a skip here.
skip() { echo "skipped: $*"; exit 77; }
mkdir -p "$work/bin" "$work/cache/apt/S"
printf '#!/bin/sh\necho call >>"%s/calls"\nexit "$(cat "%s/status")"\n' "$work" "$work" >"$work/bin/apt-get"
chmod +x "$work/bin/apt-get"
PATH=$work/bin:$PATH cache=$work/cache apt_o=() max_age=86400
calls() { wc -l <"$work/calls" 2>/dev/null || echo 0; }
# update ARCHS STATUS WANT WHAT: apt_update with apt-get exiting STATUS
# must leave WANT calls in all.
update() {
  apt_archs=$1; echo "$2" >"$work/status"
  apt_update S 2>/dev/null
  [ "$(calls)" -eq "$3" ] || bad "$4: $(calls) calls of apt-get, not $3"
}
update "amd64"            0 1 "no lists yet"
update "amd64"            0 1 "lists read today"
update "amd64 i386"       0 2 "an architecture added"
update "amd64 i386"       0 2 "the same architectures again"
update "amd64 i386 armel" 1 3 "another added, apt failing"
update "amd64 i386 armel" 1 4 "the same, the lists not read for them yet"
update "amd64 i386 armel" 0 5 "the same, apt answering"
touch -d '2 days ago' "$work/cache/apt/S/updated"
update "amd64 i386 armel" 1 6 "a day later, apt failing"
update "amd64 i386 armel" 1 6 "within the hour of that failure"
[ $fail -eq 0 ] && echo "the lists are read again when they should be, and only then"
exit $fail
