# Test stand-ins of the vendor native audio library and of the AAudio player
# library (a second one without ClearAudioPlayers), and the control library
# through which the tests see what they were called with.
set(audio_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
add_library(audio_fake_control SHARED ${audio_tests}/fake_vendor/FakeAudioControl.cpp)
target_include_directories(audio_fake_control PUBLIC ${audio_tests}/fake_vendor)

add_library(pelixnativeaudio_fake SHARED ${audio_tests}/fake_vendor/FakeNativeAudio.cpp)
set_target_properties(pelixnativeaudio_fake PROPERTIES
  OUTPUT_NAME pelixnativeaudio LIBRARY_OUTPUT_DIRECTORY ${DEVICESDK_VENDOR_LIB_DIR}/audio)
target_include_directories(pelixnativeaudio_fake PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pelixnativeaudio_fake PRIVATE audio_fake_control)

foreach(variant aaudio aaudio_noclear)
  add_library(pelix${variant}_fake SHARED ${audio_tests}/fake_vendor/FakeAAudio.cpp)
  set_target_properties(pelix${variant}_fake PROPERTIES
    OUTPUT_NAME pelixaaudio LIBRARY_OUTPUT_DIRECTORY ${DEVICESDK_VENDOR_LIB_DIR}/${variant})
  target_link_libraries(pelix${variant}_fake PRIVATE audio_fake_control)
endforeach()
target_compile_definitions(pelixaaudio_noclear_fake PRIVATE FAKE_AAUDIO_NO_CLEAR)
# Unique symbols of the standard library's templates would pin them in
# memory; the tests watch them being unloaded.
foreach(fake pelixnativeaudio_fake pelixaaudio_fake pelixaaudio_noclear_fake)
  target_compile_options(${fake} PRIVATE -fno-gnu-unique)
endforeach()

# Java stand-ins of the host's audio and reporting classes.
file(GLOB_RECURSE audio_java_sources ${audio_tests}/java/*.java ${CMAKE_SOURCE_DIR}/devicesdk/dfx/tests/java/*.java)
set(audio_java_classes ${CMAKE_CURRENT_BINARY_DIR}/java_classes)
add_custom_command(OUTPUT ${audio_java_classes}/stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${audio_java_classes}
  COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -Xlint:-options -d ${audio_java_classes} ${audio_java_sources}
  COMMAND ${CMAKE_COMMAND} -E touch ${audio_java_classes}/stamp
  DEPENDS ${audio_java_sources})
add_custom_target(audio_java_stubs DEPENDS ${audio_java_classes}/stamp)

add_library(audio_route_support STATIC ${audio_tests}/audio_route_support.cpp)
target_include_directories(audio_route_support PUBLIC ${audio_tests} ${CMAKE_CURRENT_SOURCE_DIR})

set(audio_fake_paths
  FAKE_VENDOR_LIB="$<TARGET_FILE:pelixnativeaudio_fake>"
  FAKE_AAUDIO_LIB="$<TARGET_FILE:pelixaaudio_fake>"
  FAKE_AAUDIO_NOCLEAR_LIB="$<TARGET_FILE:pelixaaudio_noclear_fake>")

headunit_test(audio_vendor_test ${audio_tests}/audio_vendor_test.cpp
  LIBS libpelixaudiodev audio_fake_control audio_route_support devicesdk_test_log ${CMAKE_DL_LIBS} LABELS sanitize)
add_dependencies(audio_vendor_test pelixnativeaudio_fake pelixaaudio_fake pelixaaudio_noclear_fake)
target_compile_definitions(audio_vendor_test PRIVATE ${audio_fake_paths})

# The Java route in a real VM; the AAudio player is the test's, found by name.
headunit_test(audio_java_test ${audio_tests}/audio_java_test.cpp
  LIBS libpelixaudiodev audio_fake_control audio_route_support devicesdk_test_jvm devicesdk_test_log
  ${CMAKE_DL_LIBS} LABELS tsan)
add_dependencies(audio_java_test audio_java_stubs pelixaaudio_fake)
target_compile_definitions(audio_java_test PRIVATE ${audio_fake_paths}
  AUDIO_JAVA_CLASSES="${audio_java_classes}" AUDIO_LIBRARY="$<TARGET_FILE:libpelixaudiodev>")

headunit_bench(audio_write_bench ${audio_tests}/audio_write_bench.cpp
  LIBS libpelixaudiodev audio_fake_control audio_route_support devicesdk_test_jvm ${CMAKE_DL_LIBS})
if(TARGET audio_write_bench)
  add_dependencies(audio_write_bench audio_java_stubs pelixnativeaudio_fake pelixaaudio_fake)
  target_compile_definitions(audio_write_bench PRIVATE ${audio_fake_paths}
    AUDIO_JAVA_CLASSES="${audio_java_classes}" AUDIO_LIBRARY="$<TARGET_FILE:libpelixaudiodev>")
endif()
