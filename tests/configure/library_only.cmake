# A configure of the tree on a machine without the test, simulator and
# subagent dependencies (GoogleTest, CLI11, nlohmann-json and libmnl hidden
# from it: no package and no pkg-config module is found) and without any switch: it must succeed, build the library, and
# say which parts it left out and the switch of each.
# Usage: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P library_only.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/no-pkgconfig)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${WORK_DIR}/no-pkgconfig PKG_CONFIG_PATH=
    ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the library-only configure failed (${rc}):\n${out}\n${err}")
endif()
foreach(said "building library, examples"
             "left out: tests \\(-DTARVO_BUILD_TESTS=ON\\) tarvo-sim \\(-DTARVO_BUILD_SIM=ON\\) tarvo-agentx \\(-DTARVO_BUILD_AGENTX=ON\\)")
  if(NOT out MATCHES "${said}")
    message(FATAL_ERROR "the configure does not say '${said}':\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "a library-only configure needs none of the tests', simulator's or subagent's dependencies")
