/* strerror N...: prints the C library's message for errno N, without a
 * line end; given several, each message on a line of its own, so that a
 * guest asks for all its texts with one run. Built with the same toolchain
 * as the phyx under test, so the tests expect the texts of the C library
 * that phyx was built with (glibc's and musl's differ) without a table of
 * their own. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (argc == 2) {
        fputs(strerror(atoi(argv[1])), stdout);
        return 0;
    }
    for (int i = 1; i < argc; i++)
        printf("%s\n", strerror(atoi(argv[i])));
    return 0;
}
