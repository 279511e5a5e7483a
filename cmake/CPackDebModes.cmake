# Run by cpack on each package it made (CPACK_POST_BUILD_SCRIPTS). CPack's
# .deb is an ar archive whose members (debian-binary, control.tar.gz,
# data.tar.gz) carry the modes of the files cpack wrote for them, so the
# packager's umask; dpkg ignores them, but they change the package's bytes.
# They are set to 0644, what dpkg-deb writes, in place: each member header
# is 60 ASCII bytes after the 8-byte "!<arch>\n", the mode an 8-byte octal
# field at offset 40, the size a 10-byte decimal one at 48, and a member's
# data is padded to an even length.
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  find_program(_dd dd)
  if(NOT _dd)
    message(WARNING "no dd: the ar member modes of ${_deb} follow the umask")
    return()
  endif()
  file(SIZE ${_deb} _size)
  set(_at 8)
  while(_at LESS _size)
    file(READ ${_deb} _header OFFSET ${_at} LIMIT 60)
    string(SUBSTRING "${_header}" 40 8 _mode)
    string(SUBSTRING "${_header}" 48 10 _len)
    string(STRIP "${_len}" _len)
    if(NOT _len MATCHES "^[0-9]+$" OR NOT _mode MATCHES "^100[0-7][0-7][0-7] *$")
      message(FATAL_ERROR "${_deb}: no ar member header at byte ${_at}")
    endif()
    math(EXPR _mode_at "${_at} + 40")
    execute_process(
      COMMAND printf "100644  "
      COMMAND ${_dd} of=${_deb} bs=1 seek=${_mode_at} conv=notrunc status=none
      RESULTS_VARIABLE _rcs)
    if(NOT _rcs STREQUAL "0;0")
      message(FATAL_ERROR "${_deb}: could not set the mode of the member at byte ${_at}")
    endif()
    math(EXPR _at "${_at} + 60 + ${_len} + ${_len} % 2")
  endwhile()
endforeach()
