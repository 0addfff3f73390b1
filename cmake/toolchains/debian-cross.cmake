# What the cross toolchain files share: Debian's cross compiler for the triple
# TARVO_TRIPLE (package g++-<triple>) with its own sysroot in /usr/<triple>.
# GoogleTest is built from /usr/src/googletest for the target
# (TARVO_GTEST_SOURCE_DIR in the preset). The including file sets
# TARVO_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then the emulator that runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TARVO_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARVO_TRIPLE}-g++)

# Libraries and headers of the target only; programs (doxygen, pkg-config)
# of the build machine. A prefix the build itself installs into (the install
# test's) is added to CMAKE_FIND_ROOT_PATH by the caller.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TARVO_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
