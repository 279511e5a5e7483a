#!/bin/busybox sh
# guest-init.sh: the init of every guest the runner (rig.py) boots. It does
# the same steps on every board; what they work on comes from the plan,
# files under /plan that the runner writes into the initramfs, one item a
# line, fields apart by "|":
#   modules           FILE                     insmod'ed in this order
#   nics              I|DRIVER|DEVICE          nic line I's interface, found
#                                              by its driver (and device)
#   texts             LABEL|NUMBERS|ENAMES     the C library's texts of those
#                                              errnos, from that build's
#                                              strerror helper in one run
#   ifaces            I|NAME|NS|COMMAND        iface line I, made by COMMAND
#                                              or waited for by NAME
#   runs-down-nic, runs-down-iface, runs-up, runs-lower-down, runs-no-carrier
#                     INDEX|TARGET|NS|LABEL|OPERANDS
#                                              one run of phyx: TARGET "-",
#                                              nic:I or iface:NAME gives $IF;
#                                              /runner makes them
#   lowers-lower-down, lowers-no-carrier   L   the nic lines set down, or
#                                              whose carrier the runner drops
#   carrier-up        L                        the nic lines with cases, whose
#                                              carrier is waited for once up
#   settle-lower-down, settle-no-carrier   NAME|NS   the ifaces of that phase
# Everything the host learns it learns from lines on the console that
# start "@@", each sent as it happens, so that a guest that hangs has said
# all it did before (doc/DEVELOPING.md, "The guest's messages", lists them).
# Each run costs the guest one vfork, of phyx itself, by /runner
# (tests/runner.c), which sends each run's result as it ends. The script's
# own variables start with "_": an iface's COMMAND is run here too, with
# $NAME, $IF_0, $IF_1 ... and ifname.
export PATH=/sbin:/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mkdir -p /run/netns
# Every run is a new process, and qemu translates guest code once per
# virtual address: with the addresses of ld.so and the C library the same
# in every process, their code is translated once for all the runs
# (doc/DEVELOPING.md, "Measurements", says what it saves).
echo 0 > /proc/sys/kernel/randomize_va_space
echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6
echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6
# Debian's busybox runs its own applet before a program of that name on
# PATH; a function comes before both. The runner puts the host's iproute2
# in /sbin where busybox's ip makes too few kinds of link.
if [ -x /sbin/ip ]; then ip() { /sbin/ip "$@"; }; fi

while read -r _m; do insmod "/lib/modules/$_m" || echo "@@insmod-failed $_m"; done </plan/modules

# pause: a tenth of a second, waited out by the shell itself, on a FIFO that
# no one writes to, where a sleep would be a busybox forked and run for
# every poll. The runs of phyx do not inherit it.
mkfifo /tmp/pause && exec 9<>/tmp/pause
pause() { read -r -t 0.1 _ <&9; }

# find_if DRIVER [DEVICE]: sets _if to the interface whose device is bound
# to DRIVER (and is named DEVICE), once it has probed, else to nothing.
# cd -P follows the links, so that the polls below run no readlink or
# basename, each a process (what that costs under emulation:
# doc/DEVELOPING.md, "Measurements").
find_if() {
  _if=''
  for _d in /sys/class/net/*; do
    cd -P "$_d/device/driver" 2>/dev/null || continue
    [ "${PWD##*/}" = "$1" ] || continue
    if [ -n "$2" ]; then cd -P "$_d/device" && [ "${PWD##*/}" = "$2" ] || continue; fi
    _if=${_d##*/}; break
  done
  cd /
}
# ifname DRIVER [DEVICE]: that interface's name, for an iface's COMMAND.
ifname() { find_if "$@"; [ -z "$_if" ] || echo "$_if"; }
# inns NS COMMAND...: COMMAND in network namespace NS, or here with no NS.
inns() { if [ -n "$1" ]; then _ns=$1; shift; ip netns exec "$_ns" "$@"; else shift; "$@"; fi; }
# carrier NAME [NS]: sets _c to what the interface's carrier reads, empty
# if nothing (it cannot be read while the interface is down); read by the
# shell itself where no namespace is to be entered.
carrier() {
  _c=''
  if [ -n "$2" ]; then _c=$(ip netns exec "$2" cat "/sys/class/net/$1/carrier" 2>/dev/null)
  else read -r _c 2>/dev/null <"/sys/class/net/$1/carrier" || _c=''; fi
}

# run_all FILE: each run of FILE, $IF in its operands being the target's
# interface: the runner is given the nic lines' interfaces in their order.
run_all() {
  [ -s "$1" ] || return 0
  echo "@@phase ${1#/plan/runs-}"
  _plan=$1 _i=0
  set --
  while [ $_i -lt $_nics ]; do eval "set -- \"\$@\" \"\$IF_$_i\""; _i=$((_i + 1)); done
  /runner "$_plan" "$@" 9<&-
}
# settle FILE lost|has: waits (5 s at most, for all of them together) until
# no iface of FILE has carrier, or until each has: a bond learns of its
# slave's loss or return only at its next MII poll, and an iface that keeps
# its carrier (dsa_loop's ports with their conduit down) must not hold up
# each one after it.
settle() {
  _n=0
  while IFS='|' read -r _name _ns; do
    if [ "$2" = lost ]; then
      while carrier "$_name" "$_ns"; [ "$_c" = 1 ] && [ $_n -lt 50 ]; do pause; _n=$((_n + 1)); done
    else
      while carrier "$_name" "$_ns"; [ "$_c" != 1 ] && [ $_n -lt 50 ]; do pause; _n=$((_n + 1)); done
    fi
  done <"$1"
}
# lower_carrier L: sets _c to the carrier of nic line L's interface.
lower_carrier() { eval "carrier \"\$IF_$1\""; }

_nics=0
while IFS='|' read -r _i _driver _dev; do
  _nics=$((_nics + 1)) _n=0
  find_if "$_driver" "$_dev"
  while [ -z "$_if" ] && [ $_n -lt 200 ]; do pause; _n=$((_n + 1)); find_if "$_driver" "$_dev"; done
  eval "IF_$_i=\$_if"
  eval "echo \"@@if $_i \$IF_$_i\""
done </plan/nics
while IFS='|' read -r _label _nums _enames; do
  # shellcheck disable=SC2086 # the numbers are words apart
  "/strerror-$_label" $_nums >/tmp/texts
  for _e in $_enames; do IFS= read -r _t; echo "@@text $_label $_e $_t"; done </tmp/texts
done </plan/texts

run_all /plan/runs-down-nic
# Interfaces made from the NICs, once those have answered while down; one
# that no command makes (a switch port a driver creates) is waited for.
while IFS='|' read -r _i NAME _ns _cmd; do
  if [ -n "$_cmd" ]; then
    { eval "$_cmd"; } </dev/null >/tmp/make.o 2>&1
    _s=$?
    echo "@@made $_i $_s"
    if [ $_s != 0 ]; then while IFS= read -r _l; do echo "@@made-out $_i $_l"; done </tmp/make.o; fi
  else
    _n=0
    while ! inns "$_ns" [ -e "/sys/class/net/$NAME" ] && [ $_n -lt 200 ]; do pause; _n=$((_n + 1)); done
    inns "$_ns" [ -e "/sys/class/net/$NAME" ]
    echo "@@made $_i $?"
  fi
done </plan/ifaces
run_all /plan/runs-down-iface

# A phylib or phylink driver attaches its PHY when the interface comes up,
# and some drivers answer no MII request before that.
while IFS='|' read -r _i _driver _dev; do eval "ip link set \"\$IF_$_i\" up"; done </plan/nics
while IFS='|' read -r _i _name _ns _cmd; do inns "$_ns" ip link set "$_name" up; done </plan/ifaces
# The NICs' readings are those of a link that is up, as a user makes them:
# each NIC with cases is waited for (5 s at most, for all of them together)
# until it has carrier, or a register 1 read at once would catch a PHY in
# the middle of its autonegotiation.
_n=0
while read -r _l; do
  while lower_carrier "$_l"; [ "$_c" != 1 ] && [ $_n -lt 50 ]; do pause; _n=$((_n + 1)); done
done </plan/carrier-up
run_all /plan/runs-up

if [ -s /plan/lowers-lower-down ]; then
  for _l in $(cat /plan/lowers-lower-down); do eval "ip link set \"\$IF_$_l\" down"; done
  settle /plan/settle-lower-down lost
  run_all /plan/runs-lower-down
  for _l in $(cat /plan/lowers-lower-down); do eval "ip link set \"\$IF_$_l\" up"; done
fi

if [ -s /plan/lowers-no-carrier ]; then
  # The runner drops the carrier on qemu's side (set_link) when asked, once
  # the lowers have their link again (they may just have come up) and the
  # ifaces have noticed.
  for _l in $(cat /plan/lowers-no-carrier); do
    _n=0
    while lower_carrier "$_l"; [ "$_c" != 1 ] && [ $_n -lt 100 ]; do pause; _n=$((_n + 1)); done
  done
  settle /plan/settle-no-carrier has
  # All the lowers at once: each driver notices its lost link in its own
  # time (e1000's watchdog every 2 s), and those times need not add up.
  for _l in $(cat /plan/lowers-no-carrier); do echo "@@carrier $_l"; done
  _n=0
  for _l in $(cat /plan/lowers-no-carrier); do
    while lower_carrier "$_l"; [ "$_c" != 0 ] && [ $_n -lt 200 ]; do pause; _n=$((_n + 1)); done
    echo "@@dropped $_l ${_c:-unreadable}"
  done
  settle /plan/settle-no-carrier lost
  run_all /plan/runs-no-carrier
fi

echo "@@done"
poweroff -f
