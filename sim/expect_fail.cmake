# Runs tarvo-sim with ARGS and expects it to fail: exit status RC and every
# regular expression of EXPECT in its output (stdout and stderr together).
execute_process(COMMAND ${SIM} ${ARGS} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
  TIMEOUT 120)
set(all "${out}${err}")
if(NOT rc STREQUAL "${RC}")
  message(FATAL_ERROR "exit status ${rc}, expected ${RC}:\n${all}")
endif()
foreach(re IN LISTS EXPECT)
  if(NOT all MATCHES "${re}")
    message(FATAL_ERROR "no match for '${re}' in:\n${all}")
  endif()
endforeach()
message(STATUS "failed as expected (${RC})")
