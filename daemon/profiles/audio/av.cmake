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
