# The musl preset that cannot be: Debian 12 and 13 have no mips architecture,
# so no musl-dev:mips, and no release the tree builds on gives one to fetch.
# The preset exists so that asking for it says what to take instead of
# CMake's "No such preset".
message(FATAL_ERROR "Debian has no musl for mips (no musl-dev:mips in Debian 12 or 13): "
                    "for a static binary take the static glibc build, "
                    "cmake --preset mips-static && cmake --build --preset mips-static "
                    "(apt-get install g++-mips-linux-gnu)")
