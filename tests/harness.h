// Runs the real phyx binary as a child process and captures what it prints,
// optionally in front of the stand-in kernel, whose log it parses.
#ifndef PHYX_TESTS_HARNESS_H
#define PHYX_TESTS_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include <linux/mii.h>
#include <net/if.h>

struct Outcome {
    std::string out;
    std::string err;
    int status = -1; // exit code, or 128 + signal number
    bool timed_out = false;
};

struct Launch {
    std::vector<std::string> env;     // extra NAME=VALUE entries
    std::vector<std::string> wrapper; // program and arguments run in front of phyx
    std::string program;              // the binary to run; the build's phyx by default
    std::string argv0;                // argv[0] without a wrapper; the path by default
    // A run of phyx takes milliseconds; one that is still going after this
    // long has hung. It is killed and the test fails saying so.
    int timeout_ms = 10000;
};

Outcome run_phyx(const std::vector<std::string> &args, const Launch &how = {});

// One call that the stand-in kernel saw.
struct Event {
    std::string kind; // socket, ioctl or close
    int fd = -1;
    int domain = -1, type = -1, protocol = -1; // of a socket call
    unsigned long request = 0;
    ifreq in{};  // the record as phyx handed it over
    ifreq out{}; // the record as the stand-in left it
    int rc = 0;
};

struct FakeRun {
    Outcome result;
    std::vector<Event> events;
    std::vector<Event> of(const std::string &kind) const;
};

// fail is "SITE=ERRNO" or empty; phy is the address the query reports.
FakeRun run_fake(const std::vector<std::string> &args, const std::string &fail = "",
                 unsigned phy = 0x1d, Launch how = {});

// The MII data inside a record, where the kernel looks for it.
mii_ioctl_data mii_of(const ifreq &r);

// The error line phyx prints for a failure with errnum at the site of tag,
// the text taken from the C library phyx was built with.
std::string error_line(int errnum, int tag);

bool has_net_admin();
bool have_program(const std::string &name);

#endif
