# SDP: data elements, the request library, the server and the client.
add_library(trelk_sdp_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sdp_elem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp_lib.cpp)
target_include_directories(trelk_sdp_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelk_sdp_lib PUBLIC trelk_sched trelk_cmn)
trelk_daemon_library(trelk_sdp_lib)

headunit_test(sdp_lib_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_lib_test.cpp
  LIBS trelk_sdp_lib trelk_l2cap trelk_dm_lib
  LABELS sanitize)
