# Static build against musl for 64-bit RISC-V Linux. Debian 12 has no musl
# for riscv64, so Debian 13's musl-dev is fetched once into a cache
# directory, PHYX_MUSL_ROOT (default: ~/.cache/phyx-musl/riscv64, under
# XDG_CACHE_HOME when that is set):
#   apt-get install g++-riscv64-linux-gnu && cmake/fetch-musl-riscv64.sh
#   cmake -S . -B build-musl-riscv64 --toolchain cmake/riscv64-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(PHYX_MUSL_TRIPLE riscv64-linux-musl)
set(PHYX_GNU_TRIPLE riscv64-linux-gnu)
if(NOT PHYX_MUSL_ROOT)
  if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(PHYX_MUSL_ROOT $ENV{XDG_CACHE_HOME}/phyx-musl/riscv64)
  else()
    set(PHYX_MUSL_ROOT $ENV{HOME}/.cache/phyx-musl/riscv64)
  endif()
endif()
set(PHYX_MUSL_FETCH ${CMAKE_CURRENT_LIST_DIR}/fetch-musl-riscv64.sh)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
