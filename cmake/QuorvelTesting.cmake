# quorvel_test_precompiled_headers(): the headers nearly every test parses
# (GoogleTest, GoogleMock, nlohmann/json and the standard library's common
# ones), compiled once per build into the target quorvel_test_pch, whose
# precompiled header every quorvel_add_gtest target reuses. Each test source
# still includes what it uses; the static checks and a build without this see
# the same sources.
function(quorvel_test_precompiled_headers)
  if(NOT WIN32)
    find_package(GTest REQUIRED)
  endif()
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
# and a private session bus; in the Windows build under tests/support/with-wine
# --desktop: a Wine, an Xvfb and a virtual desktop of their own. Other tests
# of the Windows build run through the emulator (tests/support/wine-run) on
# the wineserver of the whole run.
function(quorvel_add_gtest name)
  cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  if(NOT WIN32)
    find_package(GTest REQUIRED)
  endif()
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
  if(T_GUI AND WIN32)
    # A Wine of its own on an Xvfb of its own, with a virtual desktop.
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-wine --desktop
              ${PROJECT_SOURCE_DIR}/tests/support/wine-run $<TARGET_FILE:${name}>)
  elseif(T_GUI)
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

# quorvel_area_library(NAME [PER_OS] [DEPS ...] [LINUX_DEPS ...] [WINDOWS_DEPS ...]):
# a static library of every .cpp under the current folder (an interface
# library while it has none), with the bodies of the target OS:
# - a file in a folder `win` is a Windows body: only the Windows build takes
#   it, and there `win/<name>.cpp` takes the place of `<name>.cpp` beside
#   the `win` folder (the Linux body);
# - files in a folder `gtk` are Linux bodies, left out of the Windows build;
# - PER_OS: every file of the folder itself is a Linux body, so the Windows
#   build has only the `win` ones.
function(quorvel_area_library name)
  cmake_parse_arguments(A "PER_OS" "" "DEPS;LINUX_DEPS;WINDOWS_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(chosen)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${source})
    get_filename_component(folder ${relative} DIRECTORY)
    get_filename_component(file_name ${relative} NAME)
    if(folder MATCHES "(^|/)win$")
      set(windows_body TRUE)
    else()
      set(windows_body FALSE)
    endif()
    if(WIN32)
      if(windows_body)
        list(APPEND chosen ${source})
      elseif(folder MATCHES "(^|/)gtk(/|$)")
      elseif(A_PER_OS AND folder STREQUAL "")
      elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/win/${file_name})
      else()
        list(APPEND chosen ${source})
      endif()
    elseif(NOT windows_body)
      list(APPEND chosen ${source})
    endif()
  endforeach()
  if(WIN32)
    list(APPEND A_DEPS ${A_WINDOWS_DEPS})
  else()
    list(APPEND A_DEPS ${A_LINUX_DEPS})
  endif()
  if(chosen)
    add_library(${name} STATIC ${chosen})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()
