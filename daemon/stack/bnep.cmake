# BNEP over L2CAP PSM 15: the request library and the task; their tests and
# fuzz target.
add_library(trelk_bnep STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bnep_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bnep_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bnep_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bnep_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bnep_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bnep_task.cpp)
target_include_directories(trelk_bnep PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelk_bnep PUBLIC trelk_l2cap trelk_sdp_lib trelk_dm_lib trelk_mblk trelk_cmn trelk_sched
                      platform_log)
trelk_daemon_library(trelk_bnep)

# The task on the real scheduler over the recording L2CAP stand-in.
add_library(bnep_test_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/bnep_rig.cpp)
target_include_directories(bnep_test_rig PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(bnep_test_rig PUBLIC trelk_bnep l2cap_user_mock trelk_dm_lib trelk_mblk trelk_sched
                      platform_log)
headunit_test(bnep_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/bnep_test.cpp
  LIBS bnep_test_rig LABELS sanitize)

# libFuzzer over the packet parser, control packets and extension headers,
# compiled by the ctest script with clang.
add_test(NAME fuzz_bnep_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hci_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz fuzz_bnep 20)
set_tests_properties(fuzz_bnep_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)
