# Static build against musl for arm Linux, from Debian's packages:
#   apt-get install musl-dev:armhf g++-arm-linux-gnueabihf
#   cmake -S . -B build-arm-linux-musleabihf --toolchain cmake/arm-linux-musleabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PHYX_MUSL_TRIPLE arm-linux-musleabihf)
set(PHYX_MUSL_ARCH armhf)
set(PHYX_GNU_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
