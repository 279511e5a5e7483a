# Static build against musl for 32-bit ARM Linux (ARMv5TE, soft-float ABI:
# Debian's armel), from Debian's packages:
#   apt-get install musl-dev:armel g++-arm-linux-gnueabi
#   cmake -S . -B build-musl-armel --toolchain cmake/arm-linux-musleabi.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PHYX_MUSL_TRIPLE arm-linux-musleabi)
set(PHYX_MUSL_ARCH armel)
set(PHYX_GNU_TRIPLE arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
