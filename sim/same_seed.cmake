# Runs tarvo-sim twice with one seed and compares the JSON reports without
# their measured parts (CPU time, memory, wall time: the "measured" object).
# With OTHER, the second run adds that option, and only what the run did is
# compared (not the checks and coverage, which the option may change).
foreach(run a b)
  set(extra)
  if(run STREQUAL "b" AND DEFINED OTHER)
    set(extra ${OTHER})
  endif()
  execute_process(COMMAND ${SIM} ${ARGS} ${extra} --json
    OUTPUT_VARIABLE out_${run} RESULT_VARIABLE rc_${run})
  if(NOT rc_${run} EQUAL 0)
    message(FATAL_ERROR "run ${run} failed its checks (exit ${rc_${run}}):\n${out_${run}}")
  endif()
  string(JSON out_${run} REMOVE "${out_${run}}" measured)
  if(DEFINED OTHER)
    string(JSON out_${run} REMOVE "${out_${run}}" checks)
    string(JSON out_${run} REMOVE "${out_${run}}" coverage)
  endif()
  string(JSON requests GET "${out_${run}}" requests)
endforeach()
if(NOT out_a STREQUAL out_b)
  file(WRITE ${WORK}/same_seed_a.json "${out_a}")
  file(WRITE ${WORK}/same_seed_b.json "${out_b}")
  message(FATAL_ERROR "one seed gave two reports: see ${WORK}/same_seed_a.json and same_seed_b.json")
endif()
message(STATUS "same report twice (${requests} requests)")
