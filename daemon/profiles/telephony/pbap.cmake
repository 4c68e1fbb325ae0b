# Phone-book primitives: the client's and the server's records, the
# client's builders, the release of what they carry, and the 16-bit texts
# of the names.
add_library(trelk_pbap_prim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pbap/pac_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pbap/pas_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pbap/obex_text.cpp)
target_include_directories(trelk_pbap_prim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pbap ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(trelk_pbap_prim PUBLIC trelk_mblk trelk_cmn trelk_sched)
trelk_daemon_library(trelk_pbap_prim)

headunit_test(pbap_prim_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/pbap_prim_test.cpp
  LIBS trelk_pbap_prim LABELS sanitize)

# OBEX: headers and application parameters, authentication, and one
# connection's reassembly and sliced sending over connection-manager data.
add_library(trelk_obex STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pbap/obex_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pbap/obex_auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pbap/obex_conn.cpp)
target_include_directories(trelk_obex PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pbap)
target_link_libraries(trelk_obex PUBLIC trelk_pbap_prim trelk_connection_manager trelk_mblk trelk_cmn trelk_sched)
trelk_daemon_library(trelk_obex)

# OpenSSL's MD5 checks the digests, apart from the daemon's own.
find_package(OpenSSL REQUIRED)
headunit_test(obex_packet_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/obex_packet_test.cpp
  LIBS trelk_obex OpenSSL::Crypto LABELS sanitize)

# libFuzzer over the packet receive path with every finder and parser, and
# over the application-parameter readers, compiled by the ctest script with clang.
add_test(NAME fuzz_obex_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_obex_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz_obex 10)
set_tests_properties(fuzz_obex_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

# The phone-book client manager task: registration, the service search and
# RFCOMM connection, the OBEX session with its pulls.
add_library(trelk_pac STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pbap/pac_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pbap/pac_session.cpp)
target_include_directories(trelk_pac PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pbap)
target_link_libraries(trelk_pac PUBLIC trelk_obex trelk_pbap_prim trelk_security_controller trelk_connection_manager
                      trelk_cmn trelk_sched platform_log)
trelk_daemon_library(trelk_pac)

# The manager between recording stand-ins on a driven clock.
headunit_test(pac_manager_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/pac_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/pac_rig.cpp
  LIBS trelk_pac trelk_pas OpenSSL::Crypto LABELS sanitize)

# Through the whole stack against the scripted phone-book server; tshark
# decodes the capture.
add_library(pbap_phone_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/pbap_phone.cpp
  ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp)
target_include_directories(pbap_phone_rig PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests
  ${PROJECT_SOURCE_DIR}/daemon/transport/tests)
target_compile_definitions(pbap_phone_rig PUBLIC PBAP_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/tests/fixtures")
# The hands-free user's whole-stack rig, with the phone-book tasks in the user's place.
target_link_libraries(pbap_phone_rig PUBLIC trelk_pac cm_hf_user_phone)
headunit_test(pbap_phone_test ${CMAKE_CURRENT_LIST_DIR}/tests/pbap_phone_test.cpp
  LIBS pbap_phone_rig OpenSSL::Crypto LABELS sanitize)

# The phone-book server manager task; no task of the daemon activates it.
add_library(trelk_pas STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pbap/pas_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pbap/pas_session.cpp)
target_include_directories(trelk_pas PUBLIC ${CMAKE_CURRENT_LIST_DIR}/pbap)
target_link_libraries(trelk_pas PUBLIC trelk_obex trelk_pbap_prim trelk_security_controller trelk_connection_manager
                      trelk_cmn trelk_sched platform_log)
trelk_daemon_library(trelk_pas)

headunit_test(pas_manager_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/pas_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/pac_rig.cpp
  LIBS trelk_pas trelk_pac LABELS sanitize)

# The download from the scripted phone for the demo, and its rate.
add_executable(pbap_phone_demo ${CMAKE_CURRENT_LIST_DIR}/tests/pbap_phone_demo.cpp)
target_link_libraries(pbap_phone_demo PRIVATE pbap_phone_rig)
headunit_bench(pbap_bench ${CMAKE_CURRENT_LIST_DIR}/tests/pbap_bench.cpp LIBS pbap_phone_rig trelk_vcard_decoder)
