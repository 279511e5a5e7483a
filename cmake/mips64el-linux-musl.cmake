# Static build against musl for 64-bit little-endian MIPS Linux (n64), from
# Debian's packages where the release has musl for mips64el (Debian 12):
#   apt-get install musl-dev:mips64el g++-mips64el-linux-gnuabi64
# and where it has none (Debian 13), Debian 12's musl-dev fetched into a
# cache directory, where this file finds it (musl.cmake):
#   apt-get install g++-mips64el-linux-gnuabi64 && cmake/fetch-musl.sh mips64el bookworm
#   cmake -S . -B build-musl-mips64el --toolchain cmake/mips64el-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(PHYX_MUSL_TRIPLE mips64el-linux-musl)
set(PHYX_MUSL_ARCH mips64el)
set(PHYX_GNU_TRIPLE mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
