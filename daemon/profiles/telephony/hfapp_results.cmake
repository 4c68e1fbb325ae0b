# Hands-free application: the phone's AT results, the phone quirk lists and
# three-way calling, in the application's library.
set(HF_APP_RESULTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_results.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_results_token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_quirks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hfapp/hf_app_threeway.cpp)
target_sources(trelk_hf_app PRIVATE ${HF_APP_RESULTS_SOURCES})

# The two halves alone between recording stand-ins of the rest of the
# application.
headunit_test(hf_app_results_test
  ${HF_APP_RESULTS_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_token_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_quirks_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_results_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_threeway_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_results_rig.cpp
  LIBS trelk_hf_prim trelk_config_text sched_driven_clock platform_log LABELS sanitize)
target_include_directories(hf_app_results_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hfapp ${HF_APP_NEIGHBOUR_INCLUDES})

add_test(NAME fuzz_hf_app_results_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hf_app_results_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz_hf_app_results 10)
set_tests_properties(fuzz_hf_app_results_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# The whole application with them, on its rig.
headunit_test(hf_app_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_phone_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hf_app_rig.cpp
  LIBS trelk_hf_app trelk_config_text platform_root sched_driven_clock LABELS sanitize)
