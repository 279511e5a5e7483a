/* runner PLAN [IF...]: the runs of phyx a guest makes, as guest-init.sh
 * describes them, one line of PLAN a run: INDEX|TARGET|NS|LABEL|OPERANDS.
 * The interface $IF is empty for TARGET "-", the Nth IF for nic:N, NAME for
 * iface:NAME; OPERANDS are split at blanks, never expanded, a word "$IF"
 * taking its place. /phyx-LABEL runs with them (through "ip netns exec NS"
 * where NS is given), standard input /dev/null, and its status (as the
 * shell's $? gives it), output and error output go out on standard output
 * (the guest's console) as soon as it ends, one line a run:
 *   @@run INDEX STATUS OUTPUT<TAB>ERROR
 * each byte of OUTPUT and ERROR outside printable ASCII, and the backslash,
 * as \xHH, so that a guest that hangs later has already sent every result
 * before it, and the host (tests/system/rig.py) knows which run it hung in.
 * The line goes out in one write, whole.
 *
 * Each run is started with vfork: under emulation the guest's shell,
 * forking itself for every run, cost several milliseconds more a run than
 * this (doc/DEVELOPING.md, "Measurements"). Built by every build, like the
 * strerror helper; the guest runs its own architecture's. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum { MAX_WORDS = 64 };

static char *line_buf;
static size_t line_len, line_cap;

static void put(const char *bytes, size_t n)
{
    if (line_len + n > line_cap) {
        size_t cap = line_cap ? line_cap : 4096;
        while (cap < line_len + n)
            cap *= 2;
        char *p = realloc(line_buf, cap);
        if (!p)
            return;
        line_buf = p;
        line_cap = cap;
    }
    memcpy(line_buf + line_len, bytes, n);
    line_len += n;
}

/* The bytes of file PATH, escaped, onto the line. */
static void put_file(const char *path)
{
    unsigned char buf[4096];
    size_t n;
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < n; i++) {
            if (buf[i] >= 0x20 && buf[i] < 0x7f && buf[i] != '\\') {
                put((const char *)buf + i, 1);
            } else {
                char esc[5];
                snprintf(esc, sizeof esc, "\\x%02x", buf[i]);
                put(esc, 4);
            }
        }
    }
    fclose(f);
}

/* A run's line; one that did not start has no output. */
static void put_result(const char *index, int status, int started)
{
    char head[64];
    line_len = 0;
    put(head, (size_t)snprintf(head, sizeof head, "@@run %s %d ", index, status));
    if (started)
        put_file("/tmp/run.o");
    put("\t", 1);
    if (started)
        put_file("/tmp/run.e");
    put("\n", 1);
    for (size_t at = 0; at < line_len;) {
        ssize_t n = write(1, line_buf + at, line_len - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += (size_t)n;
    }
}

static void run(char *line, int nifs, char **ifs)
{
    char *field[5];
    for (int i = 0; i < 4; i++) {
        field[i] = line;
        line = strchr(line, '|');
        if (!line)
            return;
        *line++ = '\0';
    }
    field[4] = line;
    const char *index = field[0], *target = field[1], *ns = field[2], *label = field[3];
    const char *ifname = "";
    if (strncmp(target, "nic:", 4) == 0) {
        int n = atoi(target + 4);
        ifname = n < nifs ? ifs[n] : "";
    } else if (strncmp(target, "iface:", 6) == 0) {
        ifname = target + 6;
    }
    char tool[64];
    snprintf(tool, sizeof tool, "/phyx-%s", label);
    char *argv[MAX_WORDS + 6];
    int argc = 0;
    const char *exe = tool;
    if (*ns) {
        /* guest-init.sh's ip: the machine's iproute2 where the runner put
         * it, else busybox's applet. */
        exe = access("/sbin/ip", X_OK) == 0 ? "/sbin/ip" : "/bin/ip";
        argv[argc++] = exe[1] == 's' ? (char *)"/sbin/ip" : (char *)"ip";
        argv[argc++] = "netns";
        argv[argc++] = "exec";
        argv[argc++] = (char *)ns;
    }
    argv[argc++] = tool;
    for (char *w = strtok(field[4], " \t\n"); w; w = strtok(NULL, " \t\n")) {
        if (argc == MAX_WORDS + 5) {
            fprintf(stderr, "runner: run %s has more than %d operands\n", index, MAX_WORDS);
            put_result(index, 126, 0);
            return;
        }
        argv[argc++] = strcmp(w, "$IF") == 0 ? (char *)ifname : w;
    }
    argv[argc] = NULL;

    const char *out = "/tmp/run.o", *err = "/tmp/run.e";
    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err_fd = open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
        perror(index);
        put_result(index, 126, 0);
        goto out;
    }
    pid_t pid = vfork();
    if (pid == 0) {
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve(exe, argv, environ);
        int e = errno;
        const char *msg = strerror(e);
        (void)!write(2, exe, strlen(exe));
        (void)!write(2, ": ", 2);
        (void)!write(2, msg, strlen(msg));
        (void)!write(2, "\n", 1);
        _exit(e == ENOENT ? 127 : 126);
    }
    int status = 0;
    if (pid < 0) {
        perror("vfork");
        status = 126 << 8;
    } else {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
    }
    put_result(index, WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status), pid > 0);
out:
    if (in_fd >= 0)
        close(in_fd);
    if (out_fd >= 0)
        close(out_fd);
    if (err_fd >= 0)
        close(err_fd);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    FILE *plan = fopen(argv[1], "re");
    if (!plan)
        return 0;
    char line[4096];
    while (fgets(line, sizeof line, plan)) {
        line[strcspn(line, "\n")] = '\0';
        run(line, argc - 2, argv + 2);
    }
    fclose(plan);
    return 0;
}
