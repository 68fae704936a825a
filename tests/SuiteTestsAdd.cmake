# Run by CTest before the tests (see SuiteTests.cmake): adds one test per suite of one program.
# Inputs: KV_SUITE_PROGRAM, KV_SUITE_PREFIX, KV_SUITE_LIST, KV_SUITE_TIMEOUT, KV_SUITE_ENVIRONMENT,
# KV_SUITE_CMAKE.

if(NOT EXISTS "${KV_SUITE_PROGRAM}")
  add_test("${KV_SUITE_PREFIX}:NOT_BUILT" "${KV_SUITE_PROGRAM}")
  return()
endif()

if(NOT EXISTS "${KV_SUITE_LIST}" OR "${KV_SUITE_PROGRAM}" IS_NEWER_THAN "${KV_SUITE_LIST}")
  execute_process(
    COMMAND "${KV_SUITE_CMAKE}" -E env ${KV_SUITE_ENVIRONMENT} "${KV_SUITE_PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE rc
    TIMEOUT 60)
  if(NOT rc EQUAL 0)
    add_test("${KV_SUITE_PREFIX}:LIST_FAILED" "${KV_SUITE_PROGRAM}" --gtest_list_tests)
    return()
  endif()
  # A suite line starts in the first column and ends with "." (a typed suite adds "  # TypeParam").
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(text "")
  foreach(suite IN LISTS suites)
    string(APPEND text
      "add_test([==[${KV_SUITE_PREFIX}:${suite}]==] [==[${KV_SUITE_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${KV_SUITE_PREFIX}:${suite}]==] PROPERTIES TIMEOUT ${KV_SUITE_TIMEOUT}"
      " ENVIRONMENT [==[${KV_SUITE_ENVIRONMENT}]==])\n")
  endforeach()
  file(WRITE "${KV_SUITE_LIST}" "${text}")
endif()
include("${KV_SUITE_LIST}")
