# Head-unit command channel, command table and event builders.
set(TRELK_HU_INCLUDES
  ${CMAKE_CURRENT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/drivers/scheduler/linux/user/sched
  ${PROJECT_SOURCE_DIR}/daemon/transport
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/include
  ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/security_controller/app)

add_library(trelk_hu STATIC
  command_table.cpp
  command_channel.cpp
  hu_event_fill.cpp
  hu_events.cpp)
target_include_directories(trelk_hu PUBLIC ${TRELK_HU_INCLUDES})
target_link_libraries(trelk_hu PUBLIC trelk_config_text platform_log platform_sys Threads::Threads)
trelk_daemon_library(trelk_hu)

# The tests link trelk_hu alone, with their own stand-ins for its neighbours.
headunit_test(command_channel_test
  tests/command_channel_test.cpp
  tests/command_fixture_test.cpp
  tests/command_recording_handlers_test.cpp
  tests/box_stand_ins_test.cpp
  LIBS trelk_hu hu_sim_lib LABELS tsan)

headunit_test(command_sanitize_test
  tests/command_sanitize_test.cpp
  tests/command_fixture_test.cpp
  tests/command_recording_handlers_test.cpp
  tests/box_stand_ins_test.cpp
  LIBS trelk_hu hu_sim_lib LABELS sanitize)

headunit_test(events_builders_test
  tests/events_builders_test.cpp
  tests/command_fixture_test.cpp
  tests/command_recording_handlers_test.cpp
  tests/box_stand_ins_test.cpp
  LIBS trelk_hu hu_sim_lib LABELS sanitize)

headunit_bench(event_lines_bench
  tests/command_bench_test.cpp
  tests/command_fixture_test.cpp
  tests/command_recording_handlers_test.cpp
  tests/box_stand_ins_test.cpp
  LIBS trelk_hu hu_sim_lib)

# Whole daemon: the head-unit stand-in on the real trelkd's command pty.
if(TARGET trelkd OR EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  headunit_test(command_daemon_test
    tests/command_daemon_test.cpp
    LIBS hu_sim_lib util)
  add_dependencies(command_daemon_test trelkd controller_sim_hci trelk_patch_images)
  target_compile_definitions(command_daemon_test PRIVATE TRELKD_PATH="$<TARGET_FILE:trelkd>"
    CONTROLLER_SIM_PATH="$<TARGET_FILE:controller_sim_hci>"
    PATCH_DIR="${PROJECT_BINARY_DIR}/daemon/transport/patches")
endif()
