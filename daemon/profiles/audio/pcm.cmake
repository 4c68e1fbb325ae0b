# PCM pools: the rings between the scheduler thread and the call-audio threads.
add_library(trelk_pcm_pool STATIC ${CMAKE_CURRENT_LIST_DIR}/pcm/pcm_pool.cpp)
target_include_directories(trelk_pcm_pool PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pcm)
target_link_libraries(trelk_pcm_pool PUBLIC trelk_cmn)
trelk_daemon_library(trelk_pcm_pool)

headunit_test(pcm_pool_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/pcm_pool_test.cpp
  LIBS trelk_pcm_pool LABELS sanitize tsan)
