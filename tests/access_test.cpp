// The conversation with the kernel, against the stand-in: what goes into the
// request record, that one record carries the query's answer on to the
// register request, the lines printed on success and on each failure, and
// that the socket is closed on every path.
#include "fake_phy.h"
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <linux/sockios.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace
{

const unsigned short phy_regs[FAKE_REG_COUNT] = FAKE_REG_INIT;

bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// The checks every run that reached the kernel shares: one local datagram
// socket, a PHY query carrying only the name, each later request on the same
// socket and closing it last.
void expect_well_formed(const FakeRun &run, const std::string &sent_name)
{
    auto sockets = run.of("socket");
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].domain, AF_UNIX);
    EXPECT_EQ(sockets[0].type, SOCK_DGRAM);
    EXPECT_EQ(sockets[0].protocol, 0);
    auto ioctls = run.of("ioctl");
    ASSERT_GE(ioctls.size(), 1u);
    ASSERT_LE(ioctls.size(), 2u);

    const ifreq &query = ioctls[0].in;
    EXPECT_EQ(ioctls[0].request, static_cast<unsigned long>(SIOCGMIIPHY));
    EXPECT_EQ(std::string(query.ifr_name, strnlen(query.ifr_name, IFNAMSIZ)), sent_name);
    EXPECT_EQ(query.ifr_name[IFNAMSIZ - 1], 0);
    EXPECT_TRUE(all_zero(query.ifr_name + sent_name.size(), IFNAMSIZ - sent_name.size()));
    EXPECT_TRUE(all_zero(&query.ifr_ifru, sizeof query.ifr_ifru));
    for (const auto &e : ioctls)
        EXPECT_EQ(e.fd, sockets[0].fd);

    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back().kind, "close");
    EXPECT_EQ(run.events.back().fd, sockets[0].fd);
    EXPECT_EQ(run.of("close").size(), 1u);
}

// The register request must carry the query's record as the kernel left it,
// with only reg_num (and val_in for a write) set anew.
void expect_handed_on(const Event &query, const Event &next, uint16_t reg, uint16_t value)
{
    ifreq want = query.out;
    mii_ioctl_data m = mii_of(want);
    m.reg_num = reg;
    m.val_in = value;
    memcpy(&want.ifr_ifru, &m, sizeof m);
    EXPECT_EQ(memcmp(&want, &next.in, sizeof want), 0) << "record not handed on unchanged";
    EXPECT_EQ(memcmp(reinterpret_cast<const char *>(&next.in.ifr_ifru) + FAKE_MARK_OFFSET,
                     FAKE_MARK, sizeof FAKE_MARK),
              0);
}

TEST(Access, ReadPrintsAddressFromQueryAndValueFromKernel)
{
    const struct {
        unsigned phy;
        const char *reg;
        unsigned reg_num;
    } cases[] = {{0x1d, "1", 1}, {0x0, "2", 2}, {0x1f, "0x3", 3}, {0x7, "0", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reg);
        FakeRun run = run_fake({"eth0", c.reg}, "", c.phy);
        char want[96];
        snprintf(want, sizeof want, "read phy addr: 0x%x  reg: 0x%x   value : 0x%x\n\n", c.phy,
                 c.reg_num, unsigned{phy_regs[c.reg_num]});
        EXPECT_EQ(run.result.out, want);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.status, 0);
        expect_well_formed(run, "eth0");
        auto ioctls = run.of("ioctl");
        ASSERT_EQ(ioctls.size(), 2u);
        EXPECT_EQ(ioctls[1].request, static_cast<unsigned long>(SIOCGMIIREG));
        expect_handed_on(ioctls[0], ioctls[1], static_cast<uint16_t>(c.reg_num), 0);
    }
}

TEST(Access, ReadLineShowsTheRecordAsTheKernelLeftIt)
{
    // A driver on the generic MII library hands back the PHY address and the
    // register number masked to 5 bits; the read line shows those, not what
    // was asked for.
    Launch how;
    how.env = {"PHYX_FAKE_MASK=1"};
    FakeRun run = run_fake({"eth0", "0x21"}, "", 0x20, how);
    char want[96];
    snprintf(want, sizeof want, "read phy addr: 0x0  reg: 0x1   value : 0x%x\n\n",
             unsigned{phy_regs[1]});
    EXPECT_EQ(run.result.out, want);
    auto ioctls = run.of("ioctl");
    ASSERT_EQ(ioctls.size(), 2u);
    EXPECT_EQ(mii_of(ioctls[1].in).reg_num, 0x21) << "the number must go to the kernel unmasked";
    EXPECT_EQ(mii_of(ioctls[1].in).phy_id, 0x20);
}

TEST(Access, WritePrintsRequestedValueWithoutReadBack)
{
    // Register 2 is the identifier: the PHY takes no write, yet the line shows
    // what was asked for, and no read follows the write.
    for (const char *reg : {"0", "2"}) {
        SCOPED_TRACE(reg);
        FakeRun run = run_fake({"eth0", reg, "0x12"}, "", 0x3);
        char want[96];
        snprintf(want, sizeof want, "write phy addr: 0x3  reg: 0x%s  value : 0x12\n\n", reg);
        EXPECT_EQ(run.result.out, want);
        EXPECT_EQ(run.result.status, 0);
        expect_well_formed(run, "eth0");
        auto ioctls = run.of("ioctl");
        ASSERT_EQ(ioctls.size(), 2u);
        EXPECT_EQ(ioctls[1].request, static_cast<unsigned long>(SIOCSMIIREG));
        expect_handed_on(ioctls[0], ioctls[1], static_cast<uint16_t>(reg[0] - '0'), 0x12);
    }
}

TEST(Access, BindOnlyPrintsNothing)
{
    // The name alone, or four operands and more: the query, then nothing.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"eth0"}, {"eth0", "1", "2", "3"}, {"eth0", "1", "2", "3", "4", "5"}}) {
        SCOPED_TRACE(args.size());
        FakeRun run = run_fake(args);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.of("ioctl").size(), 1u);
        expect_well_formed(run, "eth0");
    }
}

TEST(Access, EachFailureSitePrintsItsErrorLineOnly)
{
    const struct {
        const char *site;
        int err, tag;
        std::vector<std::string> args;
        size_t ioctls;
    } cases[] = {
        {"socket", EMFILE, 45, {"eth0", "1"}, 0},
        {"socket", EAFNOSUPPORT, 45, {"eth0"}, 0},
        {"query", ENODEV, 49, {"eth0", "1"}, 1},
        {"query", EOPNOTSUPP, 49, {"eth0", "0", "1"}, 1},
        {"query", EPERM, 49, {"eth0"}, 1},
        {"read", EIO, 58, {"eth0", "7"}, 2},
        {"read", ETIMEDOUT, 58, {"eth0", "1"}, 2},
        {"write", EFAULT, 67, {"eth0", "0x20", "1"}, 2},
        {"write", EPERM, 67, {"eth0", "0", "0x8000"}, 2},
    };
    for (const auto &c : cases) {
        const std::string fail = c.site + ("=" + std::to_string(c.err));
        SCOPED_TRACE(fail);
        FakeRun run = run_fake(c.args, fail);
        EXPECT_EQ(run.result.out, error_line(c.err, c.tag));
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.of("ioctl").size(), c.ioctls);
        if (c.ioctls > 0)
            expect_well_formed(run, "eth0");
    }
}

TEST(Access, InterfaceNameCutToFifteenBytes)
{
    const struct {
        std::string given, sent;
    } cases[] = {
        {"", ""},
        {"e", "e"},
        {"abcdefghijklmno", "abcdefghijklmno"},
        {"abcdefghijklmnop", "abcdefghijklmno"},
        {"abcdefghijklmnopqrst", "abcdefghijklmno"},
        {std::string(5000, 'x'), std::string(15, 'x')},
        {"%s%n%x%d%%", "%s%n%x%d%%"},
        {"%n%n%n%n%n%n%n%n%n", "%n%n%n%n%n%n%n%"},
        {"eth0 1", "eth0 1"},
        {"\xff\xfe\x80\x01\x1b[2J", "\xff\xfe\x80\x01\x1b[2J"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given.size());
        FakeRun run = run_fake({c.given, "1"});
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.result.out.rfind("read phy addr: 0x1d  reg: 0x1 ", 0), 0u) << run.result.out;
        expect_well_formed(run, c.sent);
    }
}

TEST(Access, AnyOperandBytesNeverBreakTheRun)
{
    // Random names and numbers (any byte but NUL, which argv cannot carry):
    // every run ends with status 0, the name cut as it should be, and exactly
    // the line that the converted numbers call for.
    std::mt19937 gen(20261218);
    auto random_text = [&gen](size_t max_len) {
        std::string s(std::uniform_int_distribution<size_t>(0, max_len)(gen), ' ');
        for (auto &ch : s)
            ch = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(gen));
        return s;
    };
    for (int i = 0; i < 60; i++) {
        std::string name = random_text(40);
        std::string reg = random_text(12), value = random_text(12);
        if (i % 2)
            reg = "0x" + reg; // reach the hexadecimal path too
        SCOPED_TRACE(i);
        FakeRun run = run_fake({name, reg, value});
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        char want[96];
        snprintf(want, sizeof want, "write phy addr: 0x1d  reg: 0x%x  value : 0x%x\n\n",
                 unsigned(strtoul(reg.c_str(), nullptr, 0) & 0xffff),
                 unsigned(strtoul(value.c_str(), nullptr, 0) & 0xffff));
        EXPECT_EQ(run.result.out, want);
        expect_well_formed(run, name.substr(0, IFNAMSIZ - 1));
    }
}

} // namespace
