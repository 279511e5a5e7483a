#!/bin/sh
# hardening_test.sh BUILD...: the phyx that cmake --install puts into sbin is
# hardened as Debian's own packages are: PIE, fortified functions, read-only
# relocations and immediate binding. Every line of hardening-check's report
# is judged (judge below), so that a check a newer hardening-check adds is
# looked at rather than passed unread.
set -u
command -v hardening-check >/dev/null ||
  { echo "skipped: needs hardening-check (apt-get install devscripts)"; exit 77; }
. "$(dirname "$0")/builds.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# judge CHECK RESULT: true when RESULT is what this build must give for
# CHECK, a line " CHECK: RESULT" of the report.
judge() {
  case $1 in
    "Position Independent Executable" | "Read-only relocations" | "Immediate binding")
      [ "$2" = yes ] ;;
    "Fortify Source functions")
      case $2 in "yes"*) ;; *) false ;; esac ;;
    # No function here has an array or an address-taken local for the stack
    # protector to guard.
    "Stack protected")
      case $2 in yes | "no, not found! (ignored)") ;; *) false ;; esac ;;
    # Never a failure for hardening-check: "unknown" where it finds none of
    # the x86 probes, which no frame here is large enough to need, and for
    # another architecture, whose code the host's objdump cannot read.
    "Stack clash protection")
      case $2 in yes | "unknown, "*) ;; *) false ;; esac ;;
    # x86's CET note, which Debian 12's start files do not carry.
    "Control flow integrity")
      case $2 in yes | "no, not found! (ignored)") ;; *) false ;; esac ;;
    # Debian 13's hardening-check: AArch64's BTI and PAC note
    # (-mbranch-protection), which no other architecture has and Debian 12's
    # hardening=+all does not ask for.
    "Branch Protection")
      case $2 in yes | "no, not found! (ignored)") ;; *) false ;; esac ;;
    *) false ;;
  esac
}

# Debian 12's hardening-check knows no --nobranchprotection.
opts="--nostackprotector --nocfprotection"
hardening-check --help 2>&1 | grep -q -- --nobranchprotection &&
  opts="$opts --nobranchprotection"

fail=0 n=0
for build in "$@"; do
  absent "$build" && continue
  n=$((n + 1))
  cmake --install "$build" --prefix "$tmp/$n" >/dev/null || { echo "install failed for $build"; fail=1; continue; }
  bin=$tmp/$n/sbin/phyx
  # shellcheck disable=SC2086
  hardening-check $opts "$bin" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  bad=0
  # The first line names the file; the checks follow, one a line.
  sed -n '2,$p' "$tmp/out" | grep -v '^$' >"$tmp/checks"
  for check in "Position Independent Executable" "Fortify Source functions" \
    "Read-only relocations" "Immediate binding"; do
    grep -q "^ $check: " "$tmp/checks" || { echo "not reported: $check"; bad=1; }
  done
  while IFS= read -r line; do
    check=${line#" "}; check=${check%%: *}
    judge "$check" "${line#*: }" || { echo "judged wrong: $line"; bad=1; }
  done <"$tmp/checks"
  # The host's objdump cannot disassemble another architecture's code, and
  # says so; anything else on standard error is news.
  if grep -vx "objdump: can't disassemble for architecture UNKNOWN!" "$tmp/err" | grep -q .; then
    echo "unexpected messages:"; cat "$tmp/err"; bad=1
  fi
  [ $rc -eq 0 ] || { echo "hardening-check failed ($rc)"; bad=1; }
  if [ $bad -ne 0 ]; then
    echo "not hardened: the build in $build"; cat "$tmp/out"; fail=1
  fi
done
[ $n -gt 0 ] || { echo "no binary was built"; fail=1; }
exit $fail
