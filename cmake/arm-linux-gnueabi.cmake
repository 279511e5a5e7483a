# Cross build for 32-bit ARM Linux with the GNU C library (ARMv5TE, soft-float
# ABI: Debian's armel), with Debian's cross compiler:
# apt-get install g++-arm-linux-gnueabi
#   cmake -S . -B build-armel --toolchain cmake/arm-linux-gnueabi.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PHYX_GNU_TRIPLE arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
