# Run by cpack once the files are installed into its staging tree
# (CPACK_PRE_BUILD_SCRIPTS). The directories that the installation creates on
# the way get mkdir's mode less the packager's umask, which a package would
# carry: 0750 under umask 027, where Debian wants 0755. The files have theirs
# from install() already.
file(GLOB_RECURSE _entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(_e IN LISTS _entries)
  if(IS_DIRECTORY "${_e}" AND NOT IS_SYMLINK "${_e}")
    file(CHMOD "${_e}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
