# Hands-free application: the phone's AT results and the phone quirk lists.
add_library(trelk_hf_app_tables STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_results_token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_quirks.cpp)
target_include_directories(trelk_hf_app_tables PUBLIC ${CMAKE_CURRENT_LIST_DIR}/hfapp)
target_link_libraries(trelk_hf_app_tables PUBLIC trelk_hf_prim trelk_config_text)
trelk_daemon_library(trelk_hf_app_tables)

headunit_test(hf_app_tables_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_token_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_quirks_test.cpp
  LIBS trelk_hf_app_tables LABELS sanitize)
