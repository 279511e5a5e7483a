// The harness itself: a run that hangs must end the test with a failure that
// says so, not stall the suite.
#include "harness.h"

#include <csignal>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace
{

Outcome hung;

TEST(Harness, HungRunIsKilledAndReported)
{
    static Launch how;
    how.program = "sleep";
    how.timeout_ms = 300;
    EXPECT_NONFATAL_FAILURE(hung = run_phyx({"30"}, how), "did not end within 300 ms");
    EXPECT_TRUE(hung.timed_out);
    EXPECT_EQ(hung.status, 128 + SIGKILL);
}

TEST(Harness, QuickRunIsNotFlagged)
{
    const Outcome o = run_phyx({"-h"});
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, 0);
}

} // namespace
