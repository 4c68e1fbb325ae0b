# AV primitives: the records the A2DP application and the AV manager
# exchange, their builders and the result names.
add_library(trelk_av_prim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/av/av_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/av/av_result_names.cpp)
target_include_directories(trelk_av_prim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/av)
target_link_libraries(trelk_av_prim PUBLIC trelk_mblk trelk_cmn trelk_sched)
trelk_daemon_library(trelk_av_prim)

headunit_test(av_prim_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/av_prim_test.cpp
  LIBS trelk_av_prim LABELS sanitize)

# The AV manager task: start-up, service records and activations, the
# signalling connections and their link power, routing to the signalling
# and media halves.
add_library(trelk_av_manager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/av/av_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/av/av_manager_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/av/av_manager_links.cpp)
target_include_directories(trelk_av_manager PUBLIC ${CMAKE_CURRENT_LIST_DIR}/av)
target_link_libraries(trelk_av_manager PUBLIC trelk_av_prim trelk_avdtp trelk_security_controller
                      trelk_connection_manager trelk_cmn trelk_sched)
trelk_daemon_library(trelk_av_manager)

# The manager between recording stand-ins; the rig also stands in for the
# signalling and media halves.
headunit_test(av_manager_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/av_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/av_rig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/cm_answers.cpp
  LIBS trelk_av_manager LABELS sanitize)
