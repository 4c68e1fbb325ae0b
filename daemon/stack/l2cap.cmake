# L2CAP: the core (links, signalling, data path), the channel machine, the
# interface task and the request library; their tests and fuzz target.
add_library(trelk_l2cap STATIC
  ${CMAKE_CURRENT_LIST_DIR}/l2cap_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/l2cap_signal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/l2cap_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/l2cap_receive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/l2cap_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/l2ca_if.cpp
  ${CMAKE_CURRENT_LIST_DIR}/l2ca_lib.cpp)
target_include_directories(trelk_l2cap PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${HCI_NEIGHBOUR_INCLUDES})
target_link_libraries(trelk_l2cap PUBLIC trelk_hci trelk_dm_core trelk_dm_lib trelk_mblk trelk_sched
                      platform_log)
trelk_daemon_library(trelk_l2cap)
# Received frames go from the device manager straight into L2CAP.
target_link_libraries(trelk_dm_core PUBLIC trelk_l2cap)

# Over the real DM core and HCI layer on a recording link, with a scripted
# ACL manager and peer.
add_library(l2cap_test_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/l2cap_harness.cpp)
target_include_directories(l2cap_test_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(l2cap_test_harness PUBLIC hci_test_fakes trelk_l2cap trelk_dm_core trelk_hci
                      trelk_bringup trelk_dm_lib trelk_mblk trelk_config
                      trelk_cmn platform_sys platform_log)
headunit_test(l2cap_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/l2cap_channel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/l2cap_signal_test.cpp
  LIBS l2cap_test_harness
  LABELS sanitize)

# libFuzzer over the receive path, compiled by the ctest script with clang.
add_test(NAME fuzz_l2cap_rx_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hci_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz fuzz_l2cap_rx 20)
set_tests_properties(fuzz_l2cap_rx_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# A recording stand-in for L2CAP under one user task (SDP, BNEP).
add_library(l2cap_user_mock STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/l2cap_user_mock.cpp)
target_include_directories(l2cap_user_mock PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(l2cap_user_mock PUBLIC trelk_l2cap trelk_dm_lib trelk_mblk trelk_sched)

# A test user of L2CAP on PSM 0x1001 that echoes what it receives.
add_library(l2cap_echo_user STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/l2cap_echo_user.cpp)
target_include_directories(l2cap_echo_user PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(l2cap_echo_user PUBLIC trelk_l2cap)

# Over the real ACL manager against the simulator's controller and phone, in
# one process on the driven clock.
headunit_test(l2cap_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/l2cap_phone_test.cpp
  LIBS l2cap_echo_user sim_phone_wire hci_test_fakes trelk_l2cap trelk_dm_core trelk_hci trelk_bringup
       trelk_dm_lib trelk_mblk trelk_config trelk_cmn
       controller_sim_hci_core platform_sys platform_log
  LABELS sanitize)

# The whole stack with L2CAP on a real pty against the simulator: the
# capture test, the throughput benchmark and the demo's L2CAP step.
if(TARGET trelk_transport)
  add_library(l2cap_sim_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/l2cap_sim_rig.cpp)
  # Linked into each program, not the library, so the layers below find them.
  set(neighbours ${PROJECT_SOURCE_DIR}/daemon/transport/tests/bringup_sim_neighbours.cpp
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp)
  target_include_directories(l2cap_sim_rig PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests ${HCI_NEIGHBOUR_INCLUDES})
  target_link_libraries(l2cap_sim_rig PUBLIC l2cap_echo_user trelk_l2cap trelk_dm_core trelk_hci
                        trelk_bringup trelk_dm_lib trelk_mblk trelk_transport
                        trelk_h5 trelk_config trelk_cmn controller_sim_hci_core platform_sys
                        platform_root platform_log)
  target_compile_definitions(l2cap_sim_rig PRIVATE TRELK_PATCH_DIR="${TRELK_PATCH_DIR}")
  add_dependencies(l2cap_sim_rig trelk_patch_images)
  headunit_test(l2cap_sim_test ${CMAKE_CURRENT_LIST_DIR}/tests/l2cap_sim_test.cpp ${neighbours}
    LIBS l2cap_sim_rig)
  headunit_test(pairing_sim_test ${CMAKE_CURRENT_LIST_DIR}/tests/pairing_sim_test.cpp ${neighbours}
    LIBS l2cap_sim_rig sc_stand_in)
  # Synchronous links on the pty for both controller variants.
  headunit_test(sco_sim_test ${CMAKE_CURRENT_LIST_DIR}/tests/sco_sim_test.cpp ${neighbours}
    LIBS l2cap_sim_rig hf_audio_standin)
  headunit_bench(l2cap_bench ${CMAKE_CURRENT_LIST_DIR}/tests/l2cap_bench.cpp ${neighbours}
    LIBS l2cap_sim_rig)
  add_executable(l2cap_phone_demo ${CMAKE_CURRENT_LIST_DIR}/demo/l2cap_phone_demo.cpp ${neighbours})
  target_link_libraries(l2cap_phone_demo PRIVATE l2cap_sim_rig)
  add_executable(pairing_phone_demo ${CMAKE_CURRENT_LIST_DIR}/demo/pairing_phone_demo.cpp ${neighbours})
  target_link_libraries(pairing_phone_demo PRIVATE l2cap_sim_rig sc_stand_in)
  add_executable(sco_phone_demo ${CMAKE_CURRENT_LIST_DIR}/demo/sco_phone_demo.cpp ${neighbours})
  target_link_libraries(sco_phone_demo PRIVATE l2cap_sim_rig hf_audio_standin)
endif()
