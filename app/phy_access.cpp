// One run's conversation with the kernel about one interface's PHY: the request
// record, the control socket, the three MII requests and the lines they print.
#include "phy_access.h"

#include <cstdio>
#include <cstring>

#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int sockfd;

namespace
{

// Tags identify the failure site in the error line; scripts match on them, so
// they never change.
constexpr int tag_socket = 45;
constexpr int tag_query = 49;
constexpr int tag_read = 58;
constexpr int tag_write = 67;

// The whole run uses this one record: the kernel's answer to the PHY query
// (phy_id, and whatever else the driver leaves in it) travels on unchanged to
// the register request, so the PHY address always comes from the interface.
ifreq ifr;

// The MII data lives at the start of ifr_ifru, as the kernel's if_mii() sees it.
mii_ioctl_data *mii;

// "%m" shows the errno of the call that failed right before, so nothing may
// run in between. glibc's printf reads errno before it formats anything;
// musl's reads it only when formatting reaches "%m", after writing whatever
// comes first, and a write to stdout that failed would have changed it. So
// "%m" stays the first thing in the format. Every site names "main": the
// line's form is fixed, only the tag tells sites apart.
void print_error(int tag)
{
    printf("%m! \"%s\" : line: %d\n", "main", tag);
}

} // namespace

bool phy_bind(const char *name)
{
    memset(&ifr, 0, sizeof ifr);
    // At most IFNAMSIZ - 1 bytes: the last byte stays zero, so the name is
    // always terminated. A longer name is cut without a word.
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);

    // A local datagram socket is enough: the kernel routes MII requests made on
    // any socket to the named device. Nothing is ever sent on it.
    sockfd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sockfd < 0) {
        print_error(tag_socket);
        return false;
    }
    if (ioctl(sockfd, SIOCGMIIPHY, &ifr) < 0) {
        print_error(tag_query);
        return false;
    }
    mii = reinterpret_cast<mii_ioctl_data *>(&ifr.ifr_ifru);
    return true;
}

void phy_read(uint16_t reg)
{
    mii->reg_num = reg;
    if (ioctl(sockfd, SIOCGMIIREG, &ifr) < 0) {
        print_error(tag_read);
        return;
    }
    printf("read phy addr: 0x%x  reg: 0x%x   value : 0x%x\n\n", unsigned{mii->phy_id},
           unsigned{mii->reg_num}, unsigned{mii->val_out});
}

void phy_write(uint16_t reg, uint16_t value)
{
    mii->reg_num = reg;
    mii->val_in = value;
    if (ioctl(sockfd, SIOCSMIIREG, &ifr) < 0) {
        print_error(tag_write);
        return;
    }
    // The value shown is the one asked for; the register is not read back.
    printf("write phy addr: 0x%x  reg: 0x%x  value : 0x%x\n\n", unsigned{mii->phy_id},
           unsigned{mii->reg_num}, unsigned{mii->val_in});
}

void phy_close()
{
    // Nothing useful can follow a failed close of a socket that carried only
    // ioctls, so its result is not looked at.
    close(sockfd);
}
