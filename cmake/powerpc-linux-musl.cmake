# The musl preset that cannot be: Debian 12 and 13 have no powerpc architecture,
# so no musl-dev:powerpc, and no release the tree builds on gives one to fetch.
# The preset exists so that asking for it says what to take instead of
# CMake's "No such preset".
message(FATAL_ERROR "Debian has no musl for powerpc (no musl-dev:powerpc in Debian 12 or 13): "
                    "for a static binary take the static glibc build, "
                    "cmake --preset powerpc-static && cmake --build --preset powerpc-static "
                    "(apt-get install g++-powerpc-linux-gnu)")
