# Shared part of the musl toolchain files: a static binary against Debian's
# musl-dev for PHYX_MUSL_TRIPLE, compiled by the GNU compiler for
# PHYX_GNU_TRIPLE driven by the gcc settings file that musl-dev ships. Only
# the libc changes; the compiler, libstdc++'s headers and the kernel's
# headers stay Debian's.
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
set(PHYX_LIBC musl)
set(PHYX_STATIC ON CACHE BOOL "Link phyx statically" FORCE)

# musl-dev's files are under /usr, or under PHYX_MUSL_ROOT for a package
# unpacked elsewhere: by default where cmake/fetch-musl.sh puts that of
# another release, for a target the host's release has no musl for
# (PHYX_MUSL_ARCH is its Debian name).
if(NOT PHYX_MUSL_ROOT AND NOT EXISTS /usr/lib/${PHYX_MUSL_TRIPLE}/musl-gcc.specs)
  if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_fetched $ENV{XDG_CACHE_HOME}/phyx-musl/${PHYX_MUSL_ARCH})
  else()
    set(_fetched $ENV{HOME}/.cache/phyx-musl/${PHYX_MUSL_ARCH})
  endif()
  if(EXISTS ${_fetched}/.complete)
    set(PHYX_MUSL_ROOT ${_fetched})
  endif()
endif()
set(_musl_lib ${PHYX_MUSL_ROOT}/usr/lib/${PHYX_MUSL_TRIPLE})
set(_musl_gcc ${_musl_lib}/musl-gcc.specs)
if(NOT EXISTS ${_musl_gcc})
  # What to do depends on the host's release, read as ./test.sh reads it (a
  # release other than Debian 12 is taken as Debian 13): Debian 12 builds no
  # musl for riscv64, Debian 13 none for mipsel and mips64el, and a foreign
  # architecture's musl-dev is found by apt only once dpkg has that
  # architecture and the lists are read again.
  set(_release "")
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release _release REGEX "^VERSION_CODENAME=")
    string(REGEX REPLACE "^VERSION_CODENAME=\"?([^\"]*)\"?$" "\\1" _release "${_release}")
  endif()
  if(_release STREQUAL "bookworm" AND PHYX_MUSL_ARCH STREQUAL "riscv64")
    set(_how "Debian 12 has no musl-dev:riscv64, and cmake/fetch-musl.sh riscv64 trixie"
             " fetches Debian 13's once")
  elseif(NOT _release STREQUAL "bookworm" AND PHYX_MUSL_ARCH MATCHES "^mips(64)?el$")
    set(_how "Debian 13 has no ${PHYX_MUSL_ARCH}, and cmake/fetch-musl.sh ${PHYX_MUSL_ARCH}"
             " bookworm fetches Debian 12's once")
  elseif(PHYX_MUSL_ARCH STREQUAL "amd64")
    set(_how "apt-get install musl-dev")
  else()
    set(_how "as root, dpkg --add-architecture ${PHYX_MUSL_ARCH} && apt-get update &&"
             " apt-get install musl-dev:${PHYX_MUSL_ARCH}")
  endif()
  string(CONCAT _how ${_how})
  message(FATAL_ERROR "no ${_musl_gcc}: ${_how}")
endif()
file(READ ${_musl_gcc} _settings)
if(PHYX_MUSL_ROOT)
  # The settings file names musl's directories by their place under /usr:
  # a copy names them under the root. The root reaches the compiler checks'
  # projects too.
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PHYX_MUSL_ROOT)
  foreach(_d include lib)
    set(_d /usr/${_d}/${PHYX_MUSL_TRIPLE})
    string(REPLACE "${_d}" "${PHYX_MUSL_ROOT}${_d}" _settings "${_settings}")
  endforeach()
endif()
# The file replaces the driver's rule for cc1's options with "%(cc1_cpu)"
# and musl's include directories, which drops what the target's own rule
# does (as the driver prints its rules): on MIPS, it turns the -EL or -EB
# that the driver adds into -mel or -meb, and gcc 14's driver (Debian 13's)
# rejects an -EL that no rule takes ("unrecognized command-line option
# '-EL'"). The directories are appended to the target's own rule instead.
string(REPLACE "*cc1:\n%(cc1_cpu) " "*cc1:\n+ " _settings "${_settings}")
set(_musl_gcc ${CMAKE_BINARY_DIR}/musl-gcc.specs)
file(WRITE ${_musl_gcc} "${_settings}")

# That file's -nostdinc drops libstdc++'s header directories with
# glibc's; they are given back, as the compiler lists them.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -v -x c++ /dev/null
  OUTPUT_QUIET ERROR_VARIABLE _search RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not run: apt-get install g++-${PHYX_GNU_TRIPLE}")
endif()
string(REGEX MATCHALL "\n [^\n]*/c\\+\\+/[^\n]*" _cxx_dirs "${_search}")
set(_isystem "")
foreach(_d IN LISTS _cxx_dirs)
  string(STRIP "${_d}" _d)
  string(APPEND _isystem " -isystem ${_d}")
endforeach()

# Of glibc's include directory only the kernel's uapi headers are reachable,
# through links in the build tree: linux/ and asm-generic/ are the same for
# every target, asm/ is the target's own.
if(EXISTS /usr/${PHYX_GNU_TRIPLE}/include/asm)
  set(_uapi /usr/${PHYX_GNU_TRIPLE}/include)
  set(_asm ${_uapi}/asm)
else()
  set(_uapi /usr/include)
  set(_asm /usr/include/${PHYX_GNU_TRIPLE}/asm)
endif()
set(_kernel_headers ${CMAKE_BINARY_DIR}/musl-uapi)
file(MAKE_DIRECTORY ${_kernel_headers})
foreach(_pair "linux=${_uapi}/linux" "asm-generic=${_uapi}/asm-generic" "asm=${_asm}")
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _target)
  if(NOT EXISTS ${_kernel_headers}/${_name})
    file(CREATE_LINK ${_target} ${_kernel_headers}/${_name} SYMBOLIC)
  endif()
endforeach()

# libstdc++'s configuration headers test glibc's version with __GLIBC_PREREQ
# in #if lines; musl has no such macro, and claims no glibc version here.
set(CMAKE_C_FLAGS_INIT "-specs=${_musl_gcc} -isystem ${_kernel_headers}")
set(CMAKE_CXX_FLAGS_INIT
    "-specs=${_musl_gcc}${_isystem} -isystem ${_kernel_headers} \"-D__GLIBC_PREREQ(maj,min)=0\"")
# The compile flags reach the link line too, so the settings file is not
# given again there (a second -specs is an error). -static, not -static-pie:
# with musl's settings the latter gives a dynamically linked binary. musl's
# libc.a and libgcc are the only libraries, in a group since each needs the
# other (ARM's libgcc raises SIGFPE through libc's raise on a division by
# zero).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -nodefaultlibs")
set(_libs "-Wl,--start-group -lc -lgcc -Wl,--end-group")
set(CMAKE_C_STANDARD_LIBRARIES "${_libs}" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "${_libs}" CACHE STRING "" FORCE)

# Libraries are looked for in musl's directory, not a glibc sysroot.
set(CMAKE_FIND_ROOT_PATH ${_musl_lib})
