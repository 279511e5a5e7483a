// Each ndo_eth_ioctl handler whose every path first answers an error when
// the interface is not running, and that error.
@r@
identifier ops, fn;
@@
struct net_device_ops ops = { ..., .ndo_eth_ioctl = fn, ... };

@d@
identifier r.fn, dev, ifr, cmd;
expression E;
constant C;
position p;
type T1, T2, T3;
@@
int fn@p(T1 dev, T2 ifr, T3 cmd) {
  ...
  if (!netif_running(E))
    return -C;
  ...
}

@script:python@
fn << r.fn;
C << d.C;
p << d.p;
@@
print("running %s %s %s" % (p[0].file, fn, C))
