# Cross build for 32-bit little-endian MIPS Linux (MIPS32r2, o32) with the GNU
# C library, with Debian's cross compiler: apt-get install g++-mipsel-linux-gnu
#   cmake -S . -B build-mipsel --toolchain cmake/mipsel-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(PHYX_GNU_TRIPLE mipsel-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
