// Each net_device_ops table and the handler its ndo_eth_ioctl names.
@r@
identifier ops, fn;
position p;
@@
struct net_device_ops ops@p = { ..., .ndo_eth_ioctl = fn, ... };

@script:python@
ops << r.ops;
fn << r.fn;
p << r.p;
@@
print("ioctl %s %s %s" % (p[0].file, ops, fn))
