# Cross build for 64-bit little-endian MIPS Linux (MIPS64r2, n64) with the GNU
# C library, with Debian's cross compiler:
#   apt-get install g++-mips64el-linux-gnuabi64
#   cmake -S . -B build-mips64el --toolchain cmake/mips64el-linux-gnuabi64.cmake
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(PHYX_GNU_TRIPLE mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
