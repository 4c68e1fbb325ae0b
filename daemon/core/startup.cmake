# Start-up, supervisor and watchdog; the stand-ins of unwritten layers; trelkd.
set(TRELK_NEIGHBOUR_INCLUDES
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/include
  ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include)

add_library(trelk_startup STATIC
  startup_state.cpp
  startup_args.cpp
  startup_files.cpp
  startup_supervisor.cpp
  startup.cpp
  trelk_main.cpp
  watchdog.cpp)
target_include_directories(trelk_startup
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${TRELK_NEIGHBOUR_INCLUDES}
  PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport)
target_link_libraries(trelk_startup PUBLIC trelk_sched platform_log platform_root platform_sys)
trelk_daemon_library(trelk_startup)

add_executable(trelkd main.cpp)
target_include_directories(trelkd PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(trelkd PRIVATE trelk_sched Threads::Threads)

headunit_test(startup_unit_test
  tests/startup_args_test.cpp
  tests/startup_files_test.cpp
  tests/startup_supervisor_test.cpp
  tests/startup_watchdog_test.cpp
  LIBS trelk_startup LABELS sanitize)

headunit_test(startup_process_test
  tests/startup_process_test.cpp)
add_dependencies(startup_process_test trelkd)
target_compile_definitions(startup_process_test PRIVATE TRELKD_PATH="$<TARGET_FILE:trelkd>")
