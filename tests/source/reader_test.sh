#!/usr/bin/env bash
# reader_test.sh read|doc: the source reader on each series it reads (6.1
# and 6.12: Debian's linux-source-6.1 and -6.12), then
#   read: the two engines' agreement (reader.py read) and every measured
#         driver's answer against the reading (reader.py check);
#   doc:  doc/drivers-read.md against what the reader prints.
# The cache (PHYX_SYSTEM_CACHE, the system tests' own, under reader/)
# keeps what the reader printed, keyed by the source package's version and
# a hash of the reader's own files, not the source: the source is fetched
# again only when one of those changes. Exit 77 (skipped) where the source
# cannot be fetched or spatch is missing; under CI=true, 1.
set -euo pipefail
mode=${1:-read}
reader=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$reader/../.." && pwd)
# The rig (rig.py, which fetches the source) is in $here.
here=$top/tests/system
say() { echo "reader: $*" >&2; }
fail() { say "$*"; exit 1; }
skip() {
  say "skipped: $*"
  if [ "${CI:-}" = true ]; then say "CI installs everything this test needs: failing"; exit 1; fi
  exit 77
}
python3=$(command -v /usr/bin/python3 || command -v python3 || true)
cache=${PHYX_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/phyx-system}
# shellcheck source=fetch.sh
. "$reader/fetch.sh"
series_read="6.1 6.12"
for t in apt-get dpkg-deb tar xz flock sha256sum; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done
[ -n "$python3" ] || skip "python3 is not installed"
command -v spatch >/dev/null || skip "spatch is not installed (coccinelle)"
key=$(cd "$reader" && cat ./*.py ./*.sh cocci/* engines | sha256sum | cut -c1-16)
mkdir -p "$cache/reader"
outs=()
for s in $series_read; do
  v=$(source_version "$s")
  out=$cache/reader/$s-${v//:/%3a}-$key.jsonl
  (
    flock 9
    if [ ! -s "$out" ]; then
      tmp=$(mktemp -d "${TMPDIR:-/tmp}/reader.XXXXXX")
      trap 'rm -rf "$tmp"' EXIT
      say "fetching linux-source-$s $v"
      start=$(date +%s)
      source_fetch "$s" "$v" "$tmp"
      say "fetched and unpacked in $(( $(date +%s) - start )) s"
      "$python3" "$reader/reader.py" read "$tmp/src" "$out" "$v" || exit $?
      # One reading per series: those of older versions or code go.
      for old in "$cache/reader/$s"-*.jsonl; do [ "$old" = "$out" ] || rm -f "$old"; done
    else
      say "linux-source-$s $v: the cache's reading ($out)"
    fi
  ) 9>"$cache/reader/.lock-$s" || exit $?
  outs+=("$s=$out")
done
case $mode in
  read) "$python3" "$reader/reader.py" check "${outs[@]}" ;;
  doc) "$python3" "$reader/reader.py" doc --check "$top/doc/drivers-read.md" "${outs[@]}" ;;
  update) "$python3" "$reader/reader.py" doc --update "$top/doc/drivers-read.md" "${outs[@]}" ;;
  *) fail "usage: $0 read|doc|update" ;;
esac
