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
