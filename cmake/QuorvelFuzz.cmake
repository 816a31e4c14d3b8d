# quorvel_add_fuzzer(NAME SOURCES ... LIBS ... [DICT file] [SECONDS s])
# A libFuzzer target (clang, QUORVEL_FUZZ=ON builds) and its short ctest run
# over the committed seeds in tests/fuzz/corpus/<NAME>/. New inputs libFuzzer
# finds go to the build folder, so a run never writes into the sources;
# a crashing input lands in <build>/tests/fuzz/artifacts/.
set(QUORVEL_FUZZ_SECONDS 20 CACHE STRING "Length of each fuzz target's ctest run")

function(quorvel_add_fuzzer name)
  cmake_parse_arguments(F "" "DICT;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS ${QUORVEL_FUZZ_SECONDS})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(quorvel_fuzzers ${name})

  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(found ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  set(artifacts ${CMAKE_CURRENT_BINARY_DIR}/artifacts/)
  file(MAKE_DIRECTORY ${found} ${artifacts})
  set(args -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 -max_len=8192
           -print_final_stats=1 -artifact_prefix=${artifacts}${name}-)
  if(F_DICT)
    list(APPEND args -dict=${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args} ${found} ${seeds})
  math(EXPR limit "${F_SECONDS} * 3 + 60")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()
