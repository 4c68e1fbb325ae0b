# Java stand-ins of the host's reporting classes, compiled for the test VM.
set(dfx_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
file(GLOB_RECURSE dfx_java_sources ${dfx_tests}/java/*.java)
set(dfx_java_classes ${CMAKE_CURRENT_BINARY_DIR}/java_classes)
add_custom_command(OUTPUT ${dfx_java_classes}/stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dfx_java_classes}
  COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -Xlint:-options -d ${dfx_java_classes} ${dfx_java_sources}
  COMMAND ${CMAKE_COMMAND} -E touch ${dfx_java_classes}/stamp
  DEPENDS ${dfx_java_sources})
add_custom_target(dfx_java_stubs DEPENDS ${dfx_java_classes}/stamp)

headunit_test(dfx_test ${dfx_tests}/dfx_test.cpp
  LIBS libvorndfx devicesdk_test_jvm devicesdk_test_log LABELS sanitize)
add_dependencies(dfx_test dfx_java_stubs)
target_compile_definitions(dfx_test PRIVATE DFX_JAVA_CLASSES="${dfx_java_classes}")
