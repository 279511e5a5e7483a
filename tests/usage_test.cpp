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
    {"other program name", {}, "/usr/local/bin/renamed"},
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

// A launcher whose seccomp filter kills phyx at its first socket(2): a run
// that ends normally opened none. Unlike the stand-in kernel this holds for
// static binaries too.
Launch killed_at_socket(const std::string &argv0)
{
    Launch how;
    how.wrapper = {DENY_SOCKET_BIN};
    if (!argv0.empty())
        how.wrapper.insert(how.wrapper.end(), {"-0", argv0});
    how.wrapper.push_back("kill");
    return how;
}

TEST(Usage, OpensNoSocket)
{
    for (const auto &c : usage_cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run_phyx(c.args, killed_at_socket(c.argv0));
        EXPECT_EQ(o.out, usage_text);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0) << "killed by signal " << o.status - 128 << " (SIGSYS: a socket)";
#if !PHYX_BIN_IS_STATIC
        // A dynamic binary takes the stand-in kernel, which sees no call at all.
        Launch how;
        how.argv0 = c.argv0;
        FakeRun run = run_fake(c.args, "", 0x1d, how);
        EXPECT_EQ(run.result.out, usage_text);
        EXPECT_TRUE(run.events.empty()) << "usage path made " << run.events.size() << " calls";
#endif
    }
}

TEST(Usage, OnlyExactDashHAsking)
{
    // Anything else in first place is an interface name and goes to the
    // kernel: with the socket refused by an errno that no other step gives,
    // the line says the socket failed, not the usage text.
    for (const char *word : {"-H", "--help", "-h ", "-hh", "h"}) {
        SCOPED_TRACE(word);
        Launch how;
        how.wrapper = {DENY_SOCKET_BIN, std::to_string(EPROTONOSUPPORT)};
        Outcome o = run_phyx({word}, how);
        EXPECT_EQ(o.out, error_line(EPROTONOSUPPORT, 45));
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
#if !PHYX_BIN_IS_STATIC
        // The stand-in kernel shows the word handed over as the name.
        FakeRun run = run_fake({word}, "query=19");
        EXPECT_EQ(run.result.out, error_line(ENODEV, 49));
        EXPECT_EQ(run.result.status, 0);
        ASSERT_EQ(run.of("ioctl").size(), 1u);
        EXPECT_STREQ(run.of("ioctl")[0].in.ifr_name, word);
#endif
    }
}

} // namespace
