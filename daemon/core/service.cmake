# Service API of the head-unit commands and the phone-book application task.
add_library(trelk_service_api STATIC
  pbap_instance.cpp
  service_api.cpp
  service_pair_list.cpp
  service_bt_state.cpp
  pbap_app_task.cpp)
target_include_directories(trelk_service_api PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/include
  ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include
  ${PROJECT_SOURCE_DIR}/daemon/transport
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/connection_manager/code
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/security_controller/app
  ${PROJECT_SOURCE_DIR}/daemon/stack)
# The layers it calls come with the daemon; each test stands in for those it
# does not link.
target_link_libraries(trelk_service_api PUBLIC trelk_config_text trelk_sched platform_log platform_root)
trelk_daemon_library(trelk_service_api)

headunit_test(service_pair_list_test
  tests/service_pair_list_test.cpp
  tests/config_neighbours_test.cpp
  LIBS trelk_service_api trelk_config LABELS sanitize)
headunit_test(pbap_app_test
  tests/pbap_app_test.cpp
  tests/config_neighbours_test.cpp
  LIBS trelk_service_api trelk_config trelk_connection_manager trelk_sd sched_driven_clock LABELS sanitize)
foreach(t service_pair_list_test pbap_app_test)
  target_compile_definitions(${t} PRIVATE CONFIG_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/config")
endforeach()
