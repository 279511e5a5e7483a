# Static build against musl for 32-bit x86 Linux (i686), from Debian's
# packages:
#   apt-get install musl-dev:i386 g++-i686-linux-gnu
#   cmake -S . -B build-musl-i386 --toolchain cmake/i386-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PHYX_MUSL_TRIPLE i386-linux-musl)
set(PHYX_MUSL_ARCH i386)
set(PHYX_GNU_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
