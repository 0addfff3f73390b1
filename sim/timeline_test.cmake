# Runs tarvo-sim with ARGS, --json and --timeline, then checks the timeline
# against the report with CHECK (timeline_check).
execute_process(COMMAND ${SIM} ${ARGS} --json --timeline ${WORK}/timeline_test.json
  OUTPUT_FILE ${WORK}/timeline_test_report.json RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the run failed (exit ${rc}): see ${WORK}/timeline_test_report.json")
endif()
execute_process(COMMAND ${CHECK} ${WORK}/timeline_test_report.json ${WORK}/timeline_test.json RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the timeline does not match the report")
endif()
