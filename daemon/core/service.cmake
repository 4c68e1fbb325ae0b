# The vCard decoder of the phone-book worker: its events and photo files.
add_library(trelk_vcard_decoder STATIC vcard_decoder.cpp)
target_include_directories(trelk_vcard_decoder PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/include
  ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include)
target_link_libraries(trelk_vcard_decoder PUBLIC trelk_config_text trelk_sched platform_log platform_root)
trelk_daemon_library(trelk_vcard_decoder)

# The AT phone book: the character-set negotiation and the end-of-contacts gate.
add_library(trelk_phonebook_at STATIC phonebook_at.cpp)
target_link_libraries(trelk_phonebook_at PUBLIC trelk_vcard_decoder)
trelk_daemon_library(trelk_phonebook_at)

# Service API of the head-unit commands and the phone-book application task.
add_library(trelk_service_api STATIC
  pbap_app_client.cpp
  vcard_download.cpp
  pbap_instance.cpp
  service_api.cpp
  service_pair_list.cpp
  service_bt_state.cpp
  pbap_app_task.cpp)
target_include_directories(trelk_service_api PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/include
  ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include
  ${PROJECT_SOURCE_DIR}/daemon/transport
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/connection_manager/code
  ${PROJECT_SOURCE_DIR}/drivers/profile_managers/security_controller/app
  ${PROJECT_SOURCE_DIR}/daemon/stack)
# The layers it calls come with the daemon; each test stands in for those it
# does not link.
target_link_libraries(trelk_service_api PUBLIC trelk_phonebook_at trelk_pbap_prim trelk_sockets trelk_config_text trelk_sched platform_log
  platform_root)
trelk_daemon_library(trelk_service_api)

headunit_test(service_pair_list_test
  tests/service_pair_list_test.cpp
  tests/config_neighbours_test.cpp
  LIBS trelk_service_api trelk_config LABELS sanitize)
headunit_test(pbap_app_test
  tests/pbap_app_test.cpp
  tests/pbap_download_test.cpp
  tests/pac_stand_in_test.cpp
  tests/vcard_events_test.cpp
  tests/config_neighbours_test.cpp
  LIBS trelk_service_api trelk_config trelk_connection_manager trelk_sd trelk_pbap_prim sched_driven_clock LABELS sanitize tsan)
foreach(t service_pair_list_test pbap_app_test)
  target_compile_definitions(${t} PRIVATE CONFIG_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/config"
    VCARD_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/vcard")
endforeach()

headunit_test(vcard_decoder_test
  tests/vcard_decoder_test.cpp
  tests/vcard_events_test.cpp
  LIBS trelk_vcard_decoder LABELS sanitize)
target_compile_definitions(vcard_decoder_test PRIVATE VCARD_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/vcard")

headunit_test(phonebook_at_test
  tests/phonebook_at_test.cpp
  tests/vcard_events_test.cpp
  LIBS trelk_phonebook_at sched_driven_clock LABELS sanitize)
target_compile_definitions(phonebook_at_test PRIVATE VCARD_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/vcard")

# libFuzzer over the vCard decoder, compiled by the ctest script with clang.
add_test(NAME fuzz_vcard_run
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_vcard_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz 10)
set_tests_properties(fuzz_vcard_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# libFuzzer over the phone-book side of the phone's AT answers.
add_test(NAME fuzz_phonebook_at_run
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_phonebook_at_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz 10)
set_tests_properties(fuzz_phonebook_at_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

headunit_bench(vcard_bench tests/vcard_bench.cpp LIBS trelk_vcard_decoder)
