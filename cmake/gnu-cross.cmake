# Shared part of the toolchain files: Debian's GNU compiler for
# PHYX_GNU_TRIPLE, with libraries and headers from the target's root only
# (its cross sysroot; musl.cmake names musl's instead) and programs from the
# host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PHYX_GNU_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PHYX_GNU_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PHYX_GNU_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without the compiler CMake would only say that it found none.
find_program(PHYX_CROSS_CXX ${PHYX_GNU_TRIPLE}-g++)
if(NOT PHYX_CROSS_CXX)
  message(FATAL_ERROR "no ${PHYX_GNU_TRIPLE}-g++: as root, apt-get install g++-${PHYX_GNU_TRIPLE}")
endif()

# The host's tests cannot run the target's binaries.
set(BUILD_TESTING OFF CACHE BOOL "Build the tests")
