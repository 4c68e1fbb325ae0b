# Call audio: the engine with echo cancellation, the audio threads, the
# codec mixer, the ring tone and the debug recordings.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TRELK_WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)

add_library(trelk_call_audio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/callaudio/apm_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callaudio/apm_dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callaudio/audio_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callaudio/mixer_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callaudio/ring_tone.cpp)
target_include_directories(trelk_call_audio PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}/callaudio
  ${CMAKE_CURRENT_LIST_DIR}/include
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/include
  ${PROJECT_SOURCE_DIR}/daemon/core)
target_link_libraries(trelk_call_audio PUBLIC trelk_pcm_pool trelk_config trelk_sched platform_audio
  platform_tinyalsa platform_root platform_log platform_sys PkgConfig::TRELK_WEBRTC_APM)
trelk_daemon_library(trelk_call_audio)

# What the call-audio layers take of their neighbours, set by the tests.
add_library(call_audio_neighbours STATIC ${CMAKE_CURRENT_LIST_DIR}/callaudio/tests/call_audio_neighbours.cpp)
target_include_directories(call_audio_neighbours PUBLIC ${CMAKE_CURRENT_LIST_DIR}/callaudio/tests
  ${PROJECT_SOURCE_DIR}/daemon/stack/tests)
target_link_libraries(call_audio_neighbours PUBLIC trelk_call_audio sched_driven_clock platform_audio_fakes
  platform_tinyalsa_fake)

headunit_test(call_audio_engine_test
  ${CMAKE_CURRENT_LIST_DIR}/callaudio/tests/apm_engine_test.cpp
  LIBS call_audio_neighbours LABELS sanitize)
headunit_test(call_audio_threads_test
  ${CMAKE_CURRENT_LIST_DIR}/callaudio/tests/audio_threads_test.cpp
  LIBS call_audio_neighbours LABELS sanitize tsan)
headunit_test(call_audio_mixer_ring_test
  ${CMAKE_CURRENT_LIST_DIR}/callaudio/tests/mixer_ring_test.cpp
  LIBS call_audio_neighbours LABELS sanitize)
target_compile_definitions(call_audio_mixer_ring_test PRIVATE
  HEADUNIT_RING_FIXTURE="${PROJECT_SOURCE_DIR}/platform/audio/tests/ring.mp3")
headunit_test(call_audio_alsa_test
  ${CMAKE_CURRENT_LIST_DIR}/callaudio/tests/call_alsa_test.cpp
  LIBS call_audio_neighbours LABELS sanitize)
