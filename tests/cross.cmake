# The cross builds, made with the rest of the build when their compilers (and
# for musl, musl-dev's files) are there, and what each architecture's guests
# run (_builds_ARCH, for system/), with each build's footprint check.
# Included from tests/CMakeLists.txt, whose package, lintian, hardening and
# stack tests take the cross builds too.
# Neither a cross build nor a sanitized one makes them: the guests have no
# sanitizer runtime, and the plain build already makes the same cross builds.
set(_cross_builds)  # every cross build's name
set(_cross_glibc)   # the dynamic glibc ones, as NAME=DEBIAN_ARCH
if(CMAKE_CROSSCOMPILING OR PHYX_SANITIZE)
  return()
endif()

# Another release's musl, for a target the host's release has none for,
# where cmake/fetch-musl.sh puts it: one directory per Debian architecture.
if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_musl_cache $ENV{XDG_CACHE_HOME}/phyx-musl)
else()
  set(_musl_cache $ENV{HOME}/.cache/phyx-musl)
endif()
set(PHYX_MUSL_CACHE ${_musl_cache} CACHE PATH
    "Where cmake/fetch-musl.sh unpacked musl-dev for architectures not installed from apt")

# One line per architecture (system/arches): the guests' name for it,
# Debian's, the glibc toolchain file, and the musl one ("-" where Debian has
# no musl: a static glibc build stands in; FILE+static, a static glibc build
# beside musl's). x86_64 is the native build, whose musl twin and static
# twin tests/CMakeLists.txt makes.
# rigdata.py reads the file, as it reads all of the system tests' data.
set(_arches)
if(PHYX_PYTHON3)
  execute_process(COMMAND ${PHYX_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/system/rigdata.py arches
    OUTPUT_VARIABLE _arches RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "tests/system/arches does not read: ${_err}")
  endif()
  string(REPLACE "\n" ";" _arches "${_arches}")
  list(FILTER _arches EXCLUDE REGEX "^(x86_64 |$)")
else()
  message(WARNING "no python3: no cross builds are made for the tests")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/system/arches)

# The builds of each architecture, as LABEL=PHYX:STRERROR.
set(_builds_x86_64)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(_builds_x86_64 "glibc=$<TARGET_FILE:phyx>:$<TARGET_FILE:phyx_strerror>")
  if(phyx_cross_musl)
    list(APPEND _builds_x86_64 "musl=${phyx_cross_musl}/app/phyx:${phyx_cross_musl}/phyx_strerror")
  endif()
endif()

foreach(_line IN LISTS _arches)
  string(REGEX MATCHALL "[^ \t]+" _f "${_line}")
  list(GET _f 0 arch)
  list(GET _f 1 deb)
  list(GET _f 2 gnu)
  list(GET _f 4 musl)
  find_program(PHYX_${arch}_CXX ${gnu}-g++)
  phyx_cross(${arch} ${gnu} "${PHYX_${arch}_CXX}")
  list(APPEND _cross_builds ${arch})
  list(APPEND _cross_glibc ${arch}=${deb})
  # The glibc build is named even when not built, so that the guest says
  # skipped; so is the static glibc one.
  set(_builds_${arch} "glibc=${PROJECT_BINARY_DIR}/${arch}/app/phyx:${PROJECT_BINARY_DIR}/${arch}/phyx_strerror")
  if(musl MATCHES "^(-|.*\\+static)$")
    phyx_cross(${arch}-static ${gnu} "${PHYX_${arch}_CXX}" -DPHYX_STATIC=ON)
    list(APPEND _cross_builds ${arch}-static)
    list(APPEND _builds_${arch}
      "static=${PROJECT_BINARY_DIR}/${arch}-static/app/phyx:${PROJECT_BINARY_DIR}/${arch}-static/phyx_strerror")
    string(REGEX REPLACE "\\+static$" "" musl "${musl}")
  endif()
  if(musl STREQUAL "-")
    continue()
  endif()
  # The installed musl-dev:DEBIAN, else a fetched one.
  set(_lib /usr/lib/${musl})
  set(_args)
  if(NOT EXISTS ${_lib}/musl-gcc.specs)
    set(_lib ${PHYX_MUSL_CACHE}/${deb}/usr/lib/${musl})
    set(_args -DPHYX_MUSL_ROOT=${PHYX_MUSL_CACHE}/${deb})
  endif()
  set(phyx_cross_musl-${arch} "")
  if(PHYX_${arch}_CXX)
    phyx_cross(musl-${arch} ${musl} ${_lib}/musl-gcc.specs ${_args})
  endif()
  list(APPEND _cross_builds musl-${arch})
  if(phyx_cross_musl-${arch})
    list(APPEND _builds_${arch}
      "musl=${phyx_cross_musl-${arch}}/app/phyx:${phyx_cross_musl-${arch}}/phyx_strerror")
  endif()
endforeach()

# Each cross binary must need libc alone as well, or be static; readelf and
# nm read any ELF. A build that could not be made says skipped.
foreach(name IN LISTS _cross_builds)
  set(_dir ${PROJECT_BINARY_DIR}/${name})
  if(name MATCHES "^musl-|-static$")
    add_test(NAME ${name}.footprint COMMAND ${_footprint} --static ${_dir}/app/phyx)
  else()
    add_test(NAME ${name}.footprint
      COMMAND ${_footprint} ${_dir}/app/phyx ${_dir}/bench/phyx_baseline)
  endif()
  set_tests_properties(${name}.footprint PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
