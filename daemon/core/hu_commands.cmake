# Head-unit command handlers and the factory test file.
add_library(trelk_hu_commands STATIC
  hu_commands.cpp
  hu_cmd_call.cpp
  hu_cmd_device.cpp
  hu_cmd_misc.cpp
  hu_cmd_music.cpp
  hu_cmd_phonebook.cpp
  hu_cmd_settings.cpp
  hu_cmd_spp.cpp
  hu_test_mode.cpp)
target_include_directories(trelk_hu_commands PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/connection_manager/code
  ${PROJECT_SOURCE_DIR}/daemon/stack)
# The layers it calls come with the daemon; the tests stand in for them.
target_link_libraries(trelk_hu_commands PUBLIC trelk_hu trelk_config_text platform_root platform_log)
trelk_daemon_library(trelk_hu_commands)

# Phone-link box channel: second pty, box socket pump, tunnel scrambler.
add_library(trelk_box STATIC
  box_channel.cpp
  box_data_pump.cpp
  spp_tunnel.cpp)
target_include_directories(trelk_box PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(trelk_box PUBLIC trelk_hu trelk_sockets platform_log)
trelk_daemon_library(trelk_box)

headunit_test(hu_commands_test
  tests/hu_commands_test.cpp
  tests/hu_cmd_neighbours_test.cpp
  tests/command_fixture_test.cpp
  tests/box_stand_ins_test.cpp
  LIBS "$<LINK_GROUP:RESCAN,trelk_hu_commands,trelk_hu>" trelk_config_text trelk_cmn hu_sim_lib LABELS sanitize)
target_include_directories(hu_commands_test PRIVATE
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/security_controller/app)

headunit_test(box_channel_test
  tests/box_channel_test.cpp
  tests/command_fixture_test.cpp
  tests/command_recording_handlers_test.cpp
  LIBS trelk_box trelk_hu trelk_sockets trelk_cmn hu_sim_lib LABELS sanitize tsan)

# libFuzzer over the box's lines, compiled by the ctest script with clang.
add_test(NAME fuzz_box_lines_run
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_box_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz 10)
set_tests_properties(fuzz_box_lines_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

headunit_test(hu_test_mode_test
  tests/hu_test_mode_test.cpp
  LIBS trelk_hu_commands trelk_config_text trelk_cmn platform_root platform_log LABELS sanitize)
