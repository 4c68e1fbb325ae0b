# Message blocks, the state-machine engine, the SCO data hook and small heap
# routines; the device-manager primitives and request library.
add_library(trelk_mblk STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mblk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fsm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sco_hook.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_util.cpp)
target_include_directories(trelk_mblk PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelk_mblk PUBLIC trelk_sched)
trelk_daemon_library(trelk_mblk)

add_library(trelk_dm_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dm_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dm_free.cpp)
target_include_directories(trelk_dm_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelk_dm_lib PUBLIC trelk_mblk trelk_cmn trelk_sched platform_log)
trelk_daemon_library(trelk_dm_lib)

headunit_test(trelk_mblk_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/mblk_chain_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/mblk_helpers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/fsm_run_test.cpp
  LIBS trelk_mblk LABELS sanitize)

headunit_test(trelk_dm_lib_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/dm_lib_builders_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/dm_lib_free_test.cpp
  LIBS trelk_dm_lib LABELS sanitize)
