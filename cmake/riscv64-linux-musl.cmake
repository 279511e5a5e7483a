# Static build against musl for 64-bit RISC-V Linux, from Debian's packages
# where the release has musl for riscv64 (Debian 13):
#   apt-get install musl-dev:riscv64 g++-riscv64-linux-gnu
# and where it has none (Debian 12), Debian 13's musl-dev fetched into a
# cache directory, where this file finds it (musl.cmake):
#   apt-get install g++-riscv64-linux-gnu && cmake/fetch-musl.sh riscv64 trixie
#   cmake -S . -B build-musl-riscv64 --toolchain cmake/riscv64-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(PHYX_MUSL_TRIPLE riscv64-linux-musl)
set(PHYX_MUSL_ARCH riscv64)
set(PHYX_GNU_TRIPLE riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
