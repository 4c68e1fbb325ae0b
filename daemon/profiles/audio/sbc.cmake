# SBC codec: decoder and encoder of our own; libsbc is only the tests' and
# benchmark's reference.
add_library(trelk_sbc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sbc/sbc_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sbc/sbc_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sbc/sbc_encode.cpp)
target_include_directories(trelk_sbc PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sbc)
target_link_libraries(trelk_sbc PUBLIC trelk_sched)
trelk_daemon_library(trelk_sbc)

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSBC REQUIRED IMPORTED_TARGET sbc)

headunit_test(sbc_codec_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/sbc_codec_test.cpp
  LIBS trelk_sbc PkgConfig::LIBSBC LABELS sanitize)

# libFuzzer over the frame parser and decoder, compiled by the ctest script
# with clang.
add_test(NAME fuzz_sbc_frame_run
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_sbc_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz 10)
set_tests_properties(fuzz_sbc_frame_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

headunit_bench(sbc_bench ${CMAKE_CURRENT_LIST_DIR}/tests/sbc_bench.cpp LIBS trelk_sbc PkgConfig::LIBSBC)
