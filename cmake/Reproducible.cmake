# Build paths stay out of the objects: with -g (RelWithDebInfo, Debug, or a
# distribution's own flags) the debug information names the source and build
# directories, and the build ID, a hash over the whole file, keeps them even
# in the stripped binary that a package ships. Mapped to fixed names, the
# same commit gives the same binary in any directory. Later maps win in GCC
# and Clang, so a build directory inside the source tree maps as a build
# directory.
if((CMAKE_C_COMPILER_ID STREQUAL "GNU" AND CMAKE_C_COMPILER_VERSION VERSION_GREATER_EQUAL 8) OR
   (CMAKE_C_COMPILER_ID MATCHES "Clang" AND CMAKE_C_COMPILER_VERSION VERSION_GREATER_EQUAL 10))
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                      -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()
