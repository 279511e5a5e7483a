# Static build against musl for 64-bit little-endian MIPS Linux (n64), from
# Debian's packages:
#   apt-get install musl-dev:mips64el g++-mips64el-linux-gnuabi64
#   cmake -S . -B build-musl-mips64el --toolchain cmake/mips64el-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(PHYX_MUSL_TRIPLE mips64el-linux-musl)
set(PHYX_GNU_TRIPLE mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
