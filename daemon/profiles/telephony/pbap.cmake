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
