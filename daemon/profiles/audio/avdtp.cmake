# AVDTP signalling and stream end points of the AV manager.
add_library(trelk_avdtp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/avdtp/avdtp_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avdtp/avdtp_signal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avdtp/avdtp_acceptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avdtp/avdtp_initiator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avdtp/av_stream.cpp)
target_include_directories(trelk_avdtp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/avdtp)
# The halves work inside the manager's instance and call back into it.
target_link_libraries(trelk_avdtp PUBLIC trelk_av_manager trelk_av_prim trelk_connection_manager trelk_sched trelk_cmn
                      platform_log)
trelk_daemon_library(trelk_avdtp)

headunit_test(avdtp_packet_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/avdtp_packet_test.cpp
  LIBS trelk_avdtp LABELS sanitize)

# The signalling and stream code between recording stand-ins.
add_library(avdtp_test_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/avdtp_rig.cpp)
target_include_directories(avdtp_test_rig PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(avdtp_test_rig PUBLIC trelk_avdtp)

headunit_test(avdtp_signal_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/avdtp_signal_test.cpp
  LIBS avdtp_test_rig LABELS sanitize)

# Against the scripted phone's audio source; tshark decodes the capture.
headunit_test(avdtp_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/avdtp_phone_test.cpp
  LIBS avdtp_test_rig controller_sim_hci_core)

# libFuzzer over the signalling receive path, compiled by the ctest script
# with clang.
add_test(NAME fuzz_avdtp_signal_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_avdtp_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz 10)
set_tests_properties(fuzz_avdtp_signal_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# The acceptor through the whole stack against the scripted phone's audio
# source; tshark decodes the capture.
add_library(avdtp_stack_phone STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/avdtp_stack_phone.cpp
  ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp)
target_include_directories(avdtp_stack_phone PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests
  ${PROJECT_SOURCE_DIR}/daemon/transport/tests)
target_link_libraries(avdtp_stack_phone PUBLIC avdtp_test_rig cm_hf_user_phone)
headunit_test(avdtp_stack_phone_test ${CMAKE_CURRENT_LIST_DIR}/tests/avdtp_stack_phone_test.cpp
  LIBS avdtp_stack_phone LABELS sanitize)
