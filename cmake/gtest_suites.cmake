# Read by ctest when it loads the test list (a directory's TEST_INCLUDE_FILES): registers one
# test per run of up to eight GoogleTest suites of the binary TEST_BINARY, in the order the binary
# lists them, each run one process (--gtest_filter=A.*:B.*:...), named for its first and last
# suite ("binary:First..Last"). A start of a sanitized binary costs about a second of processor
# time (the loader maps and relocates the window's libraries, the sanitizers set up their shadow
# memory), which a process per suite paid some 500 times and a process per case 1,700 times.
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
set(suites)
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends in "." (a typed suite adds "  # TypeParam
  # = ..."); the cases below it are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()
set(per_process 8)
list(LENGTH suites count)
set(first 0)
while(first LESS count)
  math(EXPR last "${first} + ${per_process} - 1")
  if(NOT last LESS count)
    math(EXPR last "${count} - 1")
  endif()
  set(filter)
  foreach(i RANGE ${first} ${last})
    list(GET suites ${i} suite)
    list(APPEND filter "${suite}.*")
  endforeach()
  list(JOIN filter ":" filter)
  list(GET suites ${first} first_suite)
  list(GET suites ${last} last_suite)
  set(name "${TEST_PREFIX}${first_suite}")
  if(last GREATER first)
    string(APPEND name "..${last_suite}")
  endif()
  add_test("${name}" "${TEST_BINARY}" "--gtest_filter=${filter}")
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${TEST_DIR}" ENVIRONMENT "${TEST_ENV}")
  math(EXPR first "${last} + 1")
endwhile()
