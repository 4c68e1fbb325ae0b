# A2DP sink application: the task, its stream end point, the filter chain
# and the SBC filters with the worker's decoding.
add_library(trelk_a2dp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/a2dp/a2dp_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2dp/a2dp_avrcp_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2dp/a2dp_avrcp_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2dp/a2dp_sep_acceptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2dp/a2dp_sep_initiator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2dp/a2dp_filters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2dp/sbc_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2dp/sbc_worker.cpp)
target_include_directories(trelk_a2dp PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}/a2dp
  ${CMAKE_CURRENT_LIST_DIR}/include
  ${PROJECT_SOURCE_DIR}/daemon/core
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/include
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/connection_manager/code
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/security_controller/app)
# The core's sockets, events, configuration and the hands-free side come
# with the daemon; each test stands in for those it does not link.
target_link_libraries(trelk_a2dp PUBLIC trelk_av_prim trelk_avrcp_prim trelk_avrcp_metadata trelk_avdtp trelk_sbc trelk_cmn trelk_sched platform_log
                      Threads::Threads)
trelk_daemon_library(trelk_a2dp)

# The task between recording stand-ins with the real SBC worker thread;
# libsbc encodes the phone's media and decodes the reference.
add_library(a2dp_neighbours STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_neighbours.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_media.cpp)
target_include_directories(a2dp_neighbours PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(a2dp_neighbours PUBLIC trelk_a2dp trelk_sockets trelk_config_text PkgConfig::LIBSBC)
add_library(a2dp_test_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_rig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/cm_answers.cpp)
target_link_libraries(a2dp_test_rig PUBLIC a2dp_neighbours trelk_avrcp_manager)

headunit_test(a2dp_filter_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_filter_test.cpp
  LIBS a2dp_test_rig LABELS sanitize)
headunit_test(a2dp_sep_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_sep_test.cpp
  LIBS a2dp_test_rig LABELS sanitize)
headunit_test(a2dp_avrcp_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_avrcp_test.cpp
  LIBS a2dp_test_rig LABELS sanitize)
# The application over the real AVRCP manager: the AVCTP frames it puts
# on the L2CAP channel and the phone's answers coming back.
headunit_test(a2dp_avrcp_stack_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_avrcp_stack_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/avrcp_rig.cpp
  LIBS a2dp_test_rig sched_driven_clock LABELS sanitize)
headunit_test(a2dp_worker_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_worker_test.cpp
  LIBS a2dp_test_rig LABELS sanitize tsan)

# Music end to end against the scripted phone's audio source, through the
# local sockets to the head-unit simulator's audio client.
add_library(a2dp_phone_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_phone.cpp)
target_link_libraries(a2dp_phone_rig PUBLIC a2dp_neighbours avdtp_test_rig controller_sim_hci_core hu_sim_lib
                      trelk_sockets trelk_cmn trelk_config_text)
headunit_test(a2dp_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_phone_test.cpp
  LIBS a2dp_phone_rig)
headunit_test(a2dp_bad_input_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_bad_input_test.cpp
  LIBS a2dp_test_rig LABELS sanitize tsan)

add_executable(a2dp_phone_demo ${CMAKE_CURRENT_LIST_DIR}/demo/a2dp_phone_demo.cpp)
target_link_libraries(a2dp_phone_demo PRIVATE a2dp_phone_rig)
add_test(NAME a2dp_phone_demo_root
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_phone_demo_root_test.sh $<TARGET_FILE:a2dp_phone_demo>)
set_tests_properties(a2dp_phone_demo_root PROPERTIES TIMEOUT 60)

headunit_bench(a2dp_stream_bench ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_stream_bench.cpp LIBS a2dp_phone_rig)

# Music through the whole daemon on the simulated controller, whose scripted
# phone is the audio source; the head-unit simulator's audio client reads
# the control socket and tshark the controller's capture.
headunit_test(a2dp_daemon_test ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_daemon_test.cpp
  ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp LIBS hu_sim_lib)
target_include_directories(a2dp_daemon_test PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport/tests)
add_dependencies(a2dp_daemon_test trelkd controller_sim_hci trelk_patch_images)
target_compile_definitions(a2dp_daemon_test PRIVATE TRELKD_PATH="$<TARGET_FILE:trelkd>"
  CONTROLLER_SIM_PATH="$<TARGET_FILE:controller_sim_hci>"
  PATCH_DIR="${PROJECT_BINARY_DIR}/daemon/transport/patches")

# Music control through the whole daemon: the head-unit pty's pause and play
# reach the scripted phone's remote-control target, its track the pty.
add_test(NAME avrcp_music_through_the_daemon
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/avrcp_daemon_test.sh $<TARGET_FILE:controller_sim_hci>
          $<TARGET_FILE:trelkd> $<TARGET_FILE:hu_sim> ${PROJECT_BINARY_DIR}/daemon/transport/patches
          ${CMAKE_CURRENT_LIST_DIR}/tests/avrcp_music.hus)
set_tests_properties(avrcp_music_through_the_daemon PROPERTIES TIMEOUT 90)

# Music the unit configures itself: a phone whose bit pools exceed the
# unit's, and one that starts the stream right after OPEN.
foreach(phone a2dp_source_wide_bitpool a2dp_source_start_after_open)
  add_test(NAME ${phone}_through_the_daemon
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_unit_configures_daemon_test.sh $<TARGET_FILE:controller_sim_hci>
            $<TARGET_FILE:trelkd> $<TARGET_FILE:hu_sim> ${PROJECT_BINARY_DIR}/daemon/transport/patches ${phone}
            ${CMAKE_CURRENT_LIST_DIR}/tests/a2dp_unit_configures.hus)
  set_tests_properties(${phone}_through_the_daemon PROPERTIES TIMEOUT 90)
endforeach()
