// The MDIO bus read functions: what a read member is set to, where that
// is a function taking a struct mii_bus.
@r@
expression E;
identifier fn;
@@
E->read = \( fn \| &fn \);

@d@
identifier r.fn, b, a, g;
type T1, T2, T;
position p;
@@
T fn@p(struct mii_bus *b, T1 a, T2 g) { ... }

@script:python@
fn << r.fn;
p << d.p;
@@
print("mdio-read %s %s" % (p[0].file, fn))
