# Both bridges in a Java VM of the test process, on stand-ins of the Java
# application's classes.
set(jni_test_dir ${CMAKE_CURRENT_LIST_DIR})
headunit_java_stubs(birdview_java_stubs ${jni_test_dir}/java birdview_java_classes)

headunit_test(adjust_jni_test ${jni_test_dir}/adjust_jni_test.cpp
  LIBS libAdjust_jni devicesdk_test_jvm)
add_dependencies(adjust_jni_test birdview_java_stubs)
target_compile_definitions(adjust_jni_test PRIVATE
  BIRDVIEW_JAVA_CLASSES="${birdview_java_classes}" ADJUST_JNI_LIBRARY="$<TARGET_FILE:libAdjust_jni>")

headunit_test(display_jni_test ${jni_test_dir}/display_jni_test.cpp
  LIBS libVelkoShow_jni_31 renderer_test_support devicesdk_test_jvm)
add_dependencies(display_jni_test birdview_java_stubs)
target_compile_definitions(display_jni_test PRIVATE
  BIRDVIEW_JAVA_CLASSES="${birdview_java_classes}" DISPLAY_JNI_LIBRARY="$<TARGET_FILE:libVelkoShow_jni_31>")
