# Cross build for 32-bit x86 Linux (i686) with the GNU C library, with
# Debian's cross compiler: apt-get install g++-i686-linux-gnu
#   cmake -S . -B build-i386 --toolchain cmake/i686-linux-gnu.cmake
#   cmake -S . -B build-i386-static --toolchain cmake/i686-linux-gnu.cmake -DPHYX_STATIC=ON
# The static glibc build comes beside the musl one: a 64-bit x86 system with
# no 32-bit libraries runs it, and prints glibc's error texts, which musl's
# differ from.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PHYX_GNU_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
