// Against the machine's own kernel, which answers without any PHY hardware:
// unknown interfaces, a driver without MII support, a caller without
// CAP_NET_ADMIN, and a socket the kernel refuses.
#include "harness.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

// The query's refusals, in the texts of the C library phyx was built with.
std::string no_device()
{
    return error_line(ENODEV, 49);
}
std::string not_supported()
{
    return error_line(EOPNOTSUPP, 49);
}
std::string not_permitted()
{
    return error_line(EPERM, 49);
}

#define REQUIRE_NET_ADMIN()                                                                        \
    do {                                                                                           \
        if (!has_net_admin())                                                                      \
            GTEST_SKIP() << "needs CAP_NET_ADMIN: without it every query is refused";              \
    } while (0)

void expect_only(const Outcome &o, const std::string &line)
{
    EXPECT_EQ(o.out, line);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

TEST(Kernel, QueryRefusedForEveryOperandCount)
{
    REQUIRE_NET_ADMIN();
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"phyx-nosuch0"}, no_device()},
        {{"phyx-nosuch0", "1"}, no_device()},
        {{"phyx-nosuch0", "0", "0x12"}, no_device()},
        {{"phyx-nosuch0", "1", "2", "3"}, no_device()},
        {{"-H"}, no_device()},
        {{"--help", "1"}, no_device()},
        {{""}, no_device()},
        {{"abcdefghijklmnopqrst", "1"}, no_device()},
        // The loopback driver answers no MII request at all.
        {{"lo"}, not_supported()},
        {{"lo", "1"}, not_supported()},
        {{"lo", "0", "0x8000"}, not_supported()},
        {{"lo", "1", "2", "3"}, not_supported()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size()) + " operands");
        expect_only(run_phyx(c.args), c.line);
    }
}

TEST(Kernel, LongNameReachesTheInterfaceItsCutNames)
{
    // In a network namespace of its own, an interface named by exactly 15
    // bytes; the 20-byte name must reach it (and not be refused as unknown).
    REQUIRE_NET_ADMIN();
    if (!have_program("unshare") || !have_program("ip"))
        GTEST_SKIP() << "needs unshare and ip";
    if (system("unshare -n sh -c 'ip link add abcdefghijklmno type veth peer name phyxpeer'"
               " >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot make a veth pair in a new network namespace here";
    Launch how;
    how.wrapper = {"unshare",
                   "-n",
                   "sh",
                   "-c",
                   "ip link add abcdefghijklmno type veth peer name phyxpeer && exec \"$@\"",
                   "sh"};
    expect_only(run_phyx({"abcdefghijklmnopqrst", "1"}, how), not_supported());
    expect_only(run_phyx({"abcdefghijklmnop", "1"}, how), not_supported());
    expect_only(run_phyx({"abcdefghijklmn", "1"}, how), no_device());
}

TEST(Kernel, WithoutNetAdminQueryNotPermitted)
{
    Launch how;
    if (has_net_admin()) {
        if (!have_program("setpriv"))
            GTEST_SKIP() << "needs setpriv to drop CAP_NET_ADMIN";
        how.wrapper = {"setpriv",        "--reuid=65534",   "--regid=65534",
                       "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"};
    }
    // The kernel checks the capability before it looks the name up.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"lo", "1"}, {"phyx-nosuch0", "0", "1"}, {"lo"}}) {
        SCOPED_TRACE(args[0]);
        expect_only(run_phyx(args, how), not_permitted());
    }
}

TEST(Kernel, FileCapabilityLetsAnyUserQuery)
{
    // setcap cap_net_admin+ep on a copy: an unprivileged user then gets past
    // the capability check to the kernel's real answer.
    REQUIRE_NET_ADMIN();
    if (geteuid() != 0 || !have_program("setcap") || !have_program("setpriv"))
        GTEST_SKIP() << "needs root, setcap and setpriv";
    char dir[] = "/tmp/phyx-cap-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/phyx";
    const std::string prepare = "cp '" PHYX_BIN "' '" + copy + "' && chmod 755 '" + dir + "' '" +
                                copy + "' && setcap cap_net_admin+ep '" + copy + "'";
    if (system(prepare.c_str()) != 0) {
        system(("rm -rf '" + std::string(dir) + "'").c_str());
        GTEST_SKIP() << "this file system takes no file capabilities";
    }
    Launch how;
    how.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    how.program = copy;
    expect_only(run_phyx({"phyx-nosuch0", "1"}, how), no_device());
    expect_only(run_phyx({"lo", "1"}, how), not_supported());
    system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(Kernel, SocketRefusedByKernel)
{
    for (const int err : {EMFILE, ENFILE, EACCES, EAFNOSUPPORT, ENOMEM}) {
        SCOPED_TRACE(err);
        Launch how;
        how.wrapper = {DENY_SOCKET_BIN, std::to_string(err)};
        const std::string line = error_line(err, 45);
        expect_only(run_phyx({"lo", "1"}, how), line);
        expect_only(run_phyx({"lo"}, how), line);
    }
}

} // namespace
