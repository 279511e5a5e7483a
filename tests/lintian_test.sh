#!/bin/sh
# lintian_test.sh BUILD...: the Debian package that cpack makes in each BUILD
# passes lintian with no error and no warning. A BUILD that holds no binary
# (a cross build whose compiler is missing) is named and passed over, except
# under CI=true; with no lintian at all the test says skipped.
set -u
command -v lintian >/dev/null && command -v cpack >/dev/null ||
  { echo "skipped: needs lintian and cpack (apt-get install lintian)"; exit 77; }
. "$(dirname "$0")/builds.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0 n=0
for build in "$@"; do
  absent "$build" && continue
  n=$((n + 1)) out=$tmp/$n
  (cd "$build" && cpack -G DEB -B "$out" >/dev/null) || { echo "cpack failed in $build"; fail=1; continue; }
  for deb in "$out"/*.deb; do
    # Info and pedantic tags are advice; errors and warnings fail the test.
    if report=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1 |
                grep -v 'running with root privileges'); [ -z "$report" ]; then
      echo "lintian-clean: $(basename "$deb")"
    else
      echo "lintian on $(basename "$deb"):"; echo "$report"; fail=1
    fi
  done
done
[ $n -gt 0 ] || { echo "no package was built"; fail=1; }
exit $fail
