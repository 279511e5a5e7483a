# Cross build for 64-bit RISC-V Linux (RV64GC, lp64d) with the GNU C library,
# with Debian's cross compiler: apt-get install g++-riscv64-linux-gnu
#   cmake -S . -B build-riscv64 --toolchain cmake/riscv64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(PHYX_GNU_TRIPLE riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
