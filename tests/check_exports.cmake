# Checks libtarvo.so.1: its soname, that its dynamic symbol table defines
# exactly the names of the version script, and that it leaves the platform's
# symbols (key tree, tracing and the rest) undefined for the host.
# Usage: cmake -DLIB=<path to libtarvo.so> -DMAP=<libtarvo.map> -P check_exports.cmake

file(READ ${MAP} map_text)
string(REGEX MATCH "global:(.*)local:" globals "${map_text}")
string(REGEX REPLACE "[;\n\t ]+" " " names "${CMAKE_MATCH_1}")
separate_arguments(wanted UNIX_COMMAND "${names}")
list(SORT wanted)

execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" rows "${defined}")
set(exported "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] ([^\n]+)" "\\1" name "${row}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)

if(NOT exported STREQUAL wanted)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${wanted})
  set(missing ${wanted})
  list(REMOVE_ITEM missing ${exported})
  message(FATAL_ERROR "exports differ from the version script\n  not listed: ${extra}\n  missing: ${missing}")
endif()

execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "Library soname: \\[libtarvo\\.so\\.1\\]")
  message(FATAL_ERROR "soname is not libtarvo.so.1")
endif()

execute_process(COMMAND nm -D --undefined-only ${LIB} OUTPUT_VARIABLE undefined)
foreach(sym patricia_add patricia_delete patricia_lookup patricia_find_next daemon_trace ppt_get_trace_file)
  if(NOT undefined MATCHES "U ${sym}\n")
    message(FATAL_ERROR "${sym} should stay undefined in the library")
  endif()
endforeach()
list(LENGTH exported n)
message(STATUS "libtarvo.so.1 exports the ${n} listed names")
