# powerpc: 32-bit big-endian PowerPC, run under qemu-user, which finds the
# target's loader and libraries in the sysroot.
set(TARVO_TRIPLE powerpc-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L /usr/powerpc-linux-gnu)
