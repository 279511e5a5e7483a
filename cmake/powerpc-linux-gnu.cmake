# Cross build for 32-bit big-endian PowerPC Linux with the GNU C library, with
# Debian's cross compiler: apt-get install g++-powerpc-linux-gnu
#   cmake -S . -B build-powerpc --toolchain cmake/powerpc-linux-gnu.cmake
#   cmake -S . -B build-powerpc-static --toolchain cmake/powerpc-linux-gnu.cmake -DPHYX_STATIC=ON
# Debian has no musl for it: the static glibc build stands in.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(PHYX_GNU_TRIPLE powerpc-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
