# Shared part of the glibc cross toolchain files: Debian's cross compiler for
# PHYX_GNU_TRIPLE, with libraries and headers from its sysroot only and
# programs from the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PHYX_GNU_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PHYX_GNU_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PHYX_GNU_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's tests cannot run the target's binaries.
set(BUILD_TESTING OFF CACHE BOOL "Build the tests")
