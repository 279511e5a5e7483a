/* Stand-in for the kernel at the system-call boundary, loaded with LD_PRELOAD
 * in front of phyx. It answers socket, ioctl and close, simulates one PHY,
 * fails a chosen site with a chosen errno, and logs every call with the bytes
 * of the request record before and after it (see fake_phy.h). */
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

static int (*real_socket)(int, int, int);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_close)(int);
/* Like the kernel's generic MII library, which masks phy_id and reg_num to 5
 * bits in the record that a read hands back (a write's record is not copied
 * back to the caller at all). */
static int mask_on_read;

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
        mii->val_out = regs[mii->reg_num % FAKE_REG_COUNT];
        return 0;
    case SIOCGMIIREG:
        if (failing("read"))
            return -1;
        if (mask_on_read) {
            mii->phy_id &= 0x1f;
            mii->reg_num &= 0x1f;
        }
        mii->val_out = regs[mii->reg_num % FAKE_REG_COUNT];
        return 0;
    case SIOCSMIIREG:
        if (failing("write"))
            return -1;
        if (mii->reg_num % FAKE_REG_COUNT != 2 && mii->reg_num % FAKE_REG_COUNT != 3)
            regs[mii->reg_num % FAKE_REG_COUNT] = mii->val_in;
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
