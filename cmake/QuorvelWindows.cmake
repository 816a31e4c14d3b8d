# What the Windows build (cmake/mingw-w64.cmake) takes from the build machine
# instead of pkg-config and the system's CMake packages: the header-only
# libraries Debian installs for the host, GoogleTest built from Debian's
# sources, and the Windows API level the code is written for.

# nlohmann/json and Asio are headers alone: a folder of links to just those,
# so that no other header of the host's /usr/include reaches the build.
set(quorvel_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${quorvel_host_headers})
foreach(entry nlohmann asio asio.hpp)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing (scripts/install-deps installs it)")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${quorvel_host_headers}/${entry} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${quorvel_host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)

# Windows 10 and later; wide (W) calls by default; no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
  WIN32_LEAN_AND_MEAN)

# GoogleTest from the sources Debian's googletest package ships, as C++20 and
# without the project's warning options (this file comes before them).
if(QUORVEL_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # Its targets come with the names of Debian's CMake package (GTest::gtest, ...).
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
