# RFCOMM: frame codec, multiplexers and data link connections over L2CAP
# PSM 3, the interface task; their tests and fuzz target.
add_library(trelk_rfcomm STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rfcomm_frame.cpp)
target_include_directories(trelk_rfcomm PUBLIC ${CMAKE_CURRENT_LIST_DIR})
trelk_daemon_library(trelk_rfcomm)

headunit_test(rfcomm_frame_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/rfcomm_frame_test.cpp
  LIBS trelk_rfcomm LABELS sanitize)

# libFuzzer over the frame check and command parser, compiled by the ctest
# script with clang.
add_test(NAME fuzz_rfcomm_rx_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hci_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz fuzz_rfcomm_rx 10)
set_tests_properties(fuzz_rfcomm_rx_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)
