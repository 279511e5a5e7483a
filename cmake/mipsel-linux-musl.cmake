# Static build against musl for 32-bit little-endian MIPS Linux, from
# Debian's packages where the release has musl for mipsel (Debian 12):
#   apt-get install musl-dev:mipsel g++-mipsel-linux-gnu
# and where it has none (Debian 13), Debian 12's musl-dev fetched into a
# cache directory, where this file finds it (musl.cmake):
#   apt-get install g++-mipsel-linux-gnu && cmake/fetch-musl.sh mipsel bookworm
#   cmake -S . -B build-musl-mipsel --toolchain cmake/mipsel-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(PHYX_MUSL_TRIPLE mipsel-linux-musl)
set(PHYX_MUSL_ARCH mipsel)
set(PHYX_GNU_TRIPLE mipsel-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
