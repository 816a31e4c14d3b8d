# quorvel_test_precompiled_headers(): the headers nearly every test parses
# (GoogleTest, GoogleMock, nlohmann/json and the standard library's common
# ones), compiled once per build into the target quorvel_test_pch, whose
# precompiled header every quorvel_add_gtest target reuses. Each test source
# still includes what it uses; the static checks and a build without this see
# the same sources.
function(quorvel_test_precompiled_headers)
  find_package(GTest REQUIRED)
  set(source ${PROJECT_BINARY_DIR}/quorvel_test_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The translation unit that the tests' precompiled header is built for.\n")
  endif()
  add_library(quorvel_test_pch OBJECT ${source})
  target_link_libraries(quorvel_test_pch PRIVATE GTest::gtest GTest::gmock
    nlohmann_json::nlohmann_json)
  # The toolkits' flags bring -pthread (_REENTRANT) to some tests: a header
  # precompiled without it serves none of them, so every test compiles with it.
  target_compile_options(quorvel_test_pch PRIVATE -pthread)
  target_precompile_headers(quorvel_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <thread> <vector>)
endfunction()

# quorvel_add_gtest(NAME SOURCES ... LIBS ... [GUI] [LABELS ...] [TIMEOUT s])
# GUI tests run under tests/support/with-session: a private Xvfb (-displayfd)
# and a private session bus.
function(quorvel_add_gtest name)
  cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM quorvel_test_pch)
  # A test whose flags the precompiled header does not fit compiles without it
  # (slower, with a warning) rather than failing.
  target_compile_options(${name} PRIVATE -pthread -Wno-error=invalid-pch)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_GUI)
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-session $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A long time-out marks a long test: ctest starts those first, so that none
  # of them is still running alone at the end of a parallel run.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# quorvel_area_library(NAME [DEPS ...]): a static library of every .cpp under
# the current folder (an interface library while it has none).
function(quorvel_area_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Windows bodies live in folders named win.
  if(NOT WIN32)
    list(FILTER sources EXCLUDE REGEX "/win/")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()
