// phyx: reads or writes one register of the Ethernet PHY behind a network
// interface. The number of operands picks the operation; the exit status is 0
// on every path, so scripts read the printed line, not the status.
#include "phy_access.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Printed as listed, one line end after each; the last line carries one more,
// so the text ends with an empty line.
constexpr const char *usage_lines[] = {
    "phyx:",
    "read operation: phyx reg_addr",
    "write operation: phyx reg_addr value",
    "For example:",
    "phyx eth0 1",
    "phyx eth0 0 0x12\n",
};

// strtoul with base 0 takes 0x.. as hex and 0.. as octal; trailing text is
// ignored and a text without digits is 0. Only the low 16 bits are kept, so
// "-1" is 0xffff. No operand is ever refused.
uint16_t to_u16(const char *text)
{
    return static_cast<uint16_t>(strtoul(text, nullptr, 0));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || strcmp(argv[1], "-h") == 0) {
        for (const char *line : usage_lines)
            puts(line);
        return 0;
    }

    if (phy_bind(argv[1])) {
        // Any other count (the name alone, or four operands and more) only binds.
        if (argc == 3) {
            phy_read(to_u16(argv[2]));
        } else if (argc == 4) {
            const uint16_t reg = to_u16(argv[2]);
            const uint16_t value = to_u16(argv[3]);
            phy_write(reg, value);
        }
    }
    phy_close();
    return 0;
}
