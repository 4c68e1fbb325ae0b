# Link-key database file and its file tests.
add_library(trelk_sc_db STATIC ${CMAKE_CURRENT_LIST_DIR}/sc_db.cpp)
target_include_directories(trelk_sc_db PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(trelk_sc_db PUBLIC trelk_cmn platform_root platform_log)
trelk_daemon_library(trelk_sc_db)

headunit_test(trelk_sc_db_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/sc_db_test.cpp
  LIBS trelk_sc_db LABELS sanitize)
