# powerpc: 32-bit big-endian PowerPC, run under qemu-user.
# Debian's cross compiler (powerpc-linux-gnu-g++, package g++-powerpc-linux-gnu) with its own
# sysroot in /usr/powerpc-linux-gnu; GoogleTest is built from /usr/src/googletest
# for the target (TARVO_GTEST_SOURCE_DIR in the preset).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)

# Libraries and headers of the target only; programs (doxygen, pkg-config)
# of the build machine. A prefix the build itself installs into (the install
# test's) is added to CMAKE_FIND_ROOT_PATH by the caller.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under qemu-user, which finds the target's loader and libraries in
# the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L /usr/powerpc-linux-gnu)
