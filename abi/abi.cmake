# The ABI of libtarvo.so.1 as abidw (libabigail) writes it: the exported
# functions and variables, their types and the layouts of the records they
# reach, from the library's debug information. One list of abidw options
# serves both modes, so the baseline and a build's ABI are written alike.
#
#   cmake -DMODE=write -DLIB=<libtarvo.so.1> -DOUT=<file> -P abi.cmake
#       writes the ABI of LIB to OUT (scripts/abi-baseline writes the
#       baseline abi/libtarvo.so.1.abi from the release build);
#   cmake -DMODE=check -DLIB=<libtarvo.so.1> -DBASELINE=<file> -DWORK=<dir> -P abi.cmake
#       compares the ABI of LIB with the baseline through abidiff (the
#       CTest test abi_baseline). An incompatible change fails with abidiff's
#       report; an addition alone (a new function or variable) is reported
#       and passes; no change passes quietly.
#
# What is left out, so that the file depends neither on where the tree and
# the build are nor on the compiler's noise: paths (the corpus, the
# compilation directory, source locations; the sources' paths are written
# relative to the tree), the libraries the build needs (a sanitized build
# needs more), and everything not reachable from an exported name or not
# declared in the public and platform headers.

cmake_minimum_required(VERSION 3.25)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
find_program(ABIDW abidw REQUIRED)
find_program(ABIDIFF abidiff REQUIRED)

set(abidw_options
  --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed
  --type-id-style hash --exported-interfaces-only --drop-private-types
  --headers-dir ${source_dir}/lib/libtarvo
  --headers-dir ${source_dir}/lib/libtarvo/platform)

# Writes the ABI of LIB to file out, with the tree's own paths relative.
function(write_abi out)
  execute_process(COMMAND ${ABIDW} ${abidw_options} ${LIB}
    OUTPUT_VARIABLE xml ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "abidw failed (${rc}) on ${LIB}:\n${err}")
  endif()
  string(REPLACE "'${source_dir}/" "'" xml "${xml}")
  file(WRITE ${out} "${xml}")
endfunction()

if(MODE STREQUAL "write")
  write_abi(${OUT})
  message(STATUS "ABI of ${LIB} written to ${OUT}")
  return()
endif()

if(NOT MODE STREQUAL "check")
  message(FATAL_ERROR "MODE is write or check")
endif()
if(NOT EXISTS ${BASELINE})
  message(FATAL_ERROR "no ABI baseline ${BASELINE}: scripts/abi-baseline writes it")
endif()
file(MAKE_DIRECTORY ${WORK})
write_abi(${WORK}/libtarvo.so.1.abi)
execute_process(COMMAND ${ABIDIFF} --no-unreferenced-symbols ${BASELINE} ${WORK}/libtarvo.so.1.abi
  OUTPUT_VARIABLE report ERROR_VARIABLE err RESULT_VARIABLE rc)
# abidiff's status is a bit set: 1 error, 2 usage error, 4 ABI change,
# 8 incompatible ABI change.
if(NOT rc MATCHES "^[0-9]+$" OR rc GREATER 15)
  message(FATAL_ERROR "abidiff did not run (${rc}):\n${err}")
endif()
math(EXPR error_bits "${rc} & 3")
math(EXPR change_bit "${rc} & 4")
math(EXPR incompatible_bit "${rc} & 8")
if(error_bits)
  message(FATAL_ERROR "abidiff failed (${rc}):\n${err}${report}")
endif()
if(incompatible_bit)
  message(FATAL_ERROR "incompatible ABI change against ${BASELINE}:\n${report}")
endif()
if(change_bit)
  # abidiff marks as incompatible only removed or re-typed symbols; a changed
  # record or signature is "a change". Only additions are compatible.
  string(REGEX MATCHALL "[0-9]+ Removed|[0-9]+ Changed|[0-9]+ removed|[0-9]+ changed" counts "${report}")
  set(only_additions TRUE)
  foreach(count IN LISTS counts)
    if(NOT count MATCHES "^0 ")
      set(only_additions FALSE)
    endif()
  endforeach()
  if(NOT only_additions)
    message(FATAL_ERROR "ABI change against ${BASELINE}:\n${report}")
  endif()
  message(STATUS "compatible ABI addition against ${BASELINE} (refresh the baseline with scripts/abi-baseline):\n${report}")
  return()
endif()
message(STATUS "ABI of ${LIB} matches ${BASELINE}")
