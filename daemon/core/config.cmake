# Configuration file, pair list, settings and the text helpers.
# The text and address helpers stand alone: layers tested with stand-ins for
# the configuration still use the real conversions.
add_library(trelk_config_text STATIC config_text_codec.cpp)
target_include_directories(trelk_config_text PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(trelk_config_text PUBLIC trelk_sched platform_log)
trelk_daemon_library(trelk_config_text)

add_library(trelk_config STATIC
  config_file.cpp
  config_items.cpp
  config_pair_list.cpp
  config_pins.cpp
  config_remote_device.cpp
  config_settings.cpp)
target_include_directories(trelk_config PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(trelk_config PUBLIC trelk_config_text trelk_sched trelk_sc_db platform_log platform_root
  platform_sys)
trelk_daemon_library(trelk_config)

headunit_test(trelk_config_test
  tests/config_file_test.cpp
  tests/config_items_test.cpp
  tests/config_settings_test.cpp
  tests/config_text_codec_test.cpp
  tests/config_neighbours_test.cpp
  tests/config_service_neighbours_test.cpp
  LIBS trelk_config LABELS sanitize)
headunit_test(trelk_config_threads_test
  tests/config_concurrency_test.cpp
  tests/config_neighbours_test.cpp
  tests/config_service_neighbours_test.cpp
  LIBS trelk_config LABELS tsan)
foreach(t trelk_config_test trelk_config_threads_test)
  target_compile_definitions(${t} PRIVATE CONFIG_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/config")
endforeach()
