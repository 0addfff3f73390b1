# Every part reports the project's one version: the library's build record,
# the pkg-config modules, the CMake package, tarvo-sim --version (when built),
# the Debian changelog and NEWS.
# Usage: cmake -DVERSION=... -DSOURCE_DIR=... -DBUILD_DIR=... -DLIB=... [-DSIM=...]
#              -P version_agrees.cmake
set(failures "")
function(agree what got)
  if(NOT got STREQUAL VERSION)
    set(failures "${failures}\n  ${what} says '${got}', the project ${VERSION}" PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS ${LIB} record REGEX "^libtarvo [0-9.]+ commit ")
string(REGEX REPLACE "^libtarvo ([0-9.]+) commit .*" "\\1" got "${record}")
agree("the library's build record" "${got}")

foreach(pc libtarvo libtarvo-kit)
  file(STRINGS ${BUILD_DIR}/pkgconfig/${pc}.pc line REGEX "^Version: ")
  string(REGEX REPLACE "^Version: " "" got "${line}")
  agree("${pc}.pc" "${got}")
endforeach()

file(STRINGS ${BUILD_DIR}/cmake/libtarvoConfigVersion.cmake line REGEX "set\\(PACKAGE_VERSION \"[0-9]")
string(REGEX REPLACE ".*PACKAGE_VERSION \"([^\"]*)\".*" "\\1" got "${line}")
agree("the CMake package" "${got}")

if(SIM)
  execute_process(COMMAND ${SIM} --version OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^tarvo-sim " "" got "${out}")
  agree("tarvo-sim --version" "${got}")
endif()

file(STRINGS ${SOURCE_DIR}/debian/changelog line LIMIT_COUNT 1)
string(REGEX REPLACE "^libtarvo \\(([^)-]*)(-[^)]*)?\\).*" "\\1" got "${line}")
agree("debian/changelog" "${got}")

file(STRINGS ${SOURCE_DIR}/NEWS line LIMIT_COUNT 1)
string(REGEX REPLACE "^libtarvo " "" got "${line}")
agree("NEWS" "${got}")

if(failures)
  message(FATAL_ERROR "versions disagree:${failures}")
endif()
message(STATUS "every part says ${VERSION}")
