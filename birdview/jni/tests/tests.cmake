# Both bridges in a Java VM of the test process, on stand-ins of the Java
# application's classes.
set(jni_test_dir ${CMAKE_CURRENT_LIST_DIR})
headunit_java_stubs(birdview_java_stubs ${jni_test_dir}/java birdview_java_classes)

headunit_test(adjust_jni_test ${jni_test_dir}/adjust_jni_test.cpp
  LIBS libAdjust_jni devicesdk_test_jvm)
add_dependencies(adjust_jni_test birdview_java_stubs)
target_compile_definitions(adjust_jni_test PRIVATE
  BIRDVIEW_JAVA_CLASSES="${birdview_java_classes}" ADJUST_JNI_LIBRARY="$<TARGET_FILE:libAdjust_jni>")

# display_jni_29_test: the same cases on the platform level 29 bridge.
foreach(pair "display_jni_test;libVelkoShow_jni_31;renderer_test_support"
             "display_jni_29_test;libVelkoShow_jni;renderer_test_support_29")
  list(GET pair 0 test)
  list(GET pair 1 bridge)
  list(GET pair 2 support)
  headunit_test(${test} ${jni_test_dir}/display_jni_test.cpp
    LIBS ${bridge} ${support} birdview_frame_source devicesdk_test_jvm)
  add_dependencies(${test} birdview_java_stubs)
  target_compile_definitions(${test} PRIVATE
    BIRDVIEW_JAVA_CLASSES="${birdview_java_classes}" DISPLAY_JNI_LIBRARY="$<TARGET_FILE:${bridge}>")
endforeach()
