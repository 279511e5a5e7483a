/* strerror N: prints the C library's message for errno N, without a line
 * end. Built with the same toolchain as the phyx under test, so the tests
 * expect the texts of the C library that phyx was built with (glibc's and
 * musl's differ) without a table of their own. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    fputs(strerror(atoi(argv[1])), stdout);
    return 0;
}
