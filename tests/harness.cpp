// Child-process plumbing for the tests: fork, exec, collect both output
// streams and the status; and the parser of the stand-in kernel's log.
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

// Milliseconds on the monotonic clock, which a change of the system time does not move; only the
// difference between two readings has a meaning.
long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

} // namespace

// Starts the program, drains both pipes until they end or the deadline passes, then reaps the
// child. Failing to make a pipe or to fork aborts the test program; a failed exec shows up as
// status 127.
Outcome run_phyx(const std::vector<std::string> &args, const Launch &how)
{
    std::vector<std::string> words = how.wrapper;
    const std::string path = how.program.empty() ? PHYX_BIN : how.program;
    // A wrapper is handed the path and runs it as its own argv[0].
    words.push_back(how.wrapper.empty() && !how.argv0.empty() ? how.argv0 : path);
    for (const auto &a : args)
        words.push_back(a);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) < 0 || pipe(err_pipe) < 0)
        abort();
    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        // putenv keeps the pointer, not a copy; the strings in how.env stay in place until exec. A
        // later entry replaces an earlier one of the same name.
        for (const auto &e : how.env)
            putenv(const_cast<char *>(e.c_str()));
        // These pointers lead into words, which must not change from here to the exec.
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        // Without a wrapper the path is passed apart from argv[0], so a test can set any argv0 and
        // the binary is still found. execvp looks up a name without a slash, such as "sleep", in
        // PATH.
        const char *prog = how.wrapper.empty() ? path.c_str() : argv[0];
        execvp(prog, argv.data());
        _exit(127);
    }
    // The parent must drop its write ends, or read would never report the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);

    Outcome o;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&o.out, &o.err};
    int open_fds = 2;
    const long deadline = now_ms() + how.timeout_ms;
    // Both pipes are watched together: a child blocked on one full pipe could not finish while the
    // parent waited on the other.
    while (open_fds > 0) {
        const long left = deadline - now_ms();
        // The remaining time is worked out anew each round, so steady output or a signal cannot
        // extend the limit. Once it is used up poll is skipped, since a negative timeout would
        // wait forever.
        const int ready = left > 0 ? poll(fds, 2, static_cast<int>(left)) : 0;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            abort();
        }
        if (ready == 0) {
            // A child of the run may still hold the pipes open, so stop
            // reading rather than wait for their end.
            kill(pid, SIGKILL);
            o.timed_out = true;
            for (auto &p : fds)
                if (p.fd >= 0)
                    close(p.fd);
            break;
        }
        for (int i = 0; i < 2; i++) {
            // POLLHUP can arrive with data still unread, so the pipe is closed only when read
            // returns no more.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so the other stream goes on alone.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by SIGKILL, signal 9, gives 137.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (o.timed_out) {
        std::string line;
        for (const auto &w : words)
            line += " " + w;
        // A non-fatal failure, so the caller still gets the outcome with what was read so far.
        ADD_FAILURE() << "did not end within " << how.timeout_ms << " ms and was killed:" << line;
    }
    return o;
}

namespace
{

// Two hex digits make one byte, in memory order: "6c6f" at the start gives the name "lo". Text of
// the wrong length leaves the record all zero.
ifreq record_from_hex(const std::string &hex)
{
    ifreq r{};
    auto *bytes = reinterpret_cast<unsigned char *>(&r);
    if (hex.size() != 2 * sizeof r)
        return r; // the comparison in the test shows the mismatch
    for (size_t i = 0; i < sizeof r; i++)
        bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return r;
}

// One event a line, in log order. A file that cannot be opened gives no events, and a line of
// another kind keeps only its first word.
std::vector<Event> parse_log(const std::string &path)
{
    std::vector<Event> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Event e;
        words >> e.kind;
        if (e.kind == "socket") {
            std::string arrow;
            words >> e.domain >> e.type >> e.protocol >> arrow >> e.fd;
        } else if (e.kind == "ioctl") {
            std::string req, tag_in, in_hex, tag_out, out_hex, tag_rc;
            // The tag words are read just to step over them; the fields are found by position.
            words >> e.fd >> req >> tag_in >> in_hex >> tag_out >> out_hex >> tag_rc >> e.rc;
            e.request = std::stoul(req, nullptr, 16);
            e.in = record_from_hex(in_hex);
            e.out = record_from_hex(out_hex);
        } else if (e.kind == "close") {
            words >> e.fd;
        }
        events.push_back(e);
    }
    return events;
}

} // namespace

std::vector<Event> FakeRun::of(const std::string &kind) const
{
    std::vector<Event> picked;
    for (const auto &e : events)
        if (e.kind == kind)
            picked.push_back(e);
    return picked;
}

// how is taken by value, so the entries added here do not reach the caller's copy. They follow the
// caller's own and win over the same names.
FakeRun run_fake(const std::vector<std::string> &args, const std::string &fail, unsigned phy,
                 Launch how)
{
    char log_path[] = "/tmp/phyx-fake-XXXXXX";
    int fd = mkstemp(log_path);
    if (fd < 0)
        abort();
    close(fd);
    how.env.push_back(std::string("LD_PRELOAD=") + FAKE_KERNEL_LIB);
    how.env.push_back(std::string("PHYX_FAKE_LOG=") + log_path);
    how.env.push_back("PHYX_FAKE_PHY=" + std::to_string(phy));
    if (!fail.empty())
        how.env.push_back("PHYX_FAKE_FAIL=" + fail);
    // A sanitized phyx wants its runtime first; the stand-in must come first
    // to answer the calls, and the order is harmless here.
    how.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");

    FakeRun run;
    run.result = run_phyx(args, how);
    // The log is read once run_phyx has reaped the child, and before the file is removed.
    run.events = parse_log(log_path);
    unlink(log_path);
    return run;
}

mii_ioctl_data mii_of(const ifreq &r)
{
    mii_ioctl_data m;
    memcpy(&m, &r.ifr_ifru, sizeof m);
    return m;
}

// The helper prints no line end, so the rest joins its text directly: tag 49 ends the line with `!
// "main" : line: 49`.
std::string error_line(int errnum, int tag)
{
    Launch how;
    how.program = PHYX_STRERROR_BIN;
    const Outcome o = run_phyx({std::to_string(errnum)}, how);
    EXPECT_EQ(o.status, 0) << PHYX_STRERROR_BIN << " failed for " << errnum;
    return o.out + "! \"main\" : line: " + std::to_string(tag) + "\n";
}

bool has_net_admin()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // CapEff is a hex mask: 0000000000001000 shifted right by 12 leaves 1, so the capability is
    // held.
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1; // CAP_NET_ADMIN
    return false;
}

// The name goes to the shell in single quotes, so it must contain none itself.
bool have_program(const std::string &name)
{
    std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}
