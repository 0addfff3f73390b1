# Runs one fuzz target for SECONDS seconds: first over its seed corpus (every
# committed input, crash regressions included, must pass), then fuzzing with
# new inputs kept in WORK, outside the source tree. Fails on any crash.
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -print_final_stats=1
          -timeout=10 -rss_limit_mb=2048 -artifact_prefix=${WORK}/artifacts/
          ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzz target failed (exit ${rc}); the input is in ${WORK}/artifacts")
endif()
