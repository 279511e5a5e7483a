# Static build against musl for x86_64 Linux, from Debian's packages:
#   apt-get install musl-dev
#   cmake -S . -B build-x86_64-linux-musl --toolchain cmake/x86_64-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PHYX_MUSL_TRIPLE x86_64-linux-musl)
set(PHYX_MUSL_ARCH amd64)
set(PHYX_GNU_TRIPLE x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
