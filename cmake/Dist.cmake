# cmake -DPHYX_SOURCE_DIR=... -DPHYX_NAME=phyx-1.0.0 -DPHYX_OUT_DIR=...
#       [-DPHYX_GIT=git] -P Dist.cmake
# The release tarball PHYX_OUT_DIR/PHYX_NAME.tar.gz, everything under
# PHYX_NAME/, and PHYX_NAME.tar.gz.sha256 beside it (for sha256sum -c).
#
# In a git checkout it holds the files of HEAD, exactly what git tracks;
# uncommitted changes stay out (with a warning), since a release is a commit.
# Elsewhere, in an unpacked tarball, it holds the tree minus build trees; a
# checkout that git cannot read is refused rather than packed that way.
# Either way the files are then archived the same way, with no trace of the
# machine, the user, the umask or the time: names sorted, owner 0, modes
# 0644 or 0755, every time stamp SOURCE_DATE_EPOCH or the changelog's date,
# and gzip without name or time. So one commit gives one tarball, and a
# tarball unpacked and packed again gives the same bytes.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake)

foreach(_v PHYX_SOURCE_DIR PHYX_NAME PHYX_OUT_DIR)
  if(NOT ${_v})
    message(FATAL_ERROR "Dist.cmake needs -D${_v}=...")
  endif()
endforeach()
get_filename_component(_src ${PHYX_SOURCE_DIR} REALPATH)
set(_tarball ${PHYX_OUT_DIR}/${PHYX_NAME}.tar.gz)
set(_stage ${PHYX_OUT_DIR}/${PHYX_NAME}.stage)

# --sort and --owner/--mode overrides are GNU tar's (1.28 and later).
find_program(_tar NAMES gtar tar)
find_program(_gzip gzip)
if(_tar)
  execute_process(COMMAND ${_tar} --version OUTPUT_VARIABLE _tar_version ERROR_QUIET)
endif()
if(NOT _tar_version MATCHES "GNU tar" OR NOT _gzip)
  message(FATAL_ERROR "the release tarball needs GNU tar (1.28 or later) and gzip")
endif()

file(REMOVE_RECURSE ${_stage})
file(MAKE_DIRECTORY ${_stage}/${PHYX_NAME})

set(_from_git FALSE)
if(PHYX_GIT)
  # Only a checkout whose top is this tree: an unpacked tarball lying inside
  # some other repository is no checkout of phyx.
  execute_process(COMMAND ${PHYX_GIT} -C ${_src} rev-parse --show-toplevel
    OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc
    ERROR_VARIABLE _git_error)
  if(_rc EQUAL 0)
    get_filename_component(_top "${_top}" REALPATH)
    if(_top STREQUAL _src)
      set(_from_git TRUE)
    endif()
  endif()
endif()

# A checkout packed without git would take in its untracked files and
# uncommitted edits: refused, with git's own complaint where it ran
# (a checkout owned by another user is refused by git's safe.directory).
if(NOT _from_git AND EXISTS ${_src}/.git)
  if(NOT PHYX_GIT)
    set(_git_error "git was not found")
  endif()
  message(FATAL_ERROR "${_src} is a git checkout, but git cannot read it: ${_git_error}")
endif()

if(_from_git)
  execute_process(COMMAND ${PHYX_GIT} -C ${_src} rev-parse --verify HEAD
    OUTPUT_VARIABLE _head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_src} has no commit to make a tarball of")
  endif()
  execute_process(COMMAND ${PHYX_GIT} -C ${_src} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE _dirty)
  if(_dirty)
    message(WARNING "uncommitted changes are not in the tarball, which holds HEAD (${_head}):\n${_dirty}")
  endif()
  execute_process(
    COMMAND ${PHYX_GIT} -C ${_src} archive --format=tar HEAD
    COMMAND ${_tar} -x -C ${_stage}/${PHYX_NAME}
    RESULTS_VARIABLE _rcs)
  if(NOT _rcs STREQUAL "0;0")
    message(FATAL_ERROR "git archive of ${_src} failed (${_rcs})")
  endif()
  set(_origin "git HEAD ${_head}")
else()
  # The tree as it is, less version control and build trees: any top-level
  # directory holding a CMakeCache.txt, and those .gitignore names (build*/).
  file(GLOB _entries LIST_DIRECTORIES true RELATIVE ${_src} ${_src}/* ${_src}/.*)
  set(_copy)
  foreach(_e IN LISTS _entries)
    if(_e MATCHES "^\\.git$" OR
       (IS_DIRECTORY ${_src}/${_e} AND (_e MATCHES "^build" OR EXISTS ${_src}/${_e}/CMakeCache.txt)))
      continue()
    endif()
    list(APPEND _copy ${_src}/${_e})
  endforeach()
  file(COPY ${_copy} DESTINATION ${_stage}/${PHYX_NAME})
  set(_origin "the tree at ${_src} (no git checkout)")
endif()

phyx_source_date_epoch(_epoch ${_stage}/${PHYX_NAME}/doc/changelog.in)
# The modes keep only the executable bit that git tracks: a=rX,u+w gives
# 0755 or 0644 whatever the umask of the checkout was. LC_ALL=C for a sort
# order that is the same everywhere.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
          ${_tar} --create --file=- --directory=${_stage} --format=gnu --sort=name
          --owner=0 --group=0 --numeric-owner --mode=a=rX,u+w --mtime=@${_epoch}
          ${PHYX_NAME}
  COMMAND ${_gzip} -9 -n
  OUTPUT_FILE ${_tarball}.tmp
  RESULTS_VARIABLE _rcs)
if(NOT _rcs STREQUAL "0;0")
  file(REMOVE ${_tarball}.tmp)
  message(FATAL_ERROR "tar or gzip failed (${_rcs})")
endif()
file(RENAME ${_tarball}.tmp ${_tarball})
file(REMOVE_RECURSE ${_stage})

file(SHA256 ${_tarball} _sha256)
file(WRITE ${_tarball}.sha256 "${_sha256}  ${PHYX_NAME}.tar.gz\n")
message(STATUS "${_tarball}, from ${_origin}, time stamp ${_epoch}\n"
               "   sha256 ${_sha256}")
