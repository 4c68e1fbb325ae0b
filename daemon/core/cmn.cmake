# Common helpers and the save queue.
add_library(trelk_cmn STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cmn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_queue.cpp)
target_include_directories(trelk_cmn PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelk_cmn PUBLIC trelk_sched)
trelk_daemon_library(trelk_cmn)

headunit_test(trelk_cmn_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/cmn_helpers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/save_queue_test.cpp
  LIBS trelk_cmn LABELS sanitize)
