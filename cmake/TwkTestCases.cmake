# Run after a test program is linked (cmake -P): lists its GoogleTest cases and
# writes the CTest file that names each of them.
#
# Starting a test program costs far more than most of its cases (the libraries
# it loads, LibTorch and OpenCV above all), so the program runs its cases
# together once, as the test named after the program, and writes each case's
# result and output into RESULTS. Each case is still a test of its own name
# that reports that case alone, from those results (twk_test_case). The cases
# listed in OWN_PROCESS (separated by ':') need a fresh process, since what
# they set up lasts for the process (the card layer's settings, a loaded
# package); they run on their own as before and are left out of the shared run.
#
# In: TEST_PROGRAM, TEST_EXECUTABLE, CTEST_FILE, RESULTS, CHECKER, BUILD_DIR,
# OWN_PROCESS.

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM}: listing its cases failed (${status}):\n${listing}")
endif()

string(REPLACE ":" ";" own "${OWN_PROCESS}")
string(REPLACE "\n" ";" lines "${listing}")
set(cases "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^ +(.+)$")
    list(APPEND cases "${suite}${CMAKE_MATCH_1}")
  else()
    set(suite "${line}")
  endif()
endforeach()

set(env "TWK_BUILD_DIR=${BUILD_DIR}")
set(skipped "\\[  SKIPPED \\]")
set(shared_filter "")
set(text "")
foreach(case IN LISTS cases)
  set(disabled FALSE)
  if(case MATCHES "(^|\\.)DISABLED_")
    set(disabled TRUE)
  endif()
  if(case IN_LIST own)
    list(REMOVE_ITEM own "${case}")
    string(APPEND text
      "add_test([==[${case}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${case}]==])\n"
      "set_tests_properties([==[${case}]==] PROPERTIES DISABLED ${disabled}"
      " ENVIRONMENT [==[${env}]==] SKIP_REGULAR_EXPRESSION [==[${skipped}]==])\n")
    string(APPEND shared_filter ":${case}")
  else()
    string(APPEND text
      "add_test([==[${case}]==] [==[${CHECKER}]==] [==[${RESULTS}]==] [==[${case}]==])\n"
      "set_tests_properties([==[${case}]==] PROPERTIES DISABLED ${disabled}"
      " FIXTURES_REQUIRED [==[${TEST_PROGRAM}]==] SKIP_RETURN_CODE 77)\n")
  endif()
endforeach()
if(own)
  message(FATAL_ERROR "${TEST_PROGRAM}: OWN_PROCESS names cases it does not have: ${own}")
endif()

set(run "add_test([==[${TEST_PROGRAM}]==] [==[${TEST_EXECUTABLE}]==] [==[--twk_results=${RESULTS}]==]")
if(shared_filter)
  string(SUBSTRING "${shared_filter}" 1 -1 shared_filter)
  string(APPEND run " [==[--gtest_filter=-${shared_filter}]==]")
endif()
# The shared run goes first (COST), since every case of it waits on it.
string(PREPEND text "${run})\n"
  "set_tests_properties([==[${TEST_PROGRAM}]==] PROPERTIES FIXTURES_SETUP [==[${TEST_PROGRAM}]==]"
  " ENVIRONMENT [==[${env}]==] TIMEOUT 1800 COST 10000)\n")
file(WRITE "${CTEST_FILE}.part" "${text}")
file(RENAME "${CTEST_FILE}.part" "${CTEST_FILE}")
