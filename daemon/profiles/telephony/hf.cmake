# Hands-free primitives: the records the hands-free application and the
# hands-free manager exchange, and their builders.
add_library(trelk_hf_prim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hf/hf_lib.cpp)
target_include_directories(trelk_hf_prim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(trelk_hf_prim PUBLIC trelk_mblk trelk_cmn trelk_sched)
trelk_daemon_library(trelk_hf_prim)

headunit_test(hf_prim_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_prim_test.cpp
  LIBS trelk_hf_prim LABELS sanitize)
