#!/usr/bin/env python3
"""kimage.py KERNEL CACHED: the kernel file qemu is to boot, printed.

Debian's armhf kernels are zImages: a decompressor with the kernel behind
it, xz-compressed, which under emulation takes seconds of every boot to
unpack (doc/DEVELOPING.md, "Measurements"). For such a KERNEL this writes
CACHED once (again when KERNEL is newer): the kernel decompressed, as a
U-Boot image of type kernel_noload, and prints CACHED. Any other KERNEL is
printed as it is.

qemu's ARM loader (hw/arm/boot.c, load_uimage_as) places a kernel_noload
image 32 MiB into RAM, its 64-byte header there and the data right after
it, and enters it at the header's entry point plus that address. The
kernel works out where RAM starts from where it runs (head.S,
__fixup_pv_table), as its start less TEXT_OFFSET, which must be 16 MiB
aligned up to 5.10 (2 MiB from 5.12): so the data is the Image behind
TEXT_OFFSET less 64 bytes of zeros, and the entry the Image's start. The
RAM below that start, 32 MiB, goes unused; every guest has 256 MiB or more.
TEXT_OFFSET differs between kernels (0x208000 in Debian's, for the Meson
SoCs among their platforms; 0x8000 is the default) and is in no header: it
is read from the decompressor's code (compressed/head.S, CONFIG_AUTO_ZRELADDR),
which takes the start of RAM as its own address and 0xf8000000
(and rX, rX, #0xf8000000) and adds TEXT_OFFSET to it (add r4, rX, #TEXT_OFFSET).
A zImage where that is not found goes to qemu as it is.

A zImage is known by its magic at 0x24 (arch/arm/boot/compressed/head.S);
its payload is the first xz stream with the kernel's CRC32 check in its
header (xz_wrap.sh, --check=crc32), followed by the Image's size, 4 bytes
little-endian (size_append, scripts/Makefile.lib), which the result must
match.
"""
import lzma
import os
import struct
import sys
import zlib

ZIMAGE_MAGIC = 0x016F2818
# The stream header of an xz stream with CRC32 checks: magic, flags, CRC32.
XZ_CRC32_HEADER = b"\xfd7zXZ\x00\x00\x01\x69\x22\xde\x36"
IH_MAGIC, IH_OS_LINUX, IH_ARCH_ARM, IH_TYPE_KERNEL_NOLOAD, IH_COMP_NONE = 0x27051956, 5, 2, 14, 0


def arm_imm(ins):
    """The immediate of an ARM data-processing instruction: 8 bits rotated
    right by twice the 4-bit rotation."""
    rot, value = (ins >> 8) & 0xF, ins & 0xFF
    return ((value >> (2 * rot)) | (value << (32 - 2 * rot))) & 0xFFFFFFFF


def text_offset(data):
    """TEXT_OFFSET as the zImage's decompressor adds it, or None."""
    words = struct.unpack_from(f"<{min(len(data), 0x4000) // 4}I", data)
    for i, ins in enumerate(words):
        rx = (ins >> 12) & 0xF
        if ins & 0xFFF00FFF != 0xE200033E or (ins >> 16) & 0xF != rx:
            continue
        for add in words[i + 1:i + 32]:
            if add & 0xFFF0F000 == 0xE2804000 and (add >> 16) & 0xF == rx:
                offset = arm_imm(add)
                return offset if offset % 0x1000 == 0 and 64 <= offset < 0x1000000 else None
    return None


def image_of(data):
    """The Image inside zImage DATA, or None where DATA is none."""
    if len(data) < 0x28 or struct.unpack_from("<I", data, 0x24)[0] != ZIMAGE_MAGIC:
        return None
    at = data.find(XZ_CRC32_HEADER)
    if at < 0:
        return None
    dec = lzma.LZMADecompressor(lzma.FORMAT_XZ)
    image = dec.decompress(data[at:])
    if not dec.eof or len(dec.unused_data) < 4:
        raise SystemExit("kimage: the zImage's xz stream ends early")
    size = struct.unpack_from("<I", dec.unused_data, 0)[0]
    if size != len(image):
        raise SystemExit(f"kimage: the zImage says its Image is {size} bytes, the stream gave {len(image)}")
    return image


def noload(image, offset):
    pad = offset - 64
    body = bytes(pad) + image
    head = struct.pack(">IIIIIIIBBBB32s", IH_MAGIC, 0, 0, len(body), 0, pad, zlib.crc32(body),
                       IH_OS_LINUX, IH_ARCH_ARM, IH_TYPE_KERNEL_NOLOAD, IH_COMP_NONE, b"Linux")
    return head[:4] + struct.pack(">I", zlib.crc32(head)) + head[8:] + body


def main(kernel, cached):
    if os.path.isfile(cached) and os.path.getmtime(cached) >= os.path.getmtime(kernel):
        print(cached)
        return
    with open(kernel, "rb") as f:
        data = f.read()
    image = image_of(data)
    offset = image is not None and text_offset(data)
    if not offset:
        print(kernel)
        return
    # Written aside and renamed: guests sharing the tree may write it at once.
    tmp = f"{cached}.{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(noload(image, offset))
    os.replace(tmp, cached)
    print(cached)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        sys.exit(2)
    main(*sys.argv[1:])
