# SDP: data elements, the request library, the server and the client.
add_library(trelk_sdp_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sdp_elem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp_lib.cpp)
target_include_directories(trelk_sdp_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelk_sdp_lib PUBLIC trelk_sched trelk_cmn)
trelk_daemon_library(trelk_sdp_lib)

headunit_test(sdp_lib_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_lib_test.cpp
  LIBS trelk_sdp_lib trelk_l2cap trelk_dm_lib
  LABELS sanitize)

add_library(trelk_sdp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sdp_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp_server_pdu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdc_client.cpp)
target_include_directories(trelk_sdp PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${HCI_NEIGHBOUR_INCLUDES})
target_link_libraries(trelk_sdp PUBLIC trelk_sdp_lib trelk_l2cap trelk_dm_lib trelk_mblk trelk_sched
                      trelk_config platform_log)
trelk_daemon_library(trelk_sdp)

# Server and client on the real scheduler against a recording L2CAP.
headunit_test(sdp_server_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sdc_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_l2cap_mock.cpp
  LIBS trelk_sdp l2cap_user_mock hci_test_fakes trelk_l2cap trelk_dm_core trelk_hci trelk_bringup
       trelk_dm_lib trelk_mblk trelk_config trelk_cmn platform_sys platform_log
  LABELS sanitize)

# libFuzzer over the server's request parser and the client's response parser.
add_test(NAME fuzz_sdp_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hci_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz fuzz_sdp 20)
set_tests_properties(fuzz_sdp_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# The phone's SDP dialogues and the head unit's side of them.
add_library(sdp_scripts STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_scripts.cpp)
target_include_directories(sdp_scripts PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(sdp_scripts PUBLIC trelk_sdp controller_sim_hci_core)

# Over the real ACL manager and L2CAP against the simulator's scripted phone.
headunit_test(sdp_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_phone_test.cpp
  LIBS sdp_scripts trelk_sdp sim_phone_wire hci_test_fakes trelk_l2cap trelk_dm_core trelk_hci trelk_bringup
       trelk_dm_lib trelk_mblk trelk_config trelk_cmn
       controller_sim_hci_core platform_sys platform_log
  LABELS sanitize)

# SDP and RFCOMM through the whole stack on a real pty against the
# simulator: the capture test, the RFCOMM benchmark and the demo's step.
if(TARGET l2cap_sim_rig)
  add_library(sdp_rfcomm_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_rfcomm_sim.cpp)
  target_link_libraries(sdp_rfcomm_sim PUBLIC l2cap_sim_rig sdp_scripts rfcomm_echo_user trelk_sdp trelk_rfcomm)
  set(neighbours ${PROJECT_SOURCE_DIR}/daemon/transport/tests/bringup_sim_neighbours.cpp
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp)
  headunit_test(sdp_rfcomm_sim_test ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_rfcomm_sim_test.cpp ${neighbours}
    LIBS sdp_rfcomm_sim)
  headunit_bench(rfcomm_bench ${CMAKE_CURRENT_LIST_DIR}/tests/rfcomm_bench.cpp ${neighbours}
    LIBS sdp_rfcomm_sim)
  add_executable(sdp_rfcomm_phone_demo ${CMAKE_CURRENT_LIST_DIR}/demo/sdp_rfcomm_phone_demo.cpp ${neighbours})
  target_link_libraries(sdp_rfcomm_phone_demo PRIVATE sdp_rfcomm_sim)
endif()
