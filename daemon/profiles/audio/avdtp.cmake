# AVDTP signalling and stream end points of the AV manager.
add_library(trelk_avdtp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/avdtp/avdtp_packet.cpp)
target_include_directories(trelk_avdtp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/avdtp)
target_link_libraries(trelk_avdtp PUBLIC trelk_sched trelk_cmn platform_log)
trelk_daemon_library(trelk_avdtp)

headunit_test(avdtp_packet_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/avdtp_packet_test.cpp
  LIBS trelk_avdtp LABELS sanitize)
