# s390x: 64-bit big-endian IBM Z, run under qemu-user, which finds the
# target's loader and libraries in the sysroot.
set(TARVO_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
