# Device search: the task that runs inquiries through the connection
# manager and reports found devices; its tests and fuzz target.
add_library(trelk_sd STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sd_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sd_eir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sd_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sd_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sd_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sd_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sd_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sd_task.cpp)
target_include_directories(trelk_sd PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${HCI_NEIGHBOUR_INCLUDES})
target_link_libraries(trelk_sd PUBLIC trelk_connection_manager trelk_security_controller trelk_dm_lib trelk_cmn trelk_sched platform_log)
trelk_daemon_library(trelk_sd)

# The task on the real scheduler between recording queues for the
# connection manager, the security controller and two requesters.
headunit_test(sd_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/sd_rig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sd_search_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sd_devices_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sd_scan_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/sd_services_test.cpp
  LIBS trelk_sd
  LABELS sanitize)

# libFuzzer over the EIR walk and the information block builder.
add_test(NAME fuzz_sd_eir_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hci_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz fuzz_sd_eir 20)
set_tests_properties(fuzz_sd_eir_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# The stack's layers between the device manager and the connection manager,
# for tests that run them whole against the simulator.
add_library(stack_test_layers STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/stack_layers.cpp)
target_include_directories(stack_test_layers PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(stack_test_layers PUBLIC trelk_sdp trelk_rfcomm trelk_l2cap trelk_dm_core trelk_sched)

# End to end: the task, the security controller and the connection manager
# over the real lower layers against the simulator's scripted phone.
headunit_test(sd_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/sd_phone_test.cpp
  LIBS stack_test_layers trelk_sd trelk_security_controller trelk_connection_manager trelk_bnep trelk_sdp trelk_rfcomm trelk_l2cap
       sim_phone_wire hci_test_fakes trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib trelk_mblk trelk_config
       trelk_cmn controller_sim_hci_core platform_sys platform_root platform_log
  LABELS sanitize)
