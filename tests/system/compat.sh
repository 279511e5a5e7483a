#!/usr/bin/env bash
# compat.sh [--check FILE | --update FILE]
#   The compatibility table of README.md, made from the system tests' data
#   beside this script: each guest file in guests/, each kernel series it
#   runs on (its "series" line, or every line of the file "series" that
#   lists its Debian architecture) and each of its nic lines, read with that
#   series' KEY@SERIES lines and its case file with that series' NAME@SERIES
#   cases. Every column comes from the conventional case names and their
#   expected outputs; where the data cannot say, the script fails naming the
#   file rather than guess. Series that give a NIC the same answers share a
#   row. A second table does the same for each iface line (interfaces that
#   are not NICs), between "<!-- compat-iface:begin -->" and
#   "<!-- compat-iface:end -->"; a nic line with no case file (-) has no row.
#     (no option)    prints the tables
#     --check FILE   compares them with the blocks between "<!-- compat:begin -->"
#                    and "<!-- compat:end -->" and between the iface markers
#                    in FILE: exit 1 and the diff when they differ
#     --update FILE  rewrites those blocks in place
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
begin='<!-- compat:begin -->' end='<!-- compat:end -->'
ibegin='<!-- compat-iface:begin -->' iend='<!-- compat-iface:end -->'

table() {
  local guests=("$here"/guests/*.guest)
  [ -e "${guests[0]}" ] || { echo "compat.sh: no guest files in $here/guests" >&2; return 1; }
  [ -f "$here/series" ] || { echo "compat.sh: no file $here/series" >&2; return 1; }
  # The file "arches" maps a guest's architecture to Debian's name; the
  # names it is known to have stand in where that file lacks one.
  awk -v want="${1:-nic}" -v casedir="$here/cases" -v seriesfile="$here/series" -v archfile="$here/arches" '
function die(where, msg) {
  printf "compat.sh: %s%s: %s\n", where, (on_series != "" ? " (series " on_series ")" : ""), msg > "/dev/stderr"
  failed = 1; exit 1
}
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
# A number as strtoul(3) reads it with base 0, kept to 16 bits, as phyx does.
function num(s,   neg, v, i, c, base, digits, d) {
  s = trim(s); neg = 0
  if (s ~ /^[-+]/) { neg = (substr(s, 1, 1) == "-"); s = substr(s, 2) }
  if (s ~ /^0[xX][0-9a-fA-F]/) { base = 16; s = substr(s, 3) }
  else if (s ~ /^0/) base = 8
  else base = 10
  digits = "0123456789abcdef"; v = 0
  for (i = 1; i <= length(s); i++) {
    d = index(digits, tolower(substr(s, i, 1))) - 1
    if (d < 0 || d >= base) break
    v = (v * base + d) % 65536
  }
  return neg ? (65536 - v) % 65536 : v
}
function hex(v) { return sprintf("0x%x", v) }
function in_list(item, list) { return index("," list ",", "," item ",") > 0 }

# Reads case file f as series s sees it into C: C[phase, name] = operands
# SUBSEP expected, and the names in order into N[1..], "phase SUBSEP name".
function read_cases(f, s,   path, line, phase, n, rest, p, base, key, k) {
  delete C; delete N; nc = 0; kind = ""
  path = casedir "/" f
  if ((getline line < path) < 0) die(f, "no such case file in " casedir)
  phase = "up"
  do {
    if (line ~ /^\[(down|up|lower-down|no-carrier)\]$/) { phase = substr(line, 2, length(line) - 2); continue }
    # Which network namespace a case runs in does not change its name.
    if (line ~ /^\[netns( [^ ]+)?\]$/) continue
    if (line ~ /^@kind[ \t]/) { kind = trim(substr(line, 6)); continue }
    if (line ~ /^[#@]/ || line == "") continue
    p = index(line, "|"); if (!p) die(f, "not NAME|OPERANDS|EXPECTED: " line)
    n = substr(line, 1, p - 1); rest = substr(line, p + 1)
    if (n ~ /@/) {
      base = substr(n, 1, index(n, "@") - 1)
      if (!in_list(s, substr(n, index(n, "@") + 1))) continue
      key = phase SUBSEP base
      if (key in C) { C[key] = cases_split(f, rest); continue }
      n = base
    }
    key = phase SUBSEP n
    if (key in C) continue
    C[key] = cases_split(f, rest); N[++nc] = key
  } while ((getline line < path) > 0)
  close(path)
  if (kind == "") die(f, "no \"@kind KIND\" line")
  if (kind !~ /^(own-handler|mii-library|phylib|phylink|fixed-link|none|passed-to-lower|no-phy|dsa-port|refused)$/) die(f, "unknown kind " kind)
}
function cases_split(f, rest,   p) {
  p = index(rest, "|"); if (!p) die(f, "not NAME|OPERANDS|EXPECTED: " rest)
  return substr(rest, 1, p - 1) SUBSEP substr(rest, p + 1)
}
function has(phase, n) { return (phase SUBSEP n) in C }
function operands(phase, n,   v) { split(C[phase, n], v, SUBSEP); return v[1] }
function expected(phase, n,   v) { split(C[phase, n], v, SUBSEP); return v[2] }
# The errno name of an error line, or a failure naming the case.
function ename(f, phase, n,   e) {
  e = expected(phase, n)
  if (e !~ /^\{E[A-Z0-9]+\}! "main" : line: [0-9]+\\n$/) die(f, n " expects no error line: " e)
  return substr(e, 2, index(e, "}") - 2)
}
# Splits a read or write line into L["addr"], L["reg"], L["value"] (numbers);
# returns "read", "write" or "".
function result(e,   w) {
  delete L
  if (e ~ /^read phy addr: 0x[0-9a-f]+  reg: 0x[0-9a-f]+   value : 0x[0-9a-f]+\\n\\n$/ ||
      e ~ /^write phy addr: 0x[0-9a-f]+  reg: 0x[0-9a-f]+  value : 0x[0-9a-f]+\\n\\n$/) {
    sub(/\\n\\n$/, "", e); split(e, w, / +/)
    L["addr"] = num(w[4]); L["reg"] = num(w[6]); L["value"] = num(w[9])
    return w[1]
  }
  return ""
}
function words(phase, n, W) { return split(operands(phase, n), W, / +/) }

# The query is refused once up too (a driver with no MII requests): every
# later request ends there with the same error.
function query_refused(f) { return has("up", "bind_only_refused") ? ename(f, "up", "bind_only_refused") : "" }

function col_down(f,   n) {
  if (has("down", "down_bind")) {
    if (expected("down", "down_bind") != "") die(f, "down_bind expects output; a refusal is down_bind_refused")
    return "answers"
  }
  if (has("down", "down_bind_refused")) return ename(f, "down", "down_bind_refused")
  die(f, "no down_bind or down_bind_refused case under [down]")
}

# yes: a read line shows another PHY address than the write lines (which
# show the query answer as it was) or another register than the operand;
# no: none does, and a read of a register of 32 or more shows it as asked;
# –: none does, and no such read is answered.
function col_masked(f, refused,   i, key, ph, n, W, addrs, naddrs, reads, high) {
  for (i = 1; i <= nc; i++) {
    split(N[i], key, SUBSEP); ph = key[1]; n = key[2]
    if (result(expected(ph, n)) == "write") { addrs[L["addr"]] = 1; naddrs++ }
  }
  for (i = 1; i <= nc; i++) {
    split(N[i], key, SUBSEP); ph = key[1]; n = key[2]
    if (result(expected(ph, n)) != "read") continue
    if (words(ph, n, W) != 2) die(f, n " shows a read line for operands " operands(ph, n))
    reads++
    if (naddrs && !(L["addr"] in addrs)) return "yes"
    if (L["reg"] != num(W[2])) return "yes"
    if (num(W[2]) >= 32) high = 1
  }
  if (!reads && refused != "") return "–"
  # A read of 32 or more refused (the fixed PHY of the PHY library on 6.12) shows
  # nothing either way.
  if (!high && has("up", "reg_0x20_refused")) return "–"
  if (!high) die(f, "no read of a register of 32 or more (reg_0x20) shows whether the record is masked")
  return "no"
}

function col_writes(f, refused,   W, r) {
  if (has("up", "advertise_write_a_refused")) return "refused " ename(f, "up", "advertise_write_a_refused")
  if (has("up", "advertise_write_a_ignored")) return "ignored"
  if (has("up", "advertise_write_a")) {
    if (words("up", "advertise_write_a", W) != 3 || result(expected("up", "advertise_write_a")) != "write")
      die(f, "advertise_write_a is not a write of register 4")
    if (has("up", "advertise_read_a_changed")) r = "advertise_read_a_changed"
    else if (has("up", "advertise_read_a")) r = "advertise_read_a"
    else die(f, "advertise_write_a is not read back by advertise_read_a")
    if (result(expected("up", r)) != "read") die(f, r " expects no read line")
    if (L["value"] == num(W[3])) {
      if (r ~ /_changed$/) die(f, r " reads the value written")
      return "taken"
    }
    if (r !~ /_changed$/) die(f, "advertise_read_a reads another value than written: name it advertise_read_a_changed, or the write advertise_write_a_ignored")
    return "changed by the PHY"
  }
  if (refused != "") return "refused " refused
  die(f, "no advertise_write_a, advertise_write_a_ignored or advertise_write_a_refused case")
}

# register 0: it reads what a read of register 0 reads; otherwise what it reads.
function col_reg20(f, refused,   out, v, i, key, ph, n, W, control) {
  if (has("up", "reg_0x20_refused")) out = "refused " ename(f, "up", "reg_0x20_refused")
  else if (has("up", "reg_0x20")) {
    if (result(expected("up", "reg_0x20")) != "read") die(f, "reg_0x20 expects no read line")
    v = L["value"]
    for (i = 1; i <= nc; i++) {
      split(N[i], key, SUBSEP); ph = key[1]; n = key[2]
      if (words(ph, n, W) == 2 && num(W[2]) == 0 && result(expected(ph, n)) == "read") control[L["value"]] = 1
    }
    out = (v in control) ? "register 0" : "reads " hex(v)
  } else if (refused != "") return "refused " refused
  else die(f, "no reg_0x20 or reg_0x20_refused case")
  if (has("up", "write_0x20_refused")) out = out "; writes refused " ename(f, "up", "write_0x20_refused")
  else if (has("up", "alias_write_0x20_refused")) out = out "; writes refused " ename(f, "up", "alias_write_0x20_refused")
  return out
}

# The MMD block: mmd_select, mmd_address and mmd_function write 13, 14 and
# 13 again (the data function), mmd_function_back reads 13, mmd_read reads
# 14, mmd_restore writes 13. Each is there plain, _refused or (a read of 13
# that does not give the function back) _ignored. mmd_case(f, n) sets
# M_name[n] to the name found, M_refused[n] to its errno name or "", and
# for a line that is not an error M_value[n] to the value it shows.
function mmd_case(f, n, reg, nwords,   v, W, kind) {
  if (has("up", n)) M_name[n] = n
  else if (has("up", n "_refused")) M_name[n] = n "_refused"
  else if (has("up", n "_ignored")) M_name[n] = n "_ignored"
  else die(f, "no " n " (nor " n "_refused, " n "_ignored) case under [up]: the MMD block is mmd_select, mmd_address, mmd_function, mmd_function_back, mmd_read, mmd_restore")
  v = M_name[n]
  if (words("up", v, W) != nwords || num(W[2]) != reg) die(f, v " is not a " (nwords == 3 ? "write" : "read") " of register " reg ": " operands("up", v))
  M_refused[n] = ""
  if (v ~ /_refused$/) { M_refused[n] = ename(f, "up", v); return }
  kind = result(expected("up", v))
  if (kind != (nwords == 3 ? "write" : "read")) die(f, v " expects no " (nwords == 3 ? "write" : "read") " line")
  M_value[n] = L["value"]
  if (nwords == 3 && L["value"] != num(W[3])) die(f, v " shows another value than it writes")
}
# refused E (all six, one error); or which requests are refused; or taken
# (13 reads the data function back) or ignored, with what 14 reads.
function col_mmd(f,   i, n, wr, all, wset, rset, out, back, fn) {
  delete M_name; delete M_refused; delete M_value
  mmd_case(f, "mmd_select", 13, 3); mmd_case(f, "mmd_address", 14, 3); mmd_case(f, "mmd_function", 13, 3)
  mmd_case(f, "mmd_function_back", 13, 2); mmd_case(f, "mmd_read", 14, 2); mmd_case(f, "mmd_restore", 13, 3)
  split("mmd_select mmd_address mmd_function mmd_restore", wr, " ")
  all = M_refused["mmd_select"]
  for (i = 1; i <= 4; i++) {
    n = wr[i]
    if (M_refused[n] != "" && !in_list(M_refused[n], wset)) wset = (wset == "" ? "" : wset ",") M_refused[n]
    if (M_refused[n] != all) all = ""
  }
  for (i = 1; i <= 2; i++) {
    n = (i == 1 ? "mmd_function_back" : "mmd_read")
    if (M_refused[n] != "" && !in_list(M_refused[n], rset)) rset = (rset == "" ? "" : rset ",") M_refused[n]
    if (M_refused[n] != all) all = ""
  }
  if (all != "") return "refused " all
  if (wset != "") { gsub(/,/, ", ", wset); out = "writes refused " wset }
  if (M_refused["mmd_function_back"] != "") {
    gsub(/,/, ", ", rset)
    if (M_refused["mmd_read"] != "") return out (out == "" ? "reads refused " : "; reads ") rset
    return out (out == "" ? "" : "; ") "13 reads refused " rset "; 14 reads " hex(M_value["mmd_read"])
  }
  if (M_refused["mmd_function"] != "") die(f, "mmd_function is refused but mmd_function_back reads 13: what it reads says nothing of the function")
  back = M_name["mmd_function_back"]; fn = M_value["mmd_function"]
  if (back !~ /_ignored$/ && M_value["mmd_function_back"] != fn)
    die(f, "mmd_function_back reads another value than mmd_function wrote: name it mmd_function_back_ignored")
  if (back ~ /_ignored$/ && M_value["mmd_function_back"] == fn) die(f, back " reads the value mmd_function wrote")
  out = (out == "" ? "" : out "; ") (back ~ /_ignored$/ ? "ignored" : "taken")
  if (M_refused["mmd_read"] != "") return out "; 14 refused " M_refused["mmd_read"]
  if (back ~ /_ignored$/) {
    if (M_value["mmd_read"] == M_value["mmd_function_back"]) return out " (reads " hex(M_value["mmd_read"]) ")"
    return out " (13 reads " hex(M_value["mmd_function_back"]) ", 14 " hex(M_value["mmd_read"]) ")"
  }
  if (M_refused["mmd_address"] == "" && M_value["mmd_read"] == M_value["mmd_address"])
    return out "; 14 reads " hex(M_value["mmd_read"]) ", as written"
  return out "; 14 reads " hex(M_value["mmd_read"])
}

BEGIN {
  while ((getline line < archfile) > 0) { if (line ~ /^[a-z]/) { split(line, w, /[ \t]+/); debarch[w[1]] = w[2] } }
  close(archfile)
  while ((getline line < seriesfile) > 0) {
    sub(/#.*/, "", line); if (line !~ /[^ \t]/) continue
    ns = split(trim(line), w, /[ \t]+/)
    order[++nseries] = w[1]
    for (i = 3; i <= ns; i++) has_arch[w[1], w[i]] = 1
  }
  close(seriesfile)
  if (!nseries) die(seriesfile, "no series")
  for (gi = 1; gi < ARGC; gi++) guest(ARGV[gi])
  if (want == "iface") {
    print "| Board | Arch | Series | Interface | Kind | Down | Register 1 | Register 2 | Writes | Lower down | No carrier | From another namespace |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|"
  } else {
    print "| Board | Arch | Series | Driver | Kind | Down | Masked read line | Writes | Register 0x20 | MMD (13/14) |"
    print "|---|---|---|---|---|---|---|---|---|---|"
  }
  for (r = 1; r <= nrows; r++) print "| " row_board[r] " | " row_arch[r] " | " row_series[r] " | " row_rest[r] " |"
  exit 0
}

# guest_settings(g, s): the guest file as series s reads it (s "" for the
# lines every series reads): garch, gruns, gboard, nics[1..nn].
function guest_settings(g, s,   path, line, key, rest, w, i, nw) {
  garch = ""; gruns = ""; gboard = ""; nn = 0; delete nics; ni = 0; delete ifaces
  path = g
  while ((getline line < path) > 0) {
    sub(/#.*/, "", line); line = trim(line); if (line == "") continue
    key = line; sub(/[ \t].*/, "", key); rest = trim(substr(line, length(key) + 1))
    if (key ~ /@/) { if (s == "" || !in_list(s, substr(key, index(key, "@") + 1))) continue; key = substr(key, 1, index(key, "@") - 1) }
    if (key == "arch") { split(rest, w, /[ \t]+/); garch = w[1] }
    else if (key == "series") gruns = rest
    else if (key == "qemu") {
      nw = split(rest, w, /[ \t]+/); gboard = ""
      for (i = 2; i < nw; i++) if (w[i] == "-M" || w[i] == "-machine") { gboard = w[i + 1]; sub(/,.*/, "", gboard) }
    }
    else if (key == "iface") { split(rest, w, /[ \t]+/); if (w[2] == "") die(g, "iface needs NAME CASES: " rest); ifaces[++ni] = w[1] " " w[2] }
    else if (key == "nic") { if (split(rest, w, /[ \t]+/) != 4) die(g, "nic needs KIND MODEL DRIVER CASES: " rest); nics[++nn] = w[3] " " w[4] }
  }
  close(path)
}

# The series guest file g runs on, into runs[1..]; returns how many. Its
# own "series" line, or every series that has its architecture.
function guest_runs(g, runs,   name, i, nr) {
  name = g; sub(/.*\//, "", name)
  guest_settings(g, "")
  if (garch == "") die(name, "no arch line")
  if (!(garch in debarch)) die(name, "architecture " garch " is in no line of arches")
  nr = 0; delete runs
  if (gruns != "") nr = split(gruns, runs, /[ \t]+/)
  else for (i = 1; i <= nseries; i++) if ((order[i], debarch[garch]) in has_arch) runs[++nr] = order[i]
  return nr
}

# The columns of the row of a NIC, after its name, from case file f.
function nic_row(f,   refused) {
  refused = query_refused(f)
  return kind " | " col_down(f) " | " col_masked(f, refused) " | " col_writes(f, refused) " | " col_reg20(f, refused) " | " col_mmd(f)
}
# A register read by case n (or refused, as n_refused), else "refused" with
# the error of the query when every request is, else "–".
function col_read(f, phase, n, refused) {
  if (has(phase, n)) {
    if (result(expected(phase, n)) != "read") die(f, n " expects no read line")
    return hex(L["value"])
  }
  if (has(phase, n "_refused")) return "refused " ename(f, phase, n "_refused")
  return refused != "" ? "refused " refused : "–"
}
# A phase with the lower NIC down or without carrier: its query (PREFIX_bind
# or PREFIX_bind_refused) and, where there is one, its read of register 1.
function col_phase(f, phase, p,   out) {
  if (has(phase, p "_bind_refused")) return ename(f, phase, p "_bind_refused")
  if (!has(phase, p "_bind")) return "–"
  out = "answers"
  if (has(phase, p "_status")) out = out ", register 1 " col_read(f, phase, p "_status", "")
  return out
}
# The columns of the row of an iface line, after its name, from case file f.
function iface_row(f,   refused, other) {
  # Asked from the namespace it is not in, the interface is not found;
  # its other answers are those inside its own.
  other = has("up", "other_netns_refused") ? ename(f, "up", "other_netns_refused") : "–"
  refused = query_refused(f)
  return kind " | " col_down(f) " | " col_read(f, "up", "status", refused) " | " \
         col_read(f, "up", "id_high", refused) " | " col_writes(f, refused) " | " \
         col_phase(f, "lower-down", "lower_down") " | " col_phase(f, "no-carrier", "no_carrier") " | " other
}
# The rows of guest file g for the table wanted: one per nic line (iface
# line) and the series that answer alike. NIC rows come in the order first
# seen; iface rows in the order of the iface lines, those of each line by
# their first series.
function guest(g,   name, runs, i, j, s, nr, n, w, tuple, ngroups, glist, gline, k, r, lines) {
  name = g; sub(/.*\//, "", name)
  nr = guest_runs(g, runs)
  ngroups = 0; delete glist; delete gseries
  for (i = 1; i <= nr; i++) {
    s = runs[i]; on_series = s
    guest_settings(g, s)
    if (gboard == "") die(name, "no qemu -M MACHINE: the board is not named")
    n = (want == "iface" ? ni : nn)
    for (j = 1; j <= n; j++) {
      if (want == "iface") { split(ifaces[j], w, " "); read_cases(w[2], s); tuple = iface_row(w[2]) }
      else {
        split(nics[j], w, " ")
        # A NIC with no case file is only there for an iface line to stack on.
        if (w[2] == "-") continue
        read_cases(w[2], s); tuple = nic_row(w[2])
      }
      tuple = gboard SUBSEP w[1] " | " tuple
      if (tuple in gseries) gseries[tuple] = gseries[tuple] ", " s
      else { glist[++ngroups] = tuple; gseries[tuple] = s; gline[tuple] = j }
    }
  }
  lines = (want == "iface" ? ni : 1)
  for (j = 1; j <= lines; j++)
    for (k = 1; k <= ngroups; k++) {
      if (want == "iface" && gline[glist[k]] != j) continue
      split(glist[k], w, SUBSEP)
      r = ++nrows
      row_board[r] = w[1]; row_arch[r] = garch; row_series[r] = gseries[glist[k]]; row_rest[r] = w[2]
    }
  on_series = ""
}
END { if (failed) exit 1 }
' "${guests[@]}"
}

# The block between the markers $1 and $2 in file $3, markers left out.
block_of() {
  awk -v b="$1" -v e="$2" '$0 == e { on = 0 } on { print } $0 == b { on = 1; seen = 1 }
    END { if (!seen) exit 1 }' "$3"
}
# check_block BEGIN END TABLE FILE: exit 1 and the diff when they differ.
check_block() {
  local have
  have=$(block_of "$1" "$2" "$4") || { echo "compat.sh: no line '$1' in $4" >&2; exit 1; }
  grep -qxF "$2" "$4" || { echo "compat.sh: no line '$2' in $4" >&2; exit 1; }
  if [ "$3" != "$have" ]; then
    echo "The compatibility table between '$1' and '$2' in $4 is not the one the guest and case files give"
    echo "(regenerate it: tests/system/compat.sh --update README.md):"
    diff -u --label "$4" --label "tests/system/compat.sh" <(printf '%s\n' "$have") <(printf '%s\n' "$3") || true
    exit 1
  fi
}
# update_block BEGIN END TABLE FILE: the block rewritten in place.
update_block() {
  local tmp
  if ! grep -qxF "$1" "$4" || ! grep -qxF "$2" "$4"; then
    echo "compat.sh: $4 needs the lines '$1' and '$2'" >&2; exit 1
  fi
  tmp=$(mktemp)
  # The table through the environment: awk -v would read its backslashes.
  TABLE=$3 awk -v b="$1" -v e="$2" '
    $0 == b { print; print ENVIRON["TABLE"]; skip = 1; next } $0 == e { skip = 0 } !skip { print }' "$4" >"$tmp"
  # In place, so the file keeps its mode and owner.
  cat "$tmp" >"$4"
  rm -f "$tmp"
}

case ${1:-} in
  '') table; echo; table iface ;;
  --check)
    [ $# -eq 2 ] || { echo "usage: $0 [--check FILE | --update FILE]" >&2; exit 2; }
    nics=$(table) ifaces=$(table iface)
    check_block "$begin" "$end" "$nics" "$2"
    check_block "$ibegin" "$iend" "$ifaces" "$2"
    echo "the compatibility tables in $2 are the ones the guest and case files give" ;;
  --update)
    [ $# -eq 2 ] || { echo "usage: $0 [--check FILE | --update FILE]" >&2; exit 2; }
    nics=$(table) ifaces=$(table iface)
    update_block "$begin" "$end" "$nics" "$2"
    update_block "$ibegin" "$iend" "$ifaces" "$2" ;;
  *) echo "usage: $0 [--check FILE | --update FILE]" >&2; exit 2 ;;
esac
