# Cross build for 32-bit ARM Linux with the GNU C library (hard-float ABI),
# with Debian's cross compiler: apt-get install g++-arm-linux-gnueabihf
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PHYX_GNU_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
