# The media libraries against their tables, and what they write against
# independent decoders (ffprobe, ffmpeg, faad).
find_program(MEDIA_FFMPEG ffmpeg)
find_program(MEDIA_FFPROBE ffprobe)
find_program(MEDIA_FAAD faad)
headunit_test(media_video_encoder_test ${CMAKE_CURRENT_LIST_DIR}/video_encoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_test_support.cpp
  LIBS libpelixvenc platform_mediacodec)
# The video encoder stays out of the sanitizer pass: libx265 keeps a few
# blocks of its own to the end of the process.
headunit_test(media_aac_test ${CMAKE_CURRENT_LIST_DIR}/aac_test.cpp ${CMAKE_CURRENT_LIST_DIR}/media_test_support.cpp
  LIBS libpelixaenc libpelixadec platform_mediacodec LABELS sanitize)
foreach(t media_video_encoder_test media_aac_test)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_definitions(${t} PRIVATE MEDIA_FFMPEG="${MEDIA_FFMPEG}" MEDIA_FFPROBE="${MEDIA_FFPROBE}"
    MEDIA_FAAD="${MEDIA_FAAD}")
endforeach()

headunit_bench(media_codec_bench ${CMAKE_CURRENT_LIST_DIR}/media_codec_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_test_support.cpp
  LIBS libpelixvenc libpelixaenc platform_mediacodec)
if(TARGET media_codec_bench)
  target_include_directories(media_codec_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_definitions(media_codec_bench PRIVATE MEDIA_FFMPEG="${MEDIA_FFMPEG}" MEDIA_FFPROBE="${MEDIA_FFPROBE}"
    MEDIA_FAAD="${MEDIA_FAAD}")
endif()
