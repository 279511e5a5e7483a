# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE).
# CPack's archives take their member and header times from SOURCE_DATE_EPOCH
# when it is set; without it they carry the time of the run. A packager's own
# value wins, as Debian's tools do; otherwise the changelog's date, which the
# configure step read into CPACK_PHYX_CHANGELOG_EPOCH.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_PHYX_CHANGELOG_EPOCH}")
endif()

# The source configuration installs the tree under the package's prefix like
# the binary one, which would put the sources under usr/ in the tarball.
if(CPACK_INSTALLED_DIRECTORIES)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()

# A cross package's Depends (Packaging.cmake): libc6, at least the newest
# glibc symbol version the binary refers to, as dpkg-shlibdeps would give
# from the target's libc. It moves with the toolchain (doc/DEVELOPING.md,
# "Debian 12 and Debian 13").
if(CPACK_PHYX_GLIBC_USER AND NOT CPACK_INSTALLED_DIRECTORIES)
  execute_process(COMMAND ${CPACK_PHYX_READELF} -VW ${CPACK_PHYX_GLIBC_USER}
    OUTPUT_VARIABLE _versions RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot read the symbol versions of ${CPACK_PHYX_GLIBC_USER}")
  endif()
  string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" _versions "${_versions}")
  set(_newest "")
  foreach(_v IN LISTS _versions)
    string(REPLACE "GLIBC_" "" _v "${_v}")
    if(_newest STREQUAL "" OR _v VERSION_GREATER _newest)
      set(_newest ${_v})
    endif()
  endforeach()
  if(_newest STREQUAL "")
    message(FATAL_ERROR "${CPACK_PHYX_GLIBC_USER} refers to no glibc symbol version")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${_newest})")
endif()
