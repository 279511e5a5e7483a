#!/bin/sh
# examples_test.sh PAGE README PHYX FAKE_KERNEL SHELL...: runs the manual
# page's marked examples under SHELL (sh, bash, busybox sh) against the
# stand-in kernel, and checks every line they print and what they leave in the
# PHY's registers; README's marked examples, where it has any, must be the
# page's, word for word.
#
# In the page, an example is the .EX block between
#   .\" example:begin NAME      (a session: "# COMMAND" lines, each followed by
#                                 the lines it prints)
#   .\" example:code NAME       (shell code, sourced before every session)
# and a line .\" example:end. Each block is rendered by groff as man(1) shows
# it, so a test of the rendered text is a test of what a reader copies. In
# README, a fenced block between <!-- example:begin NAME --> and
# <!-- example:end --> repeats the page's example NAME.
#
# Every phyx run of a session meets one simulated PHY, carried from run to run
# in the stand-in's state file (PHYX_FAKE_STATE), which starts as the PHY
# comes from reset for each session. What a session leaves changed is checked
# against the table below, register 13 (the MMD pointer) included.
set -u
page=$1 readme=$2 tool=$3 fake=$4
shift 4
command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }
command -v "$1" >/dev/null || { echo "skipped: no $1 to run the examples with"; exit 77; }
"$@" -c true 2>/dev/null || { echo "skipped: '$*' runs no shell code"; exit 77; }
readelf -l "$tool" | grep -q 'program interpreter' ||
  { echo "skipped: a static phyx takes no preloaded stand-in kernel"; exit 77; }

# What each session leaves changed in the PHY, as lines of the state file
# (tests/fake_phy.h; values in hexadecimal). An example without a line here,
# or a line here without an example, fails the test.
changes() {
  case $1 in
  mmd-eee-read) echo "mmdaddr 0x07 0x003c" ;;
  mmd-function) echo "mmd 0x07 0x003c 0x0004 0" ;;
  page-function) echo "page 0x2 0x11 0x8001" ;;
  report) ;; # reads alone
  *) return 1 ;;
  esac
}
names="mmd-eee-read mmd-function page-function report"

fail=0
bad() { echo "$*"; fail=1; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# The blocks, as roff, one file each; a list of "KIND NAME" in page order.
awk -v dir="$work" '
  /^\.\\" example:(begin|code) / {
    if (name != "") { print "example " name " has no end" > "/dev/stderr"; exit 1 }
    kind = $2; sub(/^example:/, "", kind); name = $3
    print kind, name >> (dir "/list"); printf "" > (dir "/" name ".roff"); next
  }
  /^\.\\" example:end/ { name = ""; next }
  name != "" && !/^\.(EX|EE)$/ { print > (dir "/" name ".roff") }
' "$page" || fail=1
[ -s "$work/list" ] || { echo "no marked examples in $page"; exit 1; }
awk '{ print $2 }' "$work/list" | sort | uniq -d | sed 's/^/two examples are named /' | grep . &&
  fail=1

# render NAME: the block as man(1) shows it, without the indentation.
render() {
  { printf '.TH X 8\n.SH X\n.EX\n@@begin\n'; cat "$work/$1.roff"; printf '@@end\n.EE\n'; } |
    groff -man -Tutf8 -P-cbou -ww 2>"$work/groff.err" |
    sed -n '/^ *@@begin$/,/^ *@@end$/p' | sed '1d;$d' | sed 's/^       //'
  [ ! -s "$work/groff.err" ] || bad "example $1: groff warns: $(cat "$work/groff.err")"
}

while read -r kind name; do
  roff=$work/$name.roff
  # Within .EX a line starting with a dot or a quote would be a request, and
  # in UTF-8 groff turns a plain - or ' into a hyphen or a curly quote, so
  # shell code copied from the page would not run.
  grep -n "^[.']" "$roff" | sed "s/^/example $name: a request inside the block: /" | grep . &&
    fail=1
  sed 's/\\-//g; s/\\(aq//g; s/\\e//g' "$roff" | grep -n "[-'\`\\\\]" |
    sed "s/^/example $name: write \\\\- for -, \\\\(aq for ', \\\\e for a backslash: /" | grep . &&
    fail=1
  render "$name" >"$work/$name.txt"
  LC_ALL=C grep -n '[^ -~]' "$work/$name.txt" |
    sed "s/^/example $name renders a character that is not ASCII: /" | grep . && fail=1
  if [ "$kind" = code ]; then
    cat "$work/$name.txt" >>"$work/code.sh"
  else
    changes "$name" >/dev/null || bad "example $name: no expected changes in $0"
  fi
done <"$work/list"
for name in $names; do
  grep -qx "begin $name" "$work/list" || bad "$0 expects changes from example $name, not in the page"
done
: >>"$work/code.sh"

# phyx, as the examples call it, in front of the stand-in.
mkdir "$work/bin"
cat >"$work/bin/phyx" <<EOF
#!/bin/sh
LD_PRELOAD='$fake' PHYX_FAKE_PHY=1 PHYX_FAKE_STATE='$work/state' \\
  ASAN_OPTIONS=verify_asan_link_order=0 exec '$tool' "\$@"
EOF
chmod +x "$work/bin/phyx"
rm -f "$work/state"
PATH=$work/bin:$PATH phyx eth0 0 >/dev/null
mv "$work/state" "$work/reset" 2>/dev/null && [ -s "$work/reset" ] ||
  { echo "the stand-in kept no state in PHYX_FAKE_STATE"; exit 1; }

while read -r kind name; do
  [ "$kind" = begin ] || continue
  # Split the session into its commands and the lines each prints.
  rm -f "$work"/cmd.* "$work"/want.*
  n=0
  while IFS= read -r line; do
    case $line in
    '# '*) n=$((n + 1)); printf '%s\n' "${line#\# }" >"$work/cmd.$n"; : >"$work/want.$n" ;;
    *) [ $n -gt 0 ] || { bad "example $name: a line before its first command: $line"; break; }
       printf '%s\n' "$line" >>"$work/want.$n" ;;
    esac
  done <"$work/$name.txt"
  [ $n -gt 0 ] || bad "example $name has no command"

  cp "$work/reset" "$work/state"
  i=1
  while [ $i -le $n ]; do
    cmd=$(cat "$work/cmd.$i")
    PATH=$work/bin:$PATH timeout -s KILL 60 "$@" -c ". '$work/code.sh'
$cmd" </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    # phyx ends each line it prints with an empty one; the page leaves those out.
    grep -v '^$' "$work/out" >"$work/got"
    if ! cmp -s "$work/got" "$work/want.$i"; then
      bad "example $name: '$cmd' under $* printed:"
      sed 's/^/    /' "$work/got"
      echo "  where the page shows:"
      sed 's/^/    /' "$work/want.$i"
    fi
    [ $rc -eq 0 ] || bad "example $name: '$cmd' under $* ended with status $rc"
    [ ! -s "$work/err" ] || bad "example $name: '$cmd' under $* wrote to standard error: $(cat "$work/err")"
    i=$((i + 1))
  done

  # What the session changed: the lines of the state that are new.
  diff "$work/reset" "$work/state" | sed -n 's/^> //p' >"$work/changed"
  changes "$name" >"$work/expected"
  if ! cmp -s "$work/changed" "$work/expected"; then
    bad "example $name under $* leaves the PHY changed in:"
    sed 's/^/    /' "$work/changed"
    echo "  where $0 expects:"
    sed 's/^/    /' "$work/expected"
    grep '^reg 0x0d ' "$work/state" | grep -vxF "$(grep '^reg 0x0d ' "$work/reset")" |
      sed 's/^reg 0x0d /  register 13, the MMD pointer, is left at /'
  fi
done <"$work/list"

# The functions' failure, which the page describes: nothing on standard
# output, phyx's error line on standard error, a status that is not 0, and the
# PHY left alone, when the first read already fails.
for call in "mmd eth0 7 60" "paged eth0 31 2 16"; do
  cp "$work/reset" "$work/state"
  want=$(PATH=$work/bin:$PATH PHYX_FAKE_FAIL=read=5 phyx eth0 1 | head -n 1)
  PATH=$work/bin:$PATH PHYX_FAKE_FAIL=read=5 timeout -s KILL 60 "$@" -c ". '$work/code.sh'
$call" </dev/null >"$work/out" 2>"$work/err"
  rc=$?
  [ $rc -ne 0 ] || bad "'$call' under $* ended with status 0 when phyx could not read"
  [ ! -s "$work/out" ] || bad "'$call' under $* printed, when phyx could not read: $(cat "$work/out")"
  [ "$(cat "$work/err")" = "phyx: $want" ] ||
    bad "'$call' under $* wrote '$(cat "$work/err")' to standard error, not 'phyx: $want'"
  cmp -s "$work/reset" "$work/state" || bad "'$call' under $* changed the PHY when phyx could not read"
done

# README's copies.
awk -v dir="$work" '
  /^<!-- example:begin / { name = $3; print name > (dir "/readme.list"); printf "" > (dir "/readme." name); next }
  /^<!-- example:end -->/ { name = ""; next }
  name != "" && !/^```/ { print > (dir "/readme." name) }
  END { if (name != "") { print "README: example " name " has no end"; exit 1 } }
' "$readme" || fail=1
if [ -s "$work/readme.list" ]; then
  while read -r name; do
    if [ ! -f "$work/$name.txt" ]; then
      bad "README repeats example $name, which the page has not"
    elif ! cmp -s "$work/readme.$name" "$work/$name.txt"; then
      bad "README's example $name differs from the page's:"
      diff "$work/$name.txt" "$work/readme.$name" | sed 's/^/    /'
    fi
  done <"$work/readme.list"
fi

[ $fail -eq 0 ] && echo "the manual page's examples run under $* as the page shows"
exit $fail
