# Cross build for 64-bit ARM Linux with the GNU C library, with Debian's
# cross compiler: apt-get install g++-aarch64-linux-gnu
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PHYX_GNU_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
