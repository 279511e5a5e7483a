/* What the stand-in kernel (fake_kernel.c) simulates, shared with the tests
 * that check what phyx prints against it. */
#ifndef PHYX_FAKE_PHY_H
#define PHYX_FAKE_PHY_H

/* Environment read by the stand-in:
 *   PHYX_FAKE_LOG   file that receives one line per intercepted call
 *   PHYX_FAKE_FAIL  SITE=ERRNO, SITE one of socket, query, read, write
 *   PHYX_FAKE_PHY   PHY address reported by the query (default below)
 *   PHYX_FAKE_STATE file holding the PHY's registers from one run to the
 *                   next: read when the stand-in loads (a missing or empty
 *                   file is the PHY as it comes from reset, below), written
 *                   anew after every request, so that a test can follow a
 *                   sequence of runs and read what the PHY was left with */
#define FAKE_DEFAULT_PHY 0x1

/* Register file of the simulated PHY, clause 22: 32 registers, the number
 * taken modulo 32 as some drivers do. Registers 2 and 3 (the identifier)
 * accept a write and keep their value. */
#define FAKE_REG_COUNT 32
#define FAKE_REG_INIT                                                                              \
    {                                                                                              \
        0x1140, 0x796d, 0x0022, 0x1622, 0x01e1, 0xc5e1, 0x000d, 0x2001                             \
    }

/* Registers 13 and 14 reach the MMDs as IEEE 802.3 Annex 22D has it.
 * Register 13: bits 15:14 the function (00 address, 01 data, 10 data with
 * post-increment on reads and writes, 11 data with post-increment on writes
 * only), bits 4:0 the MMD. Register 14 is the address register of that MMD
 * under function 00, each MMD having its own, and otherwise the MMD register
 * it points at. Of the other bits of register 13 the stand-in keeps what was
 * written, as it does for every plain register. */
#define FAKE_MMD_CTRL 13
#define FAKE_MMD_DATA 14
#define FAKE_MMD_COUNT 32

/* The MMD registers the PHY comes with: MMD, register, value, read-only.
 * A write to a read-only one changes nothing; any other register of any MMD
 * is storage that reads 0 until written, up to FAKE_MMD_REGS of them.
 *   3.1   PCS status 1: clock stop capable, receive link up, low-power ability
 *   3.2-3 PCS identifier, as registers 2 and 3
 *   3.20  EEE capability: 100BASE-TX and 1000BASE-T
 *   7.60  EEE advertisement: 100BASE-TX and 1000BASE-T, writable
 *   7.61  the link partner's EEE ability: 100BASE-TX
 *   31.0x8000-0x8001  a vendor's table */
#define FAKE_MMD_REGS 64
/* clang-format off */
#define FAKE_MMD_INIT                                                                              \
    {                                                                                              \
        {3, 1, 0x0046, 1}, {3, 2, 0x0022, 1}, {3, 3, 0x1622, 1}, {3, 20, 0x0006, 1},               \
        {7, 60, 0x0006, 0}, {7, 61, 0x0002, 1},                                                    \
        {31, 0x8000, 0x0010, 0}, {31, 0x8001, 0x0020, 0},                                          \
    }
/* clang-format on */

/* Register 31 selects a page of registers 16 to 30, as the kernel's realtek
 * driver has it on its PHYs (rtl821x_write_page in drivers/net/phy/realtek.c,
 * a reading of Linux 6.1's source). Page 0 is the plain register file;
 * pages 1 to FAKE_PAGES - 1 have registers of their own, all 0 but those
 * below; on any other page registers 16 to 30 read 0xffff and take no
 * write. */
#define FAKE_PAGE_SELECT 31
#define FAKE_PAGES 4
#define FAKE_PAGED_FIRST 16
#define FAKE_PAGED_LAST 30
/* Page, register, value. */
#define FAKE_PAGE_INIT                                                                             \
    {                                                                                              \
        {2, 16, 0x0a21}, {2, 17, 0x8000},                                                          \
    }

/* Bytes the query writes into the record beyond the MII data, at this offset
 * of ifr_ifru, so a test can see the same record handed on. */
#define FAKE_MARK_OFFSET 8
#define FAKE_MARK "KERNEL!"

#endif
