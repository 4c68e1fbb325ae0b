# BNEP over L2CAP PSM 15: the request library and the task; their tests and
# fuzz target.
add_library(trelk_bnep STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bnep_lib.cpp)
target_include_directories(trelk_bnep PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelk_bnep PUBLIC trelk_l2cap trelk_sdp_lib trelk_dm_lib trelk_mblk trelk_cmn trelk_sched
                      platform_log)
trelk_daemon_library(trelk_bnep)
