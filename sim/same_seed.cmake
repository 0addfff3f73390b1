# Runs tarvo-sim twice with one seed and compares the JSON reports without
# their measured parts (CPU time, memory, wall time: the "measured" object).
foreach(run a b)
  execute_process(COMMAND ${SIM} ${ARGS} --json
    OUTPUT_VARIABLE out_${run} RESULT_VARIABLE rc_${run})
  if(NOT rc_${run} EQUAL 0)
    message(FATAL_ERROR "run ${run} failed its checks (exit ${rc_${run}}):\n${out_${run}}")
  endif()
  string(JSON out_${run} REMOVE "${out_${run}}" measured)
  string(JSON requests GET "${out_${run}}" requests)
endforeach()
if(NOT out_a STREQUAL out_b)
  file(WRITE ${WORK}/same_seed_a.json "${out_a}")
  file(WRITE ${WORK}/same_seed_b.json "${out_b}")
  message(FATAL_ERROR "one seed gave two reports: see ${WORK}/same_seed_a.json and same_seed_b.json")
endif()
message(STATUS "same report twice (${requests} requests)")
