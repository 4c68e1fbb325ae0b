# Configuration file, pair list, settings and the text helpers.
add_library(trelk_config STATIC
  config_file.cpp
  config_items.cpp
  config_pair_list.cpp
  config_remote_device.cpp
  config_settings.cpp
  config_text_codec.cpp)
target_include_directories(trelk_config PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(trelk_config PUBLIC trelk_sched trelk_sc_db platform_log platform_root platform_sys)
trelk_daemon_library(trelk_config)

headunit_test(trelk_config_test
  tests/config_file_test.cpp
  tests/config_items_test.cpp
  tests/config_settings_test.cpp
  tests/config_text_codec_test.cpp
  tests/config_neighbours_test.cpp
  LIBS trelk_config LABELS sanitize)
headunit_test(trelk_config_threads_test
  tests/config_concurrency_test.cpp
  tests/config_neighbours_test.cpp
  LIBS trelk_config LABELS tsan)
foreach(t trelk_config_test trelk_config_threads_test)
  target_compile_definitions(${t} PRIVATE CONFIG_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/config")
endforeach()
