/* The same run as phyx, written as the plainest C: the yardstick that
 * compare.sh holds the C++ build against. Keep its calls in step with app/. */
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* Socket, PHY query and register request form one else-if chain, so a failed step prints its tag
   and skips the rest, while the one static record carries the PHY address from the query into the
   register request. */
static int fd;
static struct ifreq req;

int main(int argc, char **argv)
{
    /* Points into req itself, so fields set here go straight into the next ioctl and its answers
       are read back without copying. */
    struct mii_ioctl_data *data = (struct mii_ioctl_data *)&req.ifr_ifru;

    if (argc < 2 || strcmp(argv[1], "-h") == 0) {
        puts("phyx:");
        puts("read operation: phyx reg_addr");
        puts("write operation: phyx reg_addr value");
        puts("For example:");
        puts("phyx eth0 1");
        puts("phyx eth0 0 0x12\n");
        return 0;
    }
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, argv[1], IFNAMSIZ - 1);
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        /* %m formats the current errno, so no other call may come between the failure and this
           line. */
        printf("%m! \"%s\" : line: %d\n", "main", 45);
    } else if (ioctl(fd, SIOCGMIIPHY, &req) < 0) {
        /* The query has already run when argc is tested; two arguments, or five and more, end here
           without output. */
        printf("%m! \"%s\" : line: %d\n", "main", 49);
    } else if (argc == 3) {
        data->reg_num = (unsigned short)strtoul(argv[2], NULL, 0);
        if (ioctl(fd, SIOCGMIIREG, &req) < 0)
            printf("%m! \"%s\" : line: %d\n", "main", 58);
        else
            printf("read phy addr: 0x%x  reg: 0x%x   value : 0x%x\n\n", data->phy_id, data->reg_num,
                   data->val_out);
    } else if (argc == 4) {
        /* Base 0 reads "010" as 8, and the cast keeps 16 bits, so "65537" becomes 1. */
        data->reg_num = (unsigned short)strtoul(argv[2], NULL, 0);
        data->val_in = (unsigned short)strtoul(argv[3], NULL, 0);
        if (ioctl(fd, SIOCSMIIREG, &req) < 0)
            printf("%m! \"%s\" : line: %d\n", "main", 67);
        else
            printf("write phy addr: 0x%x  reg: 0x%x  value : 0x%x\n\n", data->phy_id, data->reg_num,
                   data->val_in);
    }
    close(fd);
    return 0;
}
