// Numeric operands: strtoul with base 0, low 16 bits kept, never refused. Each
// text is tried as the register number and as the value of a write, checked in
// both the record the kernel receives and the line printed.
#include "harness.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace
{

struct Conversion {
    const char *text;
    unsigned expected;
};

const Conversion conversions[] = {
    {"1", 0x1},
    {"31", 31},
    {"0x1f", 0x1f},
    {"0X1F", 0x1f},
    {"0xAbCd", 0xabcd},
    {"010", 8},
    {"08", 0}, // octal stops at the 8
    {"0", 0},
    {"  7", 7},
    {"\t\n 0x10", 0x10},
    {"+5", 5},
    {"-1", 0xffff},
    {"-0x10", 0xfff0},
    {"12abc", 12},
    {"0x12zz", 0x12},
    {"abc", 0},
    {"", 0},
    {"0x", 0},
    {"- 5", 0},
    {"65535", 0xffff},
    {"65536", 0},
    {"65537", 1},
    {"0x12345", 0x2345},
    {"0x40", 0x40},
    {"99999999999999999999999999", 0xffff}, // beyond unsigned long: its largest value
    {"-99999999999999999999999999", 0xffff},
    // Past 32 bits: saturates where unsigned long is 32 bits wide.
    {"4294967296", sizeof(unsigned long) == 4 ? 0xffffu : 0u},
};

std::string write_line(unsigned phy, unsigned reg, unsigned value)
{
    char line[96];
    snprintf(line, sizeof line, "write phy addr: 0x%x  reg: 0x%x  value : 0x%x\n\n", phy, reg,
             value);
    return line;
}

TEST(Conversion, RegisterNumberAndValue)
{
    for (const auto &c : conversions) {
        SCOPED_TRACE(std::string("operand \"") + c.text + "\"");

        FakeRun as_reg = run_fake({"eth1", c.text, "0x5"});
        EXPECT_EQ(as_reg.result.out, write_line(0x1d, c.expected, 0x5));
        ASSERT_EQ(as_reg.of("ioctl").size(), 2u);
        EXPECT_EQ(mii_of(as_reg.of("ioctl")[1].in).reg_num, c.expected);

        FakeRun as_value = run_fake({"eth1", "0x10", c.text});
        EXPECT_EQ(as_value.result.out, write_line(0x1d, 0x10, c.expected));
        ASSERT_EQ(as_value.of("ioctl").size(), 2u);
        EXPECT_EQ(mii_of(as_value.of("ioctl")[1].in).val_in, c.expected);
    }
}

TEST(Conversion, ReadSendsRegisterNumberUnchanged)
{
    // No range test: a number past the 32 clause-22 registers goes as it is.
    FakeRun run = run_fake({"eth1", "0x40"});
    ASSERT_EQ(run.of("ioctl").size(), 2u);
    EXPECT_EQ(run.of("ioctl")[1].request, 0x8948u);
    EXPECT_EQ(mii_of(run.of("ioctl")[1].in).reg_num, 0x40);
    EXPECT_EQ(run.result.out.rfind("read phy addr: 0x1d  reg: 0x40   value : 0x", 0), 0u)
        << run.result.out;
}

} // namespace
