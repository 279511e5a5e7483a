#!/bin/sh
# hardening_test.sh BUILD...: the phyx that cmake --install puts into sbin is
# hardened as Debian's own packages are: PIE, fortified functions, read-only
# relocations and immediate binding. The stack protector check is left out
# because no function here has an array or an address-taken local for it to
# guard, and the CET check because Debian 12's start files carry no CET note.
set -u
command -v hardening-check >/dev/null ||
  { echo "skipped: needs hardening-check (apt-get install devscripts)"; exit 77; }
. "$(dirname "$0")/builds.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0 n=0
for build in "$@"; do
  absent "$build" && continue
  n=$((n + 1))
  cmake --install "$build" --prefix "$tmp/$n" >/dev/null || { echo "install failed for $build"; fail=1; continue; }
  hardening-check --nostackprotector --nocfprotection "$tmp/$n/sbin/phyx" ||
    { echo "not hardened: the build in $build"; fail=1; }
done
[ $n -gt 0 ] || { echo "no binary was built"; fail=1; }
exit $fail
