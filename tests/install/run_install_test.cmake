# Installs the build into a fresh prefix, then builds the host program
# HOST_SOURCE with the project of this directory against that prefix, found
# through pkg-config, find_package(libtarvo) and the older name
# find_package(tarvo), and runs it; then builds the example daemon
# (EXAMPLE_DIR, on the platform kit) against the prefix through pkg-config
# and find_package(libtarvo), and runs it. Any failing step fails the test.
# Usage: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DHOST_SOURCE=... -DWORK_DIR=...
#              -DGENERATOR=... -DCC=... -DCXX=... [-DEXAMPLE_DIR=...] [-DHOST_FLAGS=...]
#              [-DTOOLCHAIN=... -DEMULATOR=...] -P run_install_test.cmake
# A cross build passes its toolchain file, with which the host is built, and
# its emulator, through which it runs.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(header async_stats.h platform/host.h platform/trace.h platform/patricia.h platform/evlib.h
               evlib/evloop.h)
  if(NOT EXISTS ${prefix}/include/libtarvo/${header})
    message(FATAL_ERROR "not installed: include/libtarvo/${header}")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/${LIBDIR}/pkgconfig)

# Every installed header compiles alone with the include path pkg-config
# gives, which names the include folder alone, and pkg-config's paths are
# plain.
foreach(what cflags libs)
  execute_process(COMMAND pkg-config --${what} --keep-system-${what} libtarvo-kit
    RESULT_VARIABLE rc OUTPUT_VARIABLE kit_${what} OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config --${what} libtarvo-kit failed in ${prefix}")
  endif()
endforeach()
run(sh ${CMAKE_CURRENT_LIST_DIR}/../package/headers-alone ${prefix}/include "${kit_cflags}" "${kit_libs}"
    ${CC} ${CXX})
message(STATUS "every installed header compiles alone with '${kit_cflags}'")
set(cross "")
if(TOOLCHAIN)
  # The toolchain file adds the target's sysroot to the find roots; the
  # prefix is one more, or the target's search would not look in it.
  set(cross -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${prefix})
endif()
foreach(find pkg-config libtarvo tarvo)
  set(bin ${WORK_DIR}/host-${find})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${bin} -G ${GENERATOR}
      -DTARVO_FIND=${find} -DHOST_SOURCE=${HOST_SOURCE} -DCMAKE_PREFIX_PATH=${prefix}
      "-DCMAKE_C_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}" ${cross})
  run(${CMAKE_COMMAND} --build ${bin})
  run(${EMULATOR} ${bin}/host)
  message(STATUS "host found libtarvo through ${find} and ran")
endforeach()

if(EXAMPLE_DIR)
  foreach(find pkg-config find_package)
    set(bin ${WORK_DIR}/example-${find})
    run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${bin} -G ${GENERATOR}
        -DTARVO_FIND=${find} -DCMAKE_PREFIX_PATH=${prefix}
        "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}" ${cross})
    run(${CMAKE_COMMAND} --build ${bin})
    run(${EMULATOR} ${bin}/minimal_daemon)
    run(${EMULATOR} ${bin}/minimal_daemon --expire)
    # The kit's optional visit is linked in and exported to the library (read
    # with the machine's nm, so on the machine's own target only).
    if(NOT TOOLCHAIN)
      execute_process(COMMAND nm -D ${bin}/minimal_daemon OUTPUT_VARIABLE dynsyms)
      if(NOT dynsyms MATCHES " T patricia_visit_unordered\n")
        message(FATAL_ERROR "${find}: the example daemon does not export patricia_visit_unordered")
      endif()
    endif()
    message(STATUS "the example daemon found libtarvo and its kit through ${find} and ran")
  endforeach()
endif()
