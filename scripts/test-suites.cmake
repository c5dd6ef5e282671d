# Writes the CTest file of one test binary with a test for each of its test
# suites (all the tests of one fixture, run in one process), from what the
# binary lists. Run after each link of the binary:
#   cmake -D BIN=... -D OUT=... -D LABEL=... -D DIR=... -D TIMEOUT=... -P test-suites.cmake
# TIMEOUT is one test's time-out; a suite gets it once for each of its tests.
foreach(_v BIN OUT LABEL DIR TIMEOUT)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "test-suites.cmake: ${_v} is not set")
  endif()
endforeach()

execute_process(COMMAND "${BIN}" --gtest_list_tests
                WORKING_DIRECTORY "${DIR}"
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc
                TIMEOUT 60)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${BIN} --gtest_list_tests failed (${_rc}):\n${_err}")
endif()

# Lines are "Suite." (a parameter comment may follow) and "  Test" under it;
# a parameter's printed value may hold anything, so list separators go first.
string(REPLACE ";" "," _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_suites "")
set(_suite "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(_suite "${CMAKE_MATCH_1}")
    list(APPEND _suites "${_suite}")
    set(_count_${_suite} 0)
  elseif(_line MATCHES "^  [^ ]" AND NOT _suite STREQUAL "")
    math(EXPR _count_${_suite} "${_count_${_suite}} + 1")
  endif()
endforeach()
if(NOT _suites)
  message(FATAL_ERROR "${BIN} lists no tests")
endif()

set(_text "")
foreach(_s IN LISTS _suites)
  # Suite names repeat across binaries, so the binary's label goes first.
  set(_name "${LABEL}:${_s}")
  math(EXPR _limit "${TIMEOUT} * ${_count_${_s}}")
  string(APPEND _text
    "add_test([=[${_name}]=] [==[${BIN}]==] [==[--gtest_filter=${_s}.*]==])\n"
    "set_tests_properties([=[${_name}]=] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] TIMEOUT ${_limit} LABELS ${LABEL})\n")
endforeach()
file(WRITE "${OUT}" "${_text}")
