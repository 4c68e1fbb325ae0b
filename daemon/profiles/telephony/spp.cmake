# Serial-port primitives and the serial-port manager task (four instances).
add_library(trelk_spp_manager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/spp/spp_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spp/spp_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spp/spp_manager_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spp/spp_manager_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spp/spp_manager_data.cpp)
target_include_directories(trelk_spp_manager PUBLIC ${CMAKE_CURRENT_LIST_DIR}/spp ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(trelk_spp_manager PUBLIC trelk_connection_manager trelk_security_controller trelk_cmn
                      trelk_sched platform_log)
trelk_daemon_library(trelk_spp_manager)

# The manager's four instances between recording stand-ins of the
# connection manager and the application.
headunit_test(spp_manager_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/spp_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/spp_rig.cpp
  LIBS trelk_spp_manager sched_driven_clock LABELS sanitize)

# The serial-port application task and the functions the rest of the daemon
# calls; the head-unit events and the socket bridge are the daemon core's.
add_library(trelk_spp_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/spp/spp_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spp/spp_app_api.cpp)
target_include_directories(trelk_spp_app PUBLIC ${CMAKE_CURRENT_LIST_DIR}/spp ${CMAKE_CURRENT_LIST_DIR}/include
                           ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include)
target_link_libraries(trelk_spp_app PUBLIC trelk_spp_manager trelk_config_text trelk_cmn trelk_sched platform_log Threads::Threads)
trelk_daemon_library(trelk_spp_app)

# The application over the real manager, the connection manager and the
# head unit's side recorded.
headunit_test(spp_app_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/spp_app_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/spp_rig.cpp
  LIBS trelk_spp_app sched_driven_clock LABELS sanitize)

# The manager and the application on the whole stack against the
# simulator's scripted phone; tshark decodes the link's capture.
headunit_test(spp_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/spp_phone_test.cpp
  LIBS trelk_spp_app stack_test_layers trelk_connection_manager sim_phone_wire hci_test_fakes trelk_rfcomm
       trelk_sdp trelk_l2cap trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib trelk_mblk trelk_config trelk_cmn
       controller_sim_hci_core sched_driven_clock platform_sys platform_log LABELS sanitize)
