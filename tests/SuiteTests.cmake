# Registers one CTest test per GoogleTest suite of a test program: each suite runs in a process of
# its own (its cases share that process), which keeps suites apart without paying a process start
# per case.
#
# At configure time kv_add_suite_tests() appends a small script to the directory's test include
# files. CTest runs it before the tests: it lists the program's suites (`--gtest_list_tests`),
# keeps the list beside the program until the program changes, and adds a test named
# "<program>:<suite>" that runs `--gtest_filter=<suite>.*`.

set(KV_SUITE_TESTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/SuiteTestsAdd.cmake")

function(kv_add_suite_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1500)
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(KV_SUITE_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(KV_SUITE_PREFIX [==[${target}]==])
set(KV_SUITE_LIST [==[${list_file}]==])
set(KV_SUITE_TIMEOUT [==[${ARG_TIMEOUT}]==])
set(KV_SUITE_ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])
set(KV_SUITE_CMAKE [==[${CMAKE_COMMAND}]==])
include([==[${KV_SUITE_TESTS_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
