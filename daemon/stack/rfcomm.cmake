# RFCOMM: frame codec, multiplexers and data link connections over L2CAP
# PSM 3, the interface task; their tests and fuzz target.
add_library(trelk_rfcomm STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rfcomm_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rfcomm_mux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rfcomm_rx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rfcomm_tx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rfcomm_dlc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rfc_if.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rfc_lib.cpp)
target_include_directories(trelk_rfcomm PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelk_rfcomm PUBLIC trelk_l2cap trelk_dm_lib trelk_mblk trelk_cmn trelk_sched platform_log)
trelk_daemon_library(trelk_rfcomm)

headunit_test(rfcomm_frame_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/rfcomm_frame_test.cpp
  LIBS trelk_rfcomm LABELS sanitize)

# libFuzzer over the frame check and command parser, compiled by the ctest
# script with clang.
add_test(NAME fuzz_rfcomm_rx_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hci_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz fuzz_rfcomm_rx 10)
set_tests_properties(fuzz_rfcomm_rx_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# Multiplexers, DLCs and the interface task over a scripted L2CAP.
add_library(rfcomm_test_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/rfcomm_harness.cpp)
target_include_directories(rfcomm_test_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(rfcomm_test_harness PUBLIC trelk_rfcomm trelk_dm_lib trelk_mblk trelk_cmn trelk_sched
                      platform_sys platform_log)
headunit_test(rfcomm_mux_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/rfcomm_mux_test.cpp
  LIBS rfcomm_test_harness LABELS sanitize)

# libFuzzer over the receive path from an open multiplexer, with user steps,
# time and write confirmations mixed in.
add_test(NAME fuzz_rfcomm_mux_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hci_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz fuzz_rfcomm_mux 20)
set_tests_properties(fuzz_rfcomm_mux_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# A stand-in RFCOMM user, and RFCOMM over the real L2CAP and ACL manager
# against the simulator's scripted phone on the driven clock.
add_library(rfcomm_echo_user STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/rfcomm_echo_user.cpp)
target_include_directories(rfcomm_echo_user PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(rfcomm_echo_user PUBLIC trelk_rfcomm)
headunit_test(rfcomm_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/rfcomm_phone_test.cpp
  LIBS rfcomm_echo_user trelk_rfcomm sim_phone_wire hci_test_fakes trelk_l2cap trelk_dm_core trelk_hci
       trelk_bringup trelk_dm_lib trelk_mblk trelk_config trelk_cmn
       controller_sim_hci_core platform_sys platform_log
  LABELS sanitize)
