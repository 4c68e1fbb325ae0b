# The simulator's HCI side, the scripted phone behind it and the program
# that runs them.
set(CONTROLLER_SIM_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(controller_sim_hci_core STATIC
  ${CONTROLLER_SIM_DIR}/hci_responder.cpp
  ${CONTROLLER_SIM_DIR}/scripted_phone.cpp
  ${CONTROLLER_SIM_DIR}/phone_steps.cpp
  ${CONTROLLER_SIM_DIR}/l2cap_steps.cpp
  ${CONTROLLER_SIM_DIR}/rfcomm_steps.cpp
  ${CONTROLLER_SIM_DIR}/sdp_steps.cpp
  ${CONTROLLER_SIM_DIR}/pairing_steps.cpp
  ${CONTROLLER_SIM_DIR}/sco_steps.cpp
  ${CONTROLLER_SIM_DIR}/inquiry_steps.cpp
  ${CONTROLLER_SIM_DIR}/avdtp_steps.cpp
  ${CONTROLLER_SIM_DIR}/avrcp_steps.cpp
  ${CONTROLLER_SIM_DIR}/hfp_ag_steps.cpp
  ${CONTROLLER_SIM_DIR}/hfp_call_steps.cpp
  ${CONTROLLER_SIM_DIR}/pbap_steps.cpp
  ${CONTROLLER_SIM_DIR}/spp_steps.cpp)
target_include_directories(controller_sim_hci_core PUBLIC ${CONTROLLER_SIM_DIR})
# libsbc encodes the audio source's media, apart from the daemon's codec.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SIM_LIBSBC REQUIRED IMPORTED_TARGET sbc)
# OpenSSL's MD5 digests the phone-book server's authentication.
find_package(OpenSSL REQUIRED)
target_link_libraries(controller_sim_hci_core PUBLIC controller_sim_core PkgConfig::SIM_LIBSBC OpenSSL::Crypto)

add_executable(controller_sim_hci ${CONTROLLER_SIM_DIR}/hci_sim_main.cpp)
target_link_libraries(controller_sim_hci PRIVATE controller_sim_hci_core)

# An address that is not twelve hex digits is refused at start, not at the
# first Read BD_ADDR.
add_test(NAME controller_sim_hci_refuses_non_hex_bdaddr
  COMMAND controller_sim_hci --link ${CMAKE_CURRENT_BINARY_DIR}/bdaddr_check_link
          --patch-dir ${CMAKE_CURRENT_BINARY_DIR} --run-time 0.2 --bdaddr 11223344556Z)
set_tests_properties(controller_sim_hci_refuses_non_hex_bdaddr PROPERTIES PASS_REGULAR_EXPRESSION "usage: ")
add_test(NAME controller_sim_hci_refuses_unknown_phone_script
  COMMAND controller_sim_hci --link ${CMAKE_CURRENT_BINARY_DIR}/phone_check_link
          --patch-dir ${CMAKE_CURRENT_BINARY_DIR} --run-time 0.2 --phone-script nonesuch)
set_tests_properties(controller_sim_hci_refuses_unknown_phone_script PROPERTIES PASS_REGULAR_EXPRESSION "usage: ")
# A phone book it cannot read is refused, not served as an empty one.
add_test(NAME controller_sim_hci_refuses_an_unreadable_phone_book
  COMMAND controller_sim_hci --link ${CMAKE_CURRENT_BINARY_DIR}/book_check_link
          --patch-dir ${CMAKE_CURRENT_BINARY_DIR} --run-time 0.2 --phone-script hfp_ag_phonebook
          --phone-book ${CMAKE_CURRENT_BINARY_DIR}/no_such_book.vcf)
set_tests_properties(controller_sim_hci_refuses_an_unreadable_phone_book PROPERTIES PASS_REGULAR_EXPRESSION "usage: ")

headunit_test(scripted_phone_test ${CONTROLLER_SIM_DIR}/tests/scripted_phone_test.cpp
  LIBS controller_sim_hci_core LABELS sanitize)
headunit_test(hfp_call_steps_test ${CONTROLLER_SIM_DIR}/tests/hfp_call_steps_test.cpp
  LIBS controller_sim_hci_core LABELS sanitize)

# The whole daemon reaches the connection manager's ready state against it.
if(TARGET trelkd)
  add_test(NAME daemon_ready_against_simulator
    COMMAND ${CONTROLLER_SIM_DIR}/tests/daemon_ready_test.sh $<TARGET_FILE:controller_sim_hci>
            $<TARGET_FILE:trelkd> ${PROJECT_BINARY_DIR}/daemon/transport/patches)
  set_tests_properties(daemon_ready_against_simulator PROPERTIES TIMEOUT 60)
  # Calls dialled, answered and ended from the head-unit pty, the scripted
  # gateway playing the phone.
  add_test(NAME hfp_calls_through_the_daemon
    COMMAND ${CONTROLLER_SIM_DIR}/tests/hfp_calls_daemon_test.sh $<TARGET_FILE:controller_sim_hci>
            $<TARGET_FILE:trelkd> $<TARGET_FILE:hu_sim> ${PROJECT_BINARY_DIR}/daemon/transport/patches
            hfp_ag_calls --script ${CONTROLLER_SIM_DIR}/tests/hfp_calls.hus)
  set_tests_properties(hfp_calls_through_the_daemon PROPERTIES TIMEOUT 90)
  add_test(NAME hfp_calls_of_a_quirk_maker_through_the_daemon
    COMMAND ${CONTROLLER_SIM_DIR}/tests/hfp_calls_daemon_test.sh $<TARGET_FILE:controller_sim_hci>
            $<TARGET_FILE:trelkd> $<TARGET_FILE:hu_sim> ${PROJECT_BINARY_DIR}/daemon/transport/patches
            hfp_ag_calls_apple --script ${CONTROLLER_SIM_DIR}/tests/hfp_calls_apple.hus)
  set_tests_properties(hfp_calls_of_a_quirk_maker_through_the_daemon PROPERTIES TIMEOUT 90)
  # A gateway announcing five-digit features: the set-up reaches AT+CHLD=?.
  add_test(NAME hfp_calls_of_a_five_digit_features_gateway_through_the_daemon
    COMMAND ${CONTROLLER_SIM_DIR}/tests/hfp_calls_daemon_test.sh $<TARGET_FILE:controller_sim_hci>
            $<TARGET_FILE:trelkd> $<TARGET_FILE:hu_sim> ${PROJECT_BINARY_DIR}/daemon/transport/patches
            hfp_ag_calls_five_digit_features --script ${CONTROLLER_SIM_DIR}/tests/hfp_calls.hus)
  set_tests_properties(hfp_calls_of_a_five_digit_features_gateway_through_the_daemon PROPERTIES TIMEOUT 90)
  # A headset gateway that pairs with a user taking seconds, then rings.
  add_test(NAME hsp_paired_ring_through_the_daemon
    COMMAND ${CONTROLLER_SIM_DIR}/tests/hsp_paired_ring_daemon_test.sh $<TARGET_FILE:controller_sim_hci>
            $<TARGET_FILE:trelkd> $<TARGET_FILE:hu_sim> ${PROJECT_BINARY_DIR}/daemon/transport/patches
            --script ${CONTROLLER_SIM_DIR}/tests/hsp_paired_ring.hus)
  set_tests_properties(hsp_paired_ring_through_the_daemon PROPERTIES TIMEOUT 90)
  # The same call's audio: the phone's tone to the speaker file, the
  # microphone file's tone to the phone.
  add_test(NAME hfp_call_audio_through_the_daemon
    COMMAND ${CONTROLLER_SIM_DIR}/tests/hfp_calls_daemon_test.sh $<TARGET_FILE:controller_sim_hci>
            $<TARGET_FILE:trelkd> $<TARGET_FILE:hu_sim> ${PROJECT_BINARY_DIR}/daemon/transport/patches
            hfp_ag_call_audio --script ${CONTROLLER_SIM_DIR}/tests/hfp_call_audio.hus)
  set_tests_properties(hfp_call_audio_through_the_daemon PROPERTIES TIMEOUT 90 ENVIRONMENT CALL_AUDIO=1)
endif()

# A phone-book download asked for and read on the head-unit pty, the
# scripted gateway serving the phone-book client tests' fixture book.
if(TARGET trelkd)
  add_test(NAME pbap_download_through_the_daemon
    COMMAND ${CONTROLLER_SIM_DIR}/tests/pbap_download_daemon_test.sh $<TARGET_FILE:controller_sim_hci>
            $<TARGET_FILE:trelkd> $<TARGET_FILE:hu_sim> ${PROJECT_BINARY_DIR}/daemon/transport/patches
            ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/tests/fixtures/phonebook.vcf
            ${CONTROLLER_SIM_DIR}/tests/pbap_download.hus)
  set_tests_properties(pbap_download_through_the_daemon PROPERTIES TIMEOUT 90)
endif()
