// The usage path: which operands print the usage text, its exact bytes, and
// that it opens no socket.
#include "harness.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace
{

const char usage_text[] = "phyx:\n"
                          "read operation: phyx reg_addr\n"
                          "write operation: phyx reg_addr value\n"
                          "For example:\n"
                          "phyx eth0 1\n"
                          "phyx eth0 0 0x12\n"
                          "\n";

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    std::string argv0;
};

const UsageCase usage_cases[] = {
    {"no operand", {}, ""},
    {"-h", {"-h"}, ""},
    {"-h ignores what follows", {"-h", "eth0", "1"}, ""},
    {"-h before four operands", {"-h", "a", "b", "c", "d"}, ""},
    {"other program name", {}, "/usr/local/bin/mdio-tool"},
    {"blank program name with -h", {"-h"}, " "},
};

TEST(Usage, PrintedExactly)
{
    for (const auto &c : usage_cases) {
        SCOPED_TRACE(c.name);
        Launch how;
        how.argv0 = c.argv0;
        Outcome o = run_phyx(c.args, how);
        EXPECT_EQ(o.out, usage_text);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
    }
}

TEST(Usage, OpensNoSocket)
{
    REQUIRE_STAND_IN();
    for (const auto &c : usage_cases) {
        SCOPED_TRACE(c.name);
        Launch how;
        how.argv0 = c.argv0;
        FakeRun run = run_fake(c.args, "", 0x1d, how);
        EXPECT_EQ(run.result.out, usage_text);
        EXPECT_TRUE(run.events.empty()) << "usage path made " << run.events.size() << " calls";
    }
}

TEST(Usage, OnlyExactDashHAsking)
{
    REQUIRE_STAND_IN();
    // Anything else in first place is an interface name and goes to the kernel.
    for (const char *word : {"-H", "--help", "-h ", "-hh", "h"}) {
        SCOPED_TRACE(word);
        FakeRun run = run_fake({word}, "query=19");
        EXPECT_EQ(run.result.out, error_line(ENODEV, 49));
        EXPECT_EQ(run.result.status, 0);
        ASSERT_EQ(run.of("ioctl").size(), 1u);
        EXPECT_STREQ(run.of("ioctl")[0].in.ifr_name, word);
    }
}

} // namespace
