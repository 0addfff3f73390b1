# i686: 32-bit little-endian x86.
set(TARVO_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# The build machine runs i686 code itself: tests run through the sysroot's own
# dynamic loader, so they load the sysroot's C and C++ runtime libraries
# whatever 32-bit libraries the machine has.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
