# Read by ctest when it loads the test list (a directory's TEST_INCLUDE_FILES): registers one
# test per GoogleTest suite of the binary TEST_BINARY, each running that suite's cases in one
# process (--gtest_filter=Suite.*). A process per case would start the sanitized binary, a few
# hundred megabytes that the loader and the sanitizers set up again each time, once per case.
# Expects TEST_BINARY, TEST_PREFIX, TEST_DIR and TEST_ENV (a ;-list) to be set by the includer.
if(NOT EXISTS "${TEST_BINARY}")
  add_test("${TEST_PREFIX}NOT_BUILT" "${TEST_BINARY}")
  return()
endif()
execute_process(COMMAND "${TEST_BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_DIR}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  add_test("${TEST_PREFIX}LIST_FAILED" "${TEST_BINARY}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends in "." (a typed suite adds "  # TypeParam
  # = ..."); the cases below it are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      continue()
    endif()
    add_test("${TEST_PREFIX}${suite}" "${TEST_BINARY}" "--gtest_filter=${suite}.*")
    set_tests_properties("${TEST_PREFIX}${suite}" PROPERTIES
      WORKING_DIRECTORY "${TEST_DIR}" ENVIRONMENT "${TEST_ENV}")
  endif()
endforeach()
