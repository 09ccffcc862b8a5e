# linvo_exclude_folders(LIST_VAR REGEX): drops from the list of absolute paths those whose path
# below the source root matches REGEX. Matched below the root so that the folders above the
# checkout (a clone under ~/tests/ or /srv/fuzz/) never count.
function(linvo_exclude_folders var regex)
  set(kept)
  foreach(src ${${var}})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(NOT rel MATCHES "${regex}")
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# linvo_library(NAME DIR [LIBS ...]): a static library of every .cpp under DIR,
# leaving out tests/, bench/ and fuzz/ folders.
function(linvo_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  linvo_exclude_folders(srcs "(^|/)(tests|bench|fuzz)/")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# linvo_tests(NAME DIR [LIBS ...] [EXCLUDE ...]): one test binary of every .cpp in DIR/tests but
# the EXCLUDE ones (paths below DIR: helper programs with targets of their own).
function(linvo_tests name dir)
  if(NOT LINVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  linvo_exclude_folders(srcs "(^|/)fixtures/")
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${dir}/${x})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    LINVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LINVO_FIXTURES_DIR="${dir}/tests/fixtures"
    LINVO_REALWORLD_DIR="${LINVO_REALWORLD_DIR}"
    LINVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Every test file reads GoogleTest and GoogleMock, and most the JSON value through base/:
  # parsed once per binary.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <string>
    <vector> <string_view>)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
