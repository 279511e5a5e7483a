# The time stamp that every file in a package and in the source tarball
# gets, in seconds since 1970 UTC: SOURCE_DATE_EPOCH from the environment when
# it is set, otherwise the date of the newest changelog entry, as Debian's
# tools take it. So a build of the same commit gives the same bytes whenever
# and wherever it runs. Plain CMake, for the configure step and for cmake -P
# scripts alike: no date(1), no dpkg-parsechangelog.

# phyx_source_date_epoch(OUT CHANGELOG): the environment's value, or CHANGELOG's.
function(phyx_source_date_epoch out changelog)
  if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    phyx_changelog_epoch(_secs ${changelog})
  elseif("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(_secs "$ENV{SOURCE_DATE_EPOCH}")
  else()
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: $ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(${out} ${_secs} PARENT_SCOPE)
endfunction()

# phyx_changelog_epoch(OUT CHANGELOG): the date of CHANGELOG's newest entry.
function(phyx_changelog_epoch out changelog)
  # The trailer line of an entry: " -- Name <address>  Fri, 18 Dec 2026 12:00:00 +0000"
  # (RFC 5322 date, two spaces after the address). The first is the newest.
  file(STRINGS ${changelog} _trailer REGEX "^ -- .*  [A-Z][a-z][a-z], " LIMIT_COUNT 1)
  set(_date_re "([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
  if(NOT _trailer MATCHES "${_date_re}")
    message(FATAL_ERROR "${changelog}: no entry trailer with a date like 'Fri, 18 Dec 2026 12:00:00 +0000'")
  endif()
  # Copied first: every regex command below resets CMAKE_MATCH_n.
  foreach(_i RANGE 1 9)
    set(_f${_i} "${CMAKE_MATCH_${_i}}")
  endforeach()
  set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND _months ${_f2} m)
  if(m LESS 0)
    message(FATAL_ERROR "${changelog}: unknown month ${_f2}")
  endif()
  math(EXPR m "${m} + 1")
  # Leading zeros would read as octal in math(EXPR).
  foreach(_i 1 4 5 6 8 9)
    string(REGEX REPLACE "^0+([0-9])" "\\1" _f${_i} "${_f${_i}}")
  endforeach()
  set(d ${_f1})
  set(y ${_f3})

  # Days since 1970-01-01 of a Gregorian date, counting years from March so
  # that the leap day comes last (H. Hinnant's days_from_civil); only years
  # after 0 occur, so the divisions need no rounding towards minus infinity.
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR mp "${m} + 9")
  else()
    math(EXPR mp "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR secs "${days} * 86400 + ${_f4} * 3600 + ${_f5} * 60 + ${_f6} - (${_f7}1) * (${_f8} * 3600 + ${_f9} * 60)")
  set(${out} ${secs} PARENT_SCOPE)
endfunction()
