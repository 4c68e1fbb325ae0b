# Hands-free connection and its AT data path: the connection machine the
# hands-free manager routes to, and the AT text both ways on its link.
add_library(trelk_hf_conn STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_at_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_at_results.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_connection_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_connection_slc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_connection_audio.cpp)
target_include_directories(trelk_hf_conn PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_include_directories(trelk_hf_conn PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hf)
target_link_libraries(trelk_hf_conn PUBLIC trelk_hf_prim trelk_connection_manager trelk_config_text
                      trelk_cmn trelk_sched platform_log)

# The connection between a stand-in manager and recording queues.
add_library(hf_conn_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/hf_conn_rig.cpp)
target_include_directories(hf_conn_rig PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(hf_conn_rig PUBLIC trelk_hf_conn)

headunit_test(hf_at_link_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_at_link_test.cpp
  LIBS hf_conn_rig LABELS sanitize)
headunit_test(hf_connection_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_connection_test.cpp
  LIBS hf_conn_rig LABELS sanitize)

# Short libFuzzer run over the AT receive path (built with clang).
add_test(NAME fuzz_hf_at_rx_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hf_at_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz 10)
set_tests_properties(fuzz_hf_at_rx_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# The connection through the whole stack against the scripted phone as an
# audio gateway, and the demo's walk of it.
if(TARGET cm_hf_user_phone)
  add_library(hf_gateway_phone STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/hf_gateway_phone.cpp)
  target_link_libraries(hf_gateway_phone PUBLIC hf_conn_rig cm_hf_user_phone)
  headunit_test(hf_gateway_phone_test ${CMAKE_CURRENT_LIST_DIR}/tests/hf_gateway_phone_test.cpp
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp LIBS hf_gateway_phone LABELS sanitize)
  target_include_directories(hf_gateway_phone_test PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport/tests)
endif()
if(TARGET hf_gateway_phone)
  add_executable(hf_gateway_phone_demo ${CMAKE_CURRENT_LIST_DIR}/tests/hf_gateway_phone_demo.cpp)
  target_link_libraries(hf_gateway_phone_demo PRIVATE hf_gateway_phone)
endif()
