cmake_minimum_required(VERSION 3.25)
# Post-link check of a static program (see static.cmake): fails when the program defines
# one of FORBIDDEN (comma-separated) that is not ALLOWED.
string(REPLACE "," ";" forbidden "${FORBIDDEN}")
string(REPLACE "," ";" allowed "${ALLOWED}")
execute_process(COMMAND ${NM} --defined-only ${PROGRAM} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PROGRAM}")
endif()
set(found "")
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  # "address type name"; versioned names do not occur in a static program.
  if(line MATCHES "^[0-9a-fA-F]+ [TtWi] ([A-Za-z0-9_]+)$")
    set(sym ${CMAKE_MATCH_1})
    if(sym IN_LIST forbidden AND NOT sym IN_LIST allowed)
      list(APPEND found ${sym})
    endif()
  endif()
endforeach()
if(found)
  list(REMOVE_DUPLICATES found)
  message(FATAL_ERROR "${PROGRAM} links ${found}, which a static program cannot serve at run "
                      "time (name service, dlopen, iconv). Remove the call, or add it to "
                      "ZR_STATIC_ALLOWED in cmake/static.cmake with the reason it never runs.")
endif()
