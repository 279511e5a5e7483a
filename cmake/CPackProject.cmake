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
