# Cross build for 32-bit big-endian MIPS Linux (MIPS32r2, o32) with the GNU C
# library, with Debian's cross compiler: apt-get install g++-mips-linux-gnu
#   cmake -S . -B build-mips --toolchain cmake/mips-linux-gnu.cmake
#   cmake -S . -B build-mips-static --toolchain cmake/mips-linux-gnu.cmake -DPHYX_STATIC=ON
# Debian has no musl for it: the static glibc build stands in.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(PHYX_GNU_TRIPLE mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
