# Static build against musl for aarch64 Linux, from Debian's packages:
#   apt-get install musl-dev:arm64 g++-aarch64-linux-gnu
#   cmake -S . -B build-aarch64-linux-musl --toolchain cmake/aarch64-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PHYX_MUSL_TRIPLE aarch64-linux-musl)
set(PHYX_MUSL_ARCH arm64)
set(PHYX_GNU_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
