/* Macros spatch cannot parse through without the kernel's headers, given
   their shape here (--macro-file): a declaration by macro at the start of a
   function makes it drop the whole function. */
#define __ETHTOOL_DECLARE_LINK_MODE_MASK(name) unsigned long name[2]
