#!/usr/bin/env bash
# offline_test.sh GUEST SERIES BUILDS...
#   Runs a guest that has already run with apt-get and apt-cache failing at
#   once and every look-up due: the guest must still pass, with its kernel,
#   busybox and qemu from the cache, and say that apt gave no answer. The
#   host's qemu programs fail too: the guest runs the cache's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3=$(command -v /usr/bin/python3 || command -v python3)
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for t in apt-get apt-cache; do
  printf '#!/bin/sh\necho "%s: no network here" >&2\nexit 100\n' "$t" >"$stubs/$t"
  chmod +x "$stubs/$t"
done
for t in $("$python3" "$here/rigdata.py" emulators); do
  printf '#!/bin/sh\necho "%s: the host'"'"'s qemu ran" >&2\nexit 1\n' "$t" >"$stubs/$t"
  chmod +x "$stubs/$t"
done
out=$(PATH=$stubs:$PATH PHYX_SYSTEM_LOOKUP_AGE=0 "$python3" "$here/rig.py" run "$@" 2>&1) && rc=0 || rc=$?
printf '%s\n' "$out" | grep -v '^ok '
[ "$rc" -eq 0 ] || { echo "the guest did not pass with apt failing (status $rc)"; exit 1; }
grep -q 'apt gave no answer' <<<"$out" || { echo "the guest did not say that apt gave no answer"; exit 1; }
