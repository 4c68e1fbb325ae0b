# The client in a Java VM of the test process against the box simulator;
# the cases use the link's fixed ports, so they run one at a time.
set(ipc_test_dir ${CMAKE_CURRENT_LIST_DIR})
headunit_java_stubs(ipc_java_stubs ${ipc_test_dir}/java ipc_java_classes)

headunit_test(ipc_client_test
  ${ipc_test_dir}/IpcTestSupport.cpp ${ipc_test_dir}/control_link_test.cpp ${ipc_test_dir}/media_link_test.cpp
  LIBS tuvilo_ipc_client box_sim devicesdk_test_jvm devicesdk_test_log
  LABELS sanitize tsan RESOURCE_LOCK livevideo_ports)
add_dependencies(ipc_client_test ipc_java_stubs)
target_include_directories(ipc_client_test PRIVATE ${ipc_test_dir})
target_compile_definitions(ipc_client_test PRIVATE
  IPC_JAVA_CLASSES="${ipc_java_classes}" IPC_CLIENT_LIBRARY="$<TARGET_FILE:tuvilo_ipc_client>")

headunit_test(ipc_runtime_test ${ipc_test_dir}/runtime_test.cpp
  LIBS tuvilo_ipc_client devicesdk_test_log LABELS sanitize tsan)
target_include_directories(ipc_runtime_test PRIVATE ${ipc_test_dir})

headunit_bench(media_link_bench ${ipc_test_dir}/media_link_bench.cpp LIBS tuvilo_ipc_client box_sim)
if(TARGET media_link_bench)
  target_include_directories(media_link_bench PRIVATE ${ipc_test_dir})
endif()
