/* Stand-in for the kernel at the system-call boundary, loaded with LD_PRELOAD
 * in front of phyx. It answers socket, ioctl and close, simulates one PHY
 * (its clause-22 registers, its MMDs behind registers 13 and 14, and a page
 * register), fails a chosen site with a chosen errno, and logs every call
 * with the bytes of the request record before and after it (see
 * fake_phy.h). */
#define _GNU_SOURCE
#include "fake_phy.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int log_fd = -1;
static int fake_fd = -1;
static char fail_site[16];
static int fail_errno;
static unsigned phy_addr = FAKE_DEFAULT_PHY;
static unsigned short regs[FAKE_REG_COUNT] = FAKE_REG_INIT;

/* Registers 16 to 30 of pages 1 and up; page 0's are in regs. */
#define PAGED_COUNT (FAKE_PAGED_LAST - FAKE_PAGED_FIRST + 1)
static unsigned short banked[FAKE_PAGES][PAGED_COUNT];

struct mmd_reg {
    unsigned char dev;
    unsigned short reg;
    unsigned short value;
    unsigned char read_only;
};
static const struct mmd_reg mmd_init[] = FAKE_MMD_INIT;
static struct mmd_reg mmd_regs[FAKE_MMD_REGS];
static unsigned mmd_used;
static unsigned short mmd_addr[FAKE_MMD_COUNT];

/* Each run of phyx is a process of its own, so a sequence of runs sees one
 * PHY only through this file. */
static const char *state_path;

static int (*real_socket)(int, int, int);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_close)(int);
/* Like the kernel's generic MII library, which masks phy_id and reg_num to 5
 * bits in the record that a read hands back (a write's record is not copied
 * back to the caller at all). */
static int mask_on_read;

static void reset_phy(void)
{
    static const unsigned short init_pages[][3] = FAKE_PAGE_INIT;
    for (size_t i = 0; i < sizeof init_pages / sizeof init_pages[0]; i++)
        banked[init_pages[i][0]][init_pages[i][1] - FAKE_PAGED_FIRST] = init_pages[i][2];
    mmd_used = sizeof mmd_init / sizeof mmd_init[0];
    memcpy(mmd_regs, mmd_init, sizeof mmd_init);
}

/* The file holds one register a line, as save_state writes it; a file that is
 * missing or empty leaves the PHY as it comes from reset. */
static void load_state(void)
{
    FILE *f = fopen(state_path, "r");
    if (!f)
        return;
    char line[128];
    int any_mmd = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned a, b, c, d;
        if (sscanf(line, "reg %x %x", &a, &b) == 2 && a < FAKE_REG_COUNT) {
            regs[a] = (unsigned short)b;
        } else if (sscanf(line, "page %x %x %x", &a, &b, &c) == 3 && a > 0 && a < FAKE_PAGES &&
                   b >= FAKE_PAGED_FIRST && b <= FAKE_PAGED_LAST) {
            banked[a][b - FAKE_PAGED_FIRST] = (unsigned short)c;
        } else if (sscanf(line, "mmdaddr %x %x", &a, &b) == 2 && a < FAKE_MMD_COUNT) {
            mmd_addr[a] = (unsigned short)b;
        } else if (sscanf(line, "mmd %x %x %x %x", &a, &b, &c, &d) == 4) {
            if (!any_mmd)
                mmd_used = 0;
            any_mmd = 1;
            if (mmd_used < FAKE_MMD_REGS)
                mmd_regs[mmd_used++] = (struct mmd_reg){(unsigned char)a, (unsigned short)b,
                                                        (unsigned short)c, (unsigned char)d};
        }
    }
    fclose(f);
}

static void save_state(void)
{
    FILE *f = fopen(state_path, "w");
    if (!f)
        abort();
    for (unsigned r = 0; r < FAKE_REG_COUNT; r++)
        fprintf(f, "reg 0x%02x 0x%04x\n", r, regs[r]);
    for (unsigned p = 1; p < FAKE_PAGES; p++)
        for (unsigned r = 0; r < PAGED_COUNT; r++)
            fprintf(f, "page 0x%x 0x%02x 0x%04x\n", p, r + FAKE_PAGED_FIRST, banked[p][r]);
    for (unsigned d = 0; d < FAKE_MMD_COUNT; d++)
        fprintf(f, "mmdaddr 0x%02x 0x%04x\n", d, mmd_addr[d]);
    for (unsigned i = 0; i < mmd_used; i++)
        fprintf(f, "mmd 0x%02x 0x%04x 0x%04x %u\n", mmd_regs[i].dev, mmd_regs[i].reg,
                mmd_regs[i].value, mmd_regs[i].read_only);
    if (fclose(f) != 0)
        abort();
}

__attribute__((constructor)) static void fake_init(void)
{
    real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");

    const char *path = getenv("PHYX_FAKE_LOG");
    if (path)
        log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char *fail = getenv("PHYX_FAKE_FAIL");
    if (fail && sscanf(fail, "%15[a-z]=%d", fail_site, &fail_errno) != 2)
        fail_site[0] = 0;
    const char *phy = getenv("PHYX_FAKE_PHY");
    if (phy)
        phy_addr = (unsigned)strtoul(phy, NULL, 0);
    mask_on_read = getenv("PHYX_FAKE_MASK") != NULL;
    reset_phy();
    state_path = getenv("PHYX_FAKE_STATE");
    if (state_path)
        load_state();
}

static void log_line(const char *text)
{
    if (log_fd >= 0 && write(log_fd, text, strlen(text)) < 0)
        abort();
}

static void log_record(char *out, size_t size, const char *label, const struct ifreq *r)
{
    const unsigned char *bytes = (const unsigned char *)r;
    size_t used = strlen(out);
    used += (size_t)snprintf(out + used, size - used, " %s ", label);
    for (size_t i = 0; i < sizeof *r && used + 3 < size; i++)
        used += (size_t)snprintf(out + used, size - used, "%02x", bytes[i]);
}

static int failing(const char *site)
{
    return strcmp(fail_site, site) == 0;
}

int socket(int domain, int type, int protocol)
{
    char line[128];
    int fd;
    if (failing("socket")) {
        fd = -1;
    } else {
        fd = real_socket(domain, type, protocol);
        fake_fd = fd;
    }
    snprintf(line, sizeof line, "socket %d %d %d -> %d\n", domain, type, protocol, fd);
    log_line(line);
    if (fd < 0)
        errno = fail_errno;
    return fd;
}

static struct mmd_reg *mmd_find(unsigned dev, unsigned reg)
{
    for (unsigned i = 0; i < mmd_used; i++)
        if (mmd_regs[i].dev == dev && mmd_regs[i].reg == reg)
            return &mmd_regs[i];
    return NULL;
}

/* The register of register 14 under the function register 13 names: the
 * MMD's address register, or the MMD register it points at. NULL where a read
 * gives 0 or a write changes nothing: a register never written, a read-only
 * one written, a new one with no room left to store it. */
static unsigned short *mmd_target(int writing)
{
    const unsigned function = regs[FAKE_MMD_CTRL] >> 14;
    const unsigned dev = regs[FAKE_MMD_CTRL] & (FAKE_MMD_COUNT - 1);
    if (function == 0)
        return &mmd_addr[dev];
    struct mmd_reg *r = mmd_find(dev, mmd_addr[dev]);
    if (!r && writing && mmd_used < FAKE_MMD_REGS) {
        r = &mmd_regs[mmd_used++];
        *r = (struct mmd_reg){(unsigned char)dev, mmd_addr[dev], 0, 0};
    }
    /* 10 moves the address on after a read or a write, 11 after a write. */
    if (function == 2 || (function == 3 && writing))
        mmd_addr[dev]++;
    if (r && writing && r->read_only)
        return NULL;
    return r ? &r->value : NULL;
}

/* The register that a clause-22 number reaches; NULL where there is none. */
static unsigned short *c22_target(unsigned reg)
{
    const unsigned page = regs[FAKE_PAGE_SELECT];
    if (reg >= FAKE_PAGED_FIRST && reg <= FAKE_PAGED_LAST && page != 0)
        return page < FAKE_PAGES ? &banked[page][reg - FAKE_PAGED_FIRST] : NULL;
    return &regs[reg];
}

static unsigned short phy_read_reg(unsigned reg)
{
    if (reg == FAKE_MMD_DATA) {
        const unsigned short *r = mmd_target(0);
        return r ? *r : 0;
    }
    const unsigned short *r = c22_target(reg);
    return r ? *r : 0xffff;
}

static void phy_write_reg(unsigned reg, unsigned short value)
{
    if (reg == 2 || reg == 3)
        return;
    unsigned short *r = reg == FAKE_MMD_DATA ? mmd_target(1) : c22_target(reg);
    if (r)
        *r = value;
}

/* Answers a request the way the kernel's PHY library does: the query reports
 * the address and, like the kernel, goes on to read the register named in
 * the record. */
static int answer(unsigned long request, struct ifreq *r)
{
    struct mii_ioctl_data *mii = (struct mii_ioctl_data *)&r->ifr_ifru;
    switch (request) {
    case SIOCGMIIPHY:
        if (failing("query"))
            return -1;
        mii->phy_id = (unsigned short)phy_addr;
        memcpy((char *)&r->ifr_ifru + FAKE_MARK_OFFSET, FAKE_MARK, sizeof FAKE_MARK);
        mii->val_out = phy_read_reg(mii->reg_num % FAKE_REG_COUNT);
        return 0;
    case SIOCGMIIREG:
        if (failing("read"))
            return -1;
        if (mask_on_read) {
            mii->phy_id &= 0x1f;
            mii->reg_num &= 0x1f;
        }
        mii->val_out = phy_read_reg(mii->reg_num % FAKE_REG_COUNT);
        return 0;
    case SIOCSMIIREG:
        if (failing("write"))
            return -1;
        phy_write_reg(mii->reg_num % FAKE_REG_COUNT, mii->val_in);
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    if (fd != fake_fd ||
        (request != SIOCGMIIPHY && request != SIOCGMIIREG && request != SIOCSMIIREG))
        return real_ioctl(fd, request, arg);

    char line[512];
    snprintf(line, sizeof line, "ioctl %d 0x%lx", fd, request);
    log_record(line, sizeof line, "in", arg);
    int rc = answer(request, arg);
    if (state_path)
        save_state();
    log_record(line, sizeof line, "out", arg);
    snprintf(line + strlen(line), sizeof line - strlen(line), " rc %d\n", rc);
    log_line(line);
    if (rc < 0)
        errno = fail_errno ? fail_errno : ENOTTY;
    return rc;
}

int close(int fd)
{
    char line[64];
    snprintf(line, sizeof line, "close %d\n", fd);
    log_line(line);
    return real_close(fd);
}
