# Static build against musl for 32-bit little-endian MIPS Linux, from Debian's
# packages:
#   apt-get install musl-dev:mipsel g++-mipsel-linux-gnu
#   cmake -S . -B build-musl-mipsel --toolchain cmake/mipsel-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(PHYX_MUSL_TRIPLE mipsel-linux-musl)
set(PHYX_GNU_TRIPLE mipsel-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
