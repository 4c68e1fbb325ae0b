# AVRCP primitives: the records the controller and sink applications and the
# AVRCP manager exchange, and their builders.
add_library(trelk_avrcp_prim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/avrcp/avrcp_lib.cpp)
target_include_directories(trelk_avrcp_prim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/avrcp)
target_link_libraries(trelk_avrcp_prim PUBLIC trelk_mblk trelk_cmn trelk_sched)
trelk_daemon_library(trelk_avrcp_prim)

headunit_test(avrcp_prim_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/avrcp_prim_test.cpp
  LIBS trelk_avrcp_prim LABELS sanitize)

# Metadata payloads: builders, the per-PDU decoder, fragmentation and
# reassembly.
add_library(trelk_avrcp_metadata STATIC
  ${CMAKE_CURRENT_LIST_DIR}/avrcp/avrcp_metadata.cpp)
target_include_directories(trelk_avrcp_metadata PUBLIC ${CMAKE_CURRENT_LIST_DIR}/avrcp)
target_link_libraries(trelk_avrcp_metadata PUBLIC trelk_avrcp_prim trelk_mblk trelk_sched)
trelk_daemon_library(trelk_avrcp_metadata)

headunit_test(avrcp_metadata_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/avrcp_metadata_test.cpp
  LIBS trelk_avrcp_metadata LABELS sanitize)

# The AVRCP manager task: service records and activations, the AVCTP
# channel through the connection manager, frames both ways with their
# fragmentation, and the peer's records.
add_library(trelk_avrcp_manager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/avrcp/avrcp_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avrcp/avrcp_manager_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avrcp/avrcp_manager_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avrcp/avrcp_avctp.cpp)
target_include_directories(trelk_avrcp_manager PUBLIC ${CMAKE_CURRENT_LIST_DIR}/avrcp)
target_link_libraries(trelk_avrcp_manager PUBLIC trelk_avrcp_metadata trelk_avrcp_prim trelk_security_controller
                      trelk_connection_manager trelk_cmn trelk_sched platform_log)
trelk_daemon_library(trelk_avrcp_manager)

# The manager between recording stand-ins on a driven clock.
headunit_test(avrcp_manager_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/avrcp_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/avrcp_rig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/cm_answers.cpp
  LIBS trelk_avrcp_manager sched_driven_clock LABELS sanitize)

# libFuzzer over the manager's receive path and the metadata parsers,
# compiled by the ctest script with clang.
add_test(NAME fuzz_avrcp_frames_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_avrcp_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz 10)
set_tests_properties(fuzz_avrcp_frames_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# The manager on the whole stack against the scripted phone's target.
if(TARGET cm_hf_user_phone)
  headunit_test(avrcp_phone_test ${CMAKE_CURRENT_LIST_DIR}/tests/avrcp_phone_test.cpp
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp
    LIBS trelk_avrcp_manager cm_hf_user_phone LABELS sanitize)
  target_include_directories(avrcp_phone_test PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport/tests)
endif()
