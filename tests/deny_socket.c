/* deny_socket [-0 ARGV0] ERRNO|kill PROGRAM [ARG...]: runs PROGRAM with
 * socket(2) failing with ERRNO, through a seccomp filter, so the kernel itself
 * refuses the socket; or, given "kill", with the process killed (SIGSYS) at
 * its first socket(2), which shows that a run opened none, static binaries
 * too, which take no preloaded stand-in. ARGV0 is the program's argv[0], the
 * path by default. A descriptor limit would refuse the socket too, but would
 * also stop the loader. */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__)
#define FILTER_ARCH AUDIT_ARCH_ARM
#else
#error "no seccomp architecture known for this target"
#endif

int main(int argc, char **argv)
{
    const char *argv0 = NULL;
    if (argc > 2 && strcmp(argv[1], "-0") == 0) {
        argv0 = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: deny_socket [-0 ARGV0] ERRNO|kill PROGRAM [ARG...]\n");
        return 2;
    }
    const __u32 on_socket =
        strcmp(argv[1], "kill") == 0
            ? SECCOMP_RET_KILL_PROCESS
            : SECCOMP_RET_ERRNO | ((unsigned)strtoul(argv[1], NULL, 0) & SECCOMP_RET_DATA);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, on_socket),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) < 0) {
        perror("deny_socket: seccomp");
        return 2;
    }
    const char *path = argv[2];
    if (argv0)
        argv[2] = (char *)argv0;
    execv(path, argv + 2);
    perror("deny_socket: exec");
    return 2;
}
