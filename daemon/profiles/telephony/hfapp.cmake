# The hands-free application task: the instance and its operations, the
# manager's upstream primitives, the call checks and the AT command sender.
# The AT results and three-way calling halves live beside it.
set(HF_APP_NEIGHBOUR_INCLUDES
  ${PROJECT_SOURCE_DIR}/daemon/core
  ${PROJECT_SOURCE_DIR}/daemon/stack
  ${PROJECT_SOURCE_DIR}/daemon/transport
  ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/sco
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/security_controller/app
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/connection_manager/code
  ${PROJECT_SOURCE_DIR}/platform/root/include)
add_library(trelk_hf_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_upstream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_timers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/at_sender.cpp)
target_include_directories(trelk_hf_app PUBLIC ${CMAKE_CURRENT_LIST_DIR}/hfapp ${CMAKE_CURRENT_LIST_DIR}/include
  ${HF_APP_NEIGHBOUR_INCLUDES})
target_link_libraries(trelk_hf_app PUBLIC trelk_hf_prim trelk_cmn trelk_sched platform_log Threads::Threads)
trelk_daemon_library(trelk_hf_app)

# The task between a recorder on the manager's queue and recording
# neighbours on a driven clock.
headunit_test(hf_app_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_phone_kinds_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_rig.cpp
  LIBS trelk_hf_app trelk_config_text platform_root sched_driven_clock LABELS sanitize tsan)
