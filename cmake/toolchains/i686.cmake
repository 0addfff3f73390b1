# i686: 32-bit little-endian x86.
# Debian's cross compiler (i686-linux-gnu-g++, package g++-i686-linux-gnu) with its own
# sysroot in /usr/i686-linux-gnu; GoogleTest is built from /usr/src/googletest
# for the target (TARVO_GTEST_SOURCE_DIR in the preset).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# Libraries and headers of the target only; programs (doxygen, pkg-config)
# of the build machine. A prefix the build itself installs into (the install
# test's) is added to CMAKE_FIND_ROOT_PATH by the caller.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The build machine runs i686 code itself: tests run through the sysroot's own
# dynamic loader, so they load the sysroot's C and C++ runtime libraries
# whatever 32-bit libraries the machine has.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
