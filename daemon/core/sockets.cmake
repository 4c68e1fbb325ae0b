# Worker queues and the local-socket servers.
add_library(trelk_sockets STATIC
  ${CMAKE_CURRENT_LIST_DIR}/worker_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_sockets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_spp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_box.cpp)
target_include_directories(trelk_sockets PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/include
  ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include)
target_link_libraries(trelk_sockets PUBLIC trelk_sched platform_log platform_root platform_sys Threads::Threads)
trelk_daemon_library(trelk_sockets)

# The socket tests bring their own serial-port application, link mode and
# mute flag.
set(TRELK_SOCKET_TEST_LIBS trelk_sockets trelk_cmn trelk_config_text)

headunit_test(worker_queue_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/worker_queue_test.cpp
  LIBS trelk_sockets LABELS sanitize tsan)

headunit_test(socket_servers_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/socket_audio_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/socket_spp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/socket_fixture_test.cpp
  LIBS ${TRELK_SOCKET_TEST_LIBS} LABELS sanitize tsan)

headunit_test(socket_input_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/socket_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/socket_fixture_test.cpp
  LIBS ${TRELK_SOCKET_TEST_LIBS} LABELS sanitize)

headunit_bench(socket_idle_bench
  ${CMAKE_CURRENT_LIST_DIR}/tests/socket_idle_bench_test.cpp)
if(TARGET socket_idle_bench)
  add_dependencies(socket_idle_bench trelkd controller_sim_hci trelk_patch_images)
  target_compile_definitions(socket_idle_bench PRIVATE TRELKD_PATH="$<TARGET_FILE:trelkd>"
    CONTROLLER_SIM_PATH="$<TARGET_FILE:controller_sim_hci>"
    PATCH_DIR="${PROJECT_BINARY_DIR}/daemon/transport/patches")
endif()

headunit_test(socket_daemon_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/socket_daemon_test.cpp)
add_dependencies(socket_daemon_test trelkd)
target_compile_definitions(socket_daemon_test PRIVATE TRELKD_PATH="$<TARGET_FILE:trelkd>")
