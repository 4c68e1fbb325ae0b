# SCO receive path of a call with packet-loss concealment.
add_library(trelk_plc STATIC ${CMAKE_CURRENT_LIST_DIR}/sco/plc.cpp)
target_include_directories(trelk_plc PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sco
  PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport ${PROJECT_SOURCE_DIR}/drivers/scheduler/linux/user/sched)
trelk_daemon_library(trelk_plc)

add_library(trelk_sco_receive STATIC ${CMAKE_CURRENT_LIST_DIR}/sco/sco_receive.cpp)
target_include_directories(trelk_sco_receive
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sco ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport ${PROJECT_SOURCE_DIR}/daemon/stack)
target_link_libraries(trelk_sco_receive PUBLIC trelk_plc trelk_call_audio trelk_sched platform_log)
trelk_daemon_library(trelk_sco_receive)

headunit_test(plc_test ${CMAKE_CURRENT_LIST_DIR}/sco/tests/plc_test.cpp
  LIBS trelk_plc trelk_sched LABELS sanitize)
headunit_test(sco_receive_test ${CMAKE_CURRENT_LIST_DIR}/sco/tests/sco_receive_test.cpp
  LIBS trelk_sco_receive call_audio_neighbours LABELS sanitize tsan)
target_include_directories(sco_receive_test PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport
  ${PROJECT_SOURCE_DIR}/daemon/stack)
target_include_directories(plc_test PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport)

headunit_bench(call_audio_bench ${CMAKE_CURRENT_LIST_DIR}/sco/tests/call_audio_bench.cpp
  LIBS trelk_sco_receive call_audio_neighbours)
if(TARGET call_audio_bench)
  target_include_directories(call_audio_bench PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport
    ${PROJECT_SOURCE_DIR}/daemon/stack)
endif()

# The demo's short call through ALSA's file plugin.
add_executable(call_audio_demo ${CMAKE_CURRENT_LIST_DIR}/sco/demo/call_audio_demo.cpp)
target_link_libraries(call_audio_demo PRIVATE trelk_sco_receive call_audio_neighbours)
target_include_directories(call_audio_demo PRIVATE ${PROJECT_SOURCE_DIR}/daemon/transport
  ${PROJECT_SOURCE_DIR}/daemon/stack)
