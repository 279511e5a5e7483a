# cpack -G DEB in a build directory: a Debian package of the installed files
# (usr/sbin/phyx, the manual page, the bash completion) for the architecture
# the build targets, the cross build's for a cross build.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME phyx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# dpkg shows the long description as given: lines of at most 80 columns, each
# starting with a space, which CPack adds after every line end.
set(CPACK_PACKAGE_DESCRIPTION "phyx asks the kernel, through the MII requests that network drivers
answer, for the PHY address of an interface, then reads or writes one
register of that PHY and prints one line. For bringing up boards and
debugging Ethernet links.")
set(CPACK_PACKAGE_CONTACT "${PHYX_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Debian's name for the target processor: CPack would otherwise ask dpkg,
# which names the build machine, wrong for a cross build.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(_deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  # armhf and armel share the processor name; the compiler's float ABI tells
  # them apart (armhf passes floating-point arguments in VFP registers).
  include(CheckSymbolExists)
  check_symbol_exists(__ARM_PCS_VFP "" PHYX_ARM_HARD_FLOAT)
  if(PHYX_ARM_HARD_FLOAT)
    set(_deb_arch armhf)
  else()
    set(_deb_arch armel)
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  set(_deb_arch i386)
else()
  # riscv64, mipsel, mips64el, mips, powerpc: the toolchain files name the
  # processor as Debian names the architecture.
  set(_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})

# The libc version needed comes from the binary's symbols where dpkg-shlibdeps
# can read the target's libc. A cross build, where it cannot, depends on
# libc6 of at least the newest glibc symbol version the built binary refers
# to, read when cpack runs (CPackProject.cmake), unless PHYX_DEB_DEPENDS
# gives the field by hand.
find_program(PHYX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PHYX_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
elseif(PHYX_DPKG_SHLIBDEPS AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(PHYX_DEB_DEPENDS "" CACHE STRING
      "Depends field of a cross-built package (empty: libc6 of the glibc symbol versions phyx refers to)")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${PHYX_DEB_DEPENDS}")
  if(NOT PHYX_DEB_DEPENDS)
    if(CMAKE_READELF)
      set(CPACK_PHYX_READELF ${CMAKE_READELF})
    else()
      find_program(CPACK_PHYX_READELF readelf REQUIRED)
    endif()
    set(CPACK_PHYX_GLIBC_USER ${PROJECT_BINARY_DIR}/app/phyx)
  endif()
endif()

# The same commit gives the same package bytes, for this build and every
# cross build alike (each includes this file): cpack stamps every file and
# archive member with SOURCE_DATE_EPOCH, which CPackProject.cmake takes from
# the changelog when the environment has none; CPackStaging.cmake and
# CPackDebModes.cmake take the packager's umask out of the modes.
include(${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake)
phyx_changelog_epoch(CPACK_PHYX_CHANGELOG_EPOCH ${PROJECT_SOURCE_DIR}/doc/changelog.in)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CPackStaging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CPackDebModes.cmake)
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(WARNING "CPack before 3.19 runs no pre- or post-build scripts: the packages "
                  "will carry the umask in their modes and differ between packagers")
endif()

# cpack --config CPackSourceConfig.cmake: the source tree as it is, without
# version control or build trees, as phyx-VERSION-Source.tar.gz. The release
# tarball is the dist target's (Dist.cmake), which holds exactly the tracked
# files and is reproducible; the names differ so that neither replaces the
# other in the build directory.
set(CPACK_SOURCE_GENERATOR TGZ)
# CPack writes these regular expressions into its file unescaped, so they
# hold no backslash: special characters of the build path go in brackets.
string(REGEX REPLACE "([.*+?$()|])" "[\\1]" _binary_dir_re "${PROJECT_BINARY_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build[^/]*/" "^${_binary_dir_re}/")

include(CPack)

# cmake --build BUILD --target dist: BUILD/phyx-VERSION.tar.gz and its
# .sha256, from git's HEAD, or from the tree itself where it is no git
# checkout (an unpacked tarball gives the same tarball again).
find_package(Git QUIET)
add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -DPHYX_SOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DPHYX_NAME=phyx-${PROJECT_VERSION} -DPHYX_OUT_DIR=${PROJECT_BINARY_DIR}
          -DPHYX_GIT=${GIT_EXECUTABLE} -P ${CMAKE_CURRENT_LIST_DIR}/Dist.cmake
  VERBATIM)
