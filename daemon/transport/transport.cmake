# Three-wire link (no UART), the UART driver with btsnoop capture, their tests.
set(TRANSPORT_SCHED_INCLUDE ${PROJECT_SOURCE_DIR}/drivers/scheduler/linux/user/sched)
# The link hands packets up to HCI; the UART driver asks the device manager
# for a read and reports through the start-up and head-unit event layers.
set(TRANSPORT_NEIGHBOUR_INCLUDES
  ${PROJECT_SOURCE_DIR}/daemon/stack
  ${PROJECT_SOURCE_DIR}/daemon/core
  ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include)

add_library(trelk_h5 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/h5_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h5_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h5_rx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h5_tx.cpp)
target_include_directories(trelk_h5 PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${TRANSPORT_SCHED_INCLUDE}
  ${TRANSPORT_NEIGHBOUR_INCLUDES})
target_link_libraries(trelk_h5 PUBLIC platform_log)
trelk_daemon_library(trelk_h5)

add_library(trelk_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/uart_drv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/btsnoop.cpp)
target_link_libraries(trelk_transport PUBLIC trelk_h5 trelk_dm_lib platform_log platform_root platform_sys
  Threads::Threads)
trelk_daemon_library(trelk_transport)

# Unit tests run on the real scheduler with a driven clock (tests/link_sched)
# and scripted neighbours (tests/fake_*.cpp).
add_library(transport_test_fakes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tests/link_sched.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/fake_neighbours.cpp)
target_include_directories(transport_test_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests ${TRANSPORT_SCHED_INCLUDE})
target_link_libraries(transport_test_fakes PUBLIC trelk_h5 trelk_dm_lib trelk_sched Threads::Threads)

headunit_test(transport_h5_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/h5_codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/h5_link_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/fake_uart_tx.cpp
  LIBS trelk_h5 transport_test_fakes
  LABELS sanitize)
target_compile_definitions(transport_h5_test PRIVATE CRC_REFERENCE_PYTHON="/usr/bin/python3")

headunit_test(transport_uart_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/uart_drv_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/btsnoop_test.cpp
  LIBS trelk_transport transport_test_fakes trelk_startup
  LABELS sanitize)


headunit_bench(h5_codec_bench ${CMAKE_CURRENT_LIST_DIR}/tests/h5_codec_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/fake_uart_tx.cpp
  LIBS trelk_h5 transport_test_fakes)

# libFuzzer target for the receive path: built in a clang configure with
# HEADUNIT_FUZZ=ON, otherwise compiled by the ctest script itself.
if(HEADUNIT_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Sources compiled in, so the link code itself carries coverage.
  add_executable(fuzz_h5_rx
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_h5_rx.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h5_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h5_link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h5_rx.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h5_tx.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/link_sched.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/fake_neighbours.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/fake_uart_tx.cpp)
  target_include_directories(fuzz_h5_rx PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_CURRENT_LIST_DIR}/tests ${TRANSPORT_SCHED_INCLUDE} ${TRANSPORT_NEIGHBOUR_INCLUDES})
  target_compile_options(fuzz_h5_rx PRIVATE -fsanitize=fuzzer,address)
  target_link_options(fuzz_h5_rx PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(fuzz_h5_rx PRIVATE trelk_sched trelk_dm_lib platform_log)
  add_test(NAME fuzz_h5_rx_run
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_fuzz_binary.sh $<TARGET_FILE:fuzz_h5_rx>
            ${CMAKE_CURRENT_BINARY_DIR}/fuzz_h5_rx_corpus 20)
else()
  add_test(NAME fuzz_h5_rx_run
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_fuzz.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/fuzz_h5_rx 20)
endif()
set_tests_properties(fuzz_h5_rx_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)
