# The vendor camera handler library of the tests, under the name the bridge
# loads.
set(camera_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
add_library(pelixcamerahandler_fake SHARED ${camera_tests}/fake_vendor/FakeCameraHandler.cpp)
set_target_properties(pelixcamerahandler_fake PROPERTIES
  OUTPUT_NAME pelixcamerahandler LIBRARY_OUTPUT_DIRECTORY ${DEVICESDK_VENDOR_LIB_DIR})
target_include_directories(pelixcamerahandler_fake PUBLIC ${camera_tests}/fake_vendor ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pelixcamerahandler_fake PRIVATE Threads::Threads)

# Java stand-ins of the host's classes, compiled for the test VM.
file(GLOB_RECURSE camera_java_sources ${camera_tests}/java/*.java)
set(camera_java_classes ${CMAKE_CURRENT_BINARY_DIR}/java_classes)
add_custom_command(OUTPUT ${camera_java_classes}/stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${camera_java_classes}
  COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -Xlint:-options -d ${camera_java_classes} ${camera_java_sources}
  COMMAND ${CMAKE_COMMAND} -E touch ${camera_java_classes}/stamp
  DEPENDS ${camera_java_sources})
add_custom_target(camera_java_stubs DEPENDS ${camera_java_classes}/stamp)

headunit_test(camera_records_test ${camera_tests}/camera_records_test.cpp
  LIBS libpelixcamdev LABELS sanitize)
target_compile_definitions(camera_records_test PRIVATE CAMERA_JSON_CHECK="${camera_tests}/json_check.py")

headunit_test(camera_vendor_test ${camera_tests}/camera_vendor_test.cpp
  LIBS libpelixcamdev pelixcamerahandler_fake devicesdk_test_log LABELS sanitize tsan)

headunit_test(camera_java_test ${camera_tests}/camera_java_test.cpp
  LIBS libpelixcamdev pelixcamerahandler_fake devicesdk_test_jvm devicesdk_test_log LABELS tsan)
add_dependencies(camera_java_test camera_java_stubs)
target_compile_definitions(camera_java_test PRIVATE
  CAMERA_JAVA_CLASSES="${camera_java_classes}" CAMERA_LIBRARY="$<TARGET_FILE:libpelixcamdev>")

# Neither the host's classes nor the vendor library: the library still
# loads, and vendor cameras fail to open.
headunit_test(camera_bare_test ${camera_tests}/camera_bare_test.cpp
  LIBS libpelixcamdev devicesdk_test_jvm)
target_compile_definitions(camera_bare_test PRIVATE CAMERA_LIBRARY="$<TARGET_FILE:libpelixcamdev>")

headunit_bench(camera_frame_bench ${camera_tests}/camera_frame_bench.cpp
  LIBS libpelixcamdev pelixcamerahandler_fake)
