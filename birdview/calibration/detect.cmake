# Masked image processing and the chessboard, quad and grid detectors.
add_library(adjust_detect OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/ImageProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChessCornerTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CornerRefine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CornerCandidates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QuadFinder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QuadDetect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CheckerDetect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RectGridDetect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LineDetect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QuadByLines.cpp)
set_target_properties(adjust_detect PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(adjust_detect PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(adjust_detect PUBLIC platform_vecmath platform_log)
list(APPEND ADJUST_PARTS adjust_detect)

set(detect_tests ${CMAKE_CURRENT_LIST_DIR}/tests)
foreach(t corner rect)
  if(EXISTS ${detect_tests}/detect_${t}_test.cpp)
    headunit_test(detect_${t}_test ${detect_tests}/detect_${t}_test.cpp LIBS libAdjust)
  endif()
endforeach()

foreach(t image noise)
  if(EXISTS ${detect_tests}/detect_${t}_test.cpp)
    headunit_test(detect_${t}_test ${detect_tests}/detect_${t}_test.cpp LIBS libAdjust LABELS sanitize)
  endif()
endforeach()

# OpenCV is a reference for the tests and the benchmark only, never for libAdjust.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(DETECT_OPENCV QUIET IMPORTED_TARGET opencv4)
endif()
if(DETECT_OPENCV_FOUND AND EXISTS ${detect_tests}/detect_checker_test.cpp)
  headunit_test(detect_checker_test ${detect_tests}/detect_checker_test.cpp
    LIBS libAdjust fisheye_gen fisheye_raycast PkgConfig::DETECT_OPENCV)
  target_compile_options(detect_checker_test PRIVATE -Wno-deprecated-enum-enum-conversion)
  target_compile_definitions(detect_checker_test PRIVATE DETECT_TEST_DATA="${detect_tests}/data")
  headunit_bench(detect_bench ${detect_tests}/detect_bench.cpp
    LIBS libAdjust fisheye_gen PkgConfig::DETECT_OPENCV)
  if(TARGET detect_bench)
    target_compile_options(detect_bench PRIVATE -Wno-deprecated-enum-enum-conversion)
  endif()
  headunit_bench(detect_cast_bench ${detect_tests}/detect_cast_bench.cpp
    LIBS libAdjust fisheye_raycast PkgConfig::DETECT_OPENCV)
  if(TARGET detect_cast_bench)
    target_compile_options(detect_cast_bench PRIVATE -Wno-deprecated-enum-enum-conversion)
  endif()
endif()

if(DETECT_OPENCV_FOUND AND EXISTS ${detect_tests}/detect_lines_test.cpp)
  headunit_test(detect_lines_test ${detect_tests}/detect_lines_test.cpp
    LIBS libAdjust fisheye_gen PkgConfig::DETECT_OPENCV LABELS sanitize)
  target_compile_options(detect_lines_test PRIVATE -Wno-deprecated-enum-enum-conversion)
  headunit_bench(detect_lines_bench ${detect_tests}/detect_lines_bench.cpp
    LIBS libAdjust fisheye_gen PkgConfig::DETECT_OPENCV)
  if(TARGET detect_lines_bench)
    target_compile_options(detect_lines_bench PRIVATE -Wno-deprecated-enum-enum-conversion)
  endif()
endif()
