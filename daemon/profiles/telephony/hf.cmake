# Hands-free primitives: the records the hands-free application and the
# hands-free manager exchange, and their builders.
add_library(trelk_hf_prim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_lib.cpp)
target_include_directories(trelk_hf_prim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(trelk_hf_prim PUBLIC trelk_mblk trelk_cmn trelk_sched)
trelk_daemon_library(trelk_hf_prim)

headunit_test(hf_prim_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_prim_test.cpp
  LIBS trelk_hf_prim LABELS sanitize)

# The hands-free manager task: channels, service records and activation,
# the outgoing search, deactivation, routing to the hands-free and headset
# connections; the headset connection.
add_library(trelk_hf_manager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_manager_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_manager_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_manager_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_manager_teardown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hs_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hs_audio.cpp)
target_include_directories(trelk_hf_manager PUBLIC ${CMAKE_CURRENT_LIST_DIR}/hf)
target_link_libraries(trelk_hf_manager PUBLIC trelk_hf_prim trelk_security_controller trelk_connection_manager
                      trelk_mblk trelk_cmn trelk_sched platform_log)
trelk_daemon_library(trelk_hf_manager)
# The hands-free connection and its AT data path join the daemon with the
# manager that routes to them.
trelk_daemon_library(trelk_hf_conn)

# The manager between recording stand-ins; the rig also stands in for the
# hands-free connection and the AT data path.
add_library(hf_test_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/hf_rig.cpp)
target_include_directories(hf_test_rig PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(hf_test_rig PUBLIC trelk_hf_manager)
headunit_test(hf_manager_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hs_connection_test.cpp
  LIBS hf_test_rig LABELS sanitize)
headunit_test(hf_records_capture_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_records_capture_test.cpp
  ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp
  LIBS hf_test_rig)
target_include_directories(hf_records_capture_test PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport/tests)

# The manager with the real hands-free connection on the whole stack
# against the scripted audio gateway.
if(TARGET cm_hf_user_phone)
  headunit_test(hf_manager_gateway_test ${CMAKE_CURRENT_LIST_DIR}/tests/hf_manager_gateway_test.cpp
    LIBS trelk_hf_manager trelk_hf_conn cm_hf_user_phone LABELS sanitize)
endif()
