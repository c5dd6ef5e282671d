# Writes the CTest file of one test binary from what the binary lists: its
# test suites (all the tests of one fixture) in the order it lists them, cut
# into runs of whole suites of at most PER_PROCESS tests (a larger suite runs
# alone, as do the suites that OWN_PROCESS names, a comma-separated list), a
# CTest test for each run, run in one process. Run after each link of the
# binary:
#   cmake -D BIN=... -D OUT=... -D LABEL=... -D DIR=... -D TIMEOUT=... -D PER_PROCESS=... [-D OWN_PROCESS=...] -P test-suites.cmake
# TIMEOUT is one test's time-out, which only catches a hang; a run gets it
# once, and once more for each eight of its tests.
cmake_minimum_required(VERSION 3.25)
foreach(_v BIN OUT LABEL DIR TIMEOUT PER_PROCESS)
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

# A run of suites: its first and last suite, its filter and its count.
set(_text "")
set(_first "")
macro(_end_run)
  if(NOT _first STREQUAL "")
    # Suite names repeat across binaries, so the binary's label goes first.
    set(_name "${LABEL}:${_first}")
    if(NOT _last STREQUAL _first)
      string(APPEND _name "..${_last}")
    endif()
    math(EXPR _limit "${TIMEOUT} * (1 + ${_run_count} / 8)")
    # The longest runs start first, so that none is left alone at the end.
    string(APPEND _text
      "add_test([=[${_name}]=] [==[${BIN}]==] [==[--gtest_filter=${_filter}]==])\n"
      "set_tests_properties([=[${_name}]=] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] TIMEOUT ${_limit} COST ${_run_count} LABELS ${LABEL})\n")
  endif()
  set(_first "")
endmacro()
string(REPLACE "," ";" _own "${OWN_PROCESS}")
foreach(_s IN LISTS _own)
  if(NOT _s IN_LIST _suites)
    message(FATAL_ERROR "${BIN} lists no suite ${_s} to run in a process of its own")
  endif()
endforeach()
foreach(_s IN LISTS _suites)
  if(NOT _first STREQUAL "")
    math(EXPR _with "${_run_count} + ${_count_${_s}}")
    if(_with GREATER PER_PROCESS OR _s IN_LIST _own OR _last IN_LIST _own)
      _end_run()
    endif()
  endif()
  if(_first STREQUAL "")
    set(_first "${_s}")
    set(_filter "${_s}.*")
    set(_run_count ${_count_${_s}})
  else()
    string(APPEND _filter ":${_s}.*")
    math(EXPR _run_count "${_run_count} + ${_count_${_s}}")
  endif()
  set(_last "${_s}")
endforeach()
_end_run()
file(WRITE "${OUT}" "${_text}")
