#!/usr/bin/env bash
# completion_test.sh SCRIPT: the first operand completes from the interface
# names in /sys/class/net and -h; nothing after it completes.
set -u
# shellcheck disable=SC1090
source "$1"
fail=0

# complete_words CWORD WORD...: what the completion offers, one per line, sorted.
complete_words() {
  COMP_CWORD=$1; shift
  COMP_WORDS=("$@")
  _phyx
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}
expect() {
  local label=$1 want=$2 got=$3
  if [ "$want" != "$got" ]; then
    printf 'FAIL %s\n  want: %s\n  got:  %s\n' "$label" "$(echo $want)" "$(echo $got)"; fail=1
  fi
}

names=$(ls /sys/class/net)
[ -n "$names" ] || { echo "skipped: no /sys/class/net here"; exit 77; }
first=$(echo "$names" | head -n 1)

expect "empty first word" "$(printf '%s\n' -h $names | sort)" "$(complete_words 1 phyx '')"
expect "prefix of $first" "$(echo "$names" | grep "^${first:0:1}" | sort)" \
  "$(complete_words 1 phyx "${first:0:1}")"
expect "dash" "-h" "$(complete_words 1 phyx -)"
expect "unknown prefix" "" "$(complete_words 1 phyx zz-none-)"
expect "register number" "" "$(complete_words 2 phyx "$first" '')"
expect "value" "" "$(complete_words 3 phyx "$first" 1 '')"
expect "after -h" "" "$(complete_words 2 phyx -h '')"
complete -p phyx | grep -q -- '-F _phyx' || { echo "FAIL: not registered for phyx"; fail=1; }

[ $fail -eq 0 ] && echo "completion offers -h and $(echo $names) for the first operand only"
exit $fail
