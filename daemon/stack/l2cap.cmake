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
                      trelk_bringup trelk_dm_sub_placeholder trelk_dm_lib trelk_mblk trelk_config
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
