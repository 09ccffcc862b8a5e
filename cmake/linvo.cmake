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
# leaving out tests/, bench/ and fuzz/ folders, with the libraries' precompiled header.
function(linvo_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  linvo_exclude_folders(srcs "(^|/)(tests|bench|fuzz)/")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  linvo_shared_pch(${name})
endfunction()

# linvo_tests(NAME DIR [LIBS ...] [EXCLUDE ...] [PCH ...] [ALONE ...]): one test binary of every
# .cpp in DIR/tests but the EXCLUDE ones (paths below DIR: helper programs with targets of their
# own). PCH names headers to precompile beside the test ones, in a header of the binary's own.
# ALONE names suites that take minutes each: each runs in a process of its own, so that no
# process of several suites comes near the test timeout on a slow machine.
function(linvo_tests name dir)
  if(NOT LINVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE;PCH;ALONE;LAUNCHER" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  linvo_exclude_folders(srcs "(^|/)fixtures/")
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${dir}/${x})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  # linvo_testing (testing/) is the tests' one temporary folder and their checks of results.
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} linvo_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    LINVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LINVO_FIXTURES_DIR="${dir}/tests/fixtures"
    LINVO_REALWORLD_DIR="${LINVO_REALWORLD_DIR}"
    LINVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Every test file reads GoogleTest and GoogleMock, and most the JSON value through base/: parsed
  # once for all test binaries (linvo_shared_pch), unless the binary names headers of its own.
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${LINVO_TEST_PCH_HEADERS} ${ARG_PCH})
  else()
    target_precompile_headers(${name} REUSE_FROM linvo_pch_tests)
  endif()
  # One ctest test per suite, listed when ctest starts (cmake/gtest_suites.cmake says why).
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(TEST_BINARY [==[$<TARGET_FILE:${name}>]==])
set(TEST_PREFIX [==[${name}:]==])
set(TEST_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(TEST_ENV [==[ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1]==])
set(TEST_ALONE [==[${ARG_ALONE}]==])
set(TEST_LAUNCHER [==[${ARG_LAUNCHER}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Each precompiled header of a sanitized debug build takes 100-250 MB, and a header per target
# filled the build machine's disk; the libraries share one and the test binaries another. A target
# that reuses one must be compiled with the same options and definitions that reach those headers,
# which holds here: the options are set for the whole tree before these targets.
#
# The headers are those that most units of the tree parse: a unit that includes none of them pays
# only for loading the header, a small share of what parsing Boost.Asio and the standard library
# cost each unit that did (a third of a sidecar unit's compile, before they were here).
set(LINVO_LIB_PCH_HEADERS <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <unordered_map> <vector> <nlohmann/json.hpp> <boost/asio.hpp>)
set(LINVO_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${LINVO_LIB_PCH_HEADERS})
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.81 REQUIRED)
add_library(linvo_pch_lib OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_carrier.cpp)
target_link_libraries(linvo_pch_lib PRIVATE nlohmann_json::nlohmann_json Boost::headers)
target_precompile_headers(linvo_pch_lib PRIVATE ${LINVO_LIB_PCH_HEADERS})
if(LINVO_TESTS)
  add_library(linvo_pch_tests OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_carrier.cpp)
  target_link_libraries(linvo_pch_tests PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json Boost::headers)
  target_precompile_headers(linvo_pch_tests PRIVATE ${LINVO_TEST_PCH_HEADERS})
endif()

# linvo_shared_pch(TARGET): the library reuses the libraries' precompiled header.
function(linvo_shared_pch target)
  target_precompile_headers(${target} REUSE_FROM linvo_pch_lib)
endfunction()

# linvo_measuring_program(NAME SOURCES...): a benchmark or measuring tool. The sanitized test
# build never runs these: it compiles them, without the checks, so that they keep building, and
# links none of them (their compiles and links were a tenth of that build's time). Every other
# build makes them programs.
function(linvo_measuring_program name)
  if(LINVO_SANITIZE)
    add_library(${name} OBJECT ${ARGN})
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  else()
    add_executable(${name} ${ARGN})
  endif()
endfunction()
