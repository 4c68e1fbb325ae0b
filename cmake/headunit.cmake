# headunit_test(NAME SOURCES... [LIBS libs...] [LABELS labels...] [RESOURCE_LOCK name] [TIMEOUT seconds])
# Builds one GoogleTest executable and registers its cases with ctest; cases
# that share a RESOURCE_LOCK (fixed ports, say) never run at the same time.
function(headunit_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # 300 s a case unless it says more (whole-car fits under the sanitizers)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests passes one label only, so several are joined into
  # one ("tsan+sanitize"); ctest -L takes a regular expression and finds each.
  if(T_LABELS)
    string(JOIN "+" labels ${T_LABELS})
    list(APPEND props LABELS ${labels})
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# headunit_bench(NAME SOURCES... [LIBS libs...]): a Google Benchmark program run by scripts/bench.
function(headunit_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_UNPARSED_ARGUMENTS} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  # scripts/bench builds them alone (target "benchmarks") and runs every
  # program in this folder
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
endfunction()

# trelk_daemon_library(NAME): NAME is linked into trelkd.
function(trelk_daemon_library name)
  set_property(GLOBAL APPEND PROPERTY TRELKD_LIBS ${name})
endfunction()
