/* What the stand-in kernel (fake_kernel.c) simulates, shared with the tests
 * that check what phyx prints against it. */
#ifndef PHYX_FAKE_PHY_H
#define PHYX_FAKE_PHY_H

/* Environment read by the stand-in:
 *   PHYX_FAKE_LOG   file that receives one line per intercepted call
 *   PHYX_FAKE_FAIL  SITE=ERRNO, SITE one of socket, query, read, write
 *   PHYX_FAKE_PHY   PHY address reported by the query (default below) */
#define FAKE_DEFAULT_PHY 0x1

/* Register file of the simulated PHY, clause 22: 32 registers, the number
 * taken modulo 32 as some drivers do. Registers 2 and 3 (the identifier)
 * accept a write and keep their value. */
#define FAKE_REG_COUNT 32
#define FAKE_REG_INIT                                                                              \
    {                                                                                              \
        0x1140, 0x796d, 0x0022, 0x1622, 0x01e1, 0xc5e1, 0x000d, 0x2001                             \
    }

/* Bytes the query writes into the record beyond the MII data, at this offset
 * of ifr_ifru, so a test can see the same record handed on. */
#define FAKE_MARK_OFFSET 8
#define FAKE_MARK "KERNEL!"

#endif
