# Calibration patterns of libAdjust: the framework, extrinsics merge, pattern
# registry, rectangle pose solving and fits, the pattern classes and the
# calibration interface.
add_library(adjust_patterns OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/patterns/BasePattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/ExtrinsicsMerge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/PatternManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/RectanglePose.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/RectangleFits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/CheckerPattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/OnePieceQuadPattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/VelkoCheckerFix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/CircledRectangleFull.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/CircledRectangleStripe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/BlockFourPattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/BlockEdges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/CheckerSideBlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/CheckerBlockPlus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/BoxBlockPattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/BlockVariants.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/TurtleBlocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/RobsterPattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/VelkoCheckerQuad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patterns/PatternRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CalibrationInterface.cpp)
set_target_properties(adjust_patterns PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(adjust_patterns PUBLIC ${CMAKE_CURRENT_LIST_DIR}/patterns)
target_link_libraries(adjust_patterns PUBLIC adjust_model adjust_detect)
list(APPEND ADJUST_PARTS adjust_patterns)

set(pattern_tests ${CMAKE_CURRENT_LIST_DIR}/tests)
headunit_test(pattern_pose_test ${pattern_tests}/pattern_pose_test.cpp LIBS libAdjust LABELS sanitize)
target_compile_definitions(pattern_pose_test PRIVATE MODEL_FIXTURES="${model_fixtures}")
headunit_test(pattern_car_test ${pattern_tests}/pattern_car_test.cpp LIBS libAdjust fisheye_gen)
headunit_test(pattern_flow_test ${pattern_tests}/pattern_flow_test.cpp LIBS libAdjust fisheye_gen)
headunit_test(pattern_checker_test ${pattern_tests}/pattern_checker_test.cpp LIBS libAdjust fisheye_gen LABELS sanitize)
headunit_test(pattern_fixed_checker_test ${pattern_tests}/pattern_fixed_checker_test.cpp LIBS libAdjust fisheye_gen)
headunit_test(pattern_circled_full_test ${pattern_tests}/pattern_circled_full_test.cpp LIBS libAdjust fisheye_gen LABELS sanitize
  TIMEOUT 1200)
headunit_test(pattern_circled_stripe_test ${pattern_tests}/pattern_circled_stripe_test.cpp LIBS libAdjust fisheye_gen)

# The whole car against findChessboardCorners and solvePnP (OpenCV only here).
find_package(OpenCV QUIET COMPONENTS core calib3d)
if(OpenCV_FOUND)
  headunit_test(pattern_pose_picture_test ${pattern_tests}/pattern_pose_picture_test.cpp
    LIBS libAdjust fisheye_gen fisheye_raycast ${OpenCV_LIBS})
  target_compile_definitions(pattern_pose_picture_test PRIVATE MODEL_FIXTURES="${model_fixtures}")
  headunit_bench(pattern_car_bench ${pattern_tests}/pattern_car_bench.cpp
    LIBS libAdjust fisheye_gen GTest::gtest ${OpenCV_LIBS})
  if(TARGET pattern_car_bench)
    target_include_directories(pattern_car_bench PRIVATE ${OpenCV_INCLUDE_DIRS})
  endif()
  headunit_bench(pattern_checker_block_bench ${pattern_tests}/pattern_checker_block_bench.cpp
    LIBS libAdjust fisheye_gen GTest::gtest ${OpenCV_LIBS})
  if(TARGET pattern_checker_block_bench)
    target_include_directories(pattern_checker_block_bench PRIVATE ${OpenCV_INCLUDE_DIRS})
  endif()
  headunit_bench(pattern_checker_quad_bench ${pattern_tests}/pattern_checker_quad_bench.cpp
    LIBS libAdjust fisheye_gen GTest::gtest ${OpenCV_LIBS})
  if(TARGET pattern_checker_quad_bench)
    target_include_directories(pattern_checker_quad_bench PRIVATE ${OpenCV_INCLUDE_DIRS})
  endif()
endif()
headunit_test(pattern_block_four_test ${pattern_tests}/pattern_block_four_test.cpp LIBS libAdjust fisheye_gen LABELS sanitize)
headunit_bench(pattern_block_bench ${pattern_tests}/pattern_block_bench.cpp LIBS libAdjust fisheye_gen GTest::gtest)
headunit_test(pattern_block_variants_test ${pattern_tests}/pattern_block_variants_test.cpp LIBS libAdjust fisheye_gen)
headunit_test(pattern_turtle_test ${pattern_tests}/pattern_turtle_test.cpp LIBS libAdjust fisheye_gen LABELS sanitize)
headunit_test(pattern_box_block_test ${pattern_tests}/pattern_box_block_test.cpp LIBS libAdjust fisheye_gen LABELS sanitize)
headunit_test(pattern_checker_block_plus_test ${pattern_tests}/pattern_checker_block_plus_test.cpp LIBS libAdjust fisheye_gen LABELS sanitize)
headunit_test(pattern_registry_test ${pattern_tests}/pattern_registry_test.cpp LIBS libAdjust)
headunit_test(pattern_robster_test ${pattern_tests}/pattern_robster_test.cpp LIBS libAdjust fisheye_gen LABELS sanitize)
headunit_bench(pattern_robster_bench ${pattern_tests}/pattern_robster_bench.cpp LIBS libAdjust fisheye_gen GTest::gtest)
headunit_test(pattern_checker_quad_test ${pattern_tests}/pattern_checker_quad_test.cpp LIBS libAdjust fisheye_gen LABELS sanitize)
headunit_test(pattern_checker_side_block_test ${pattern_tests}/pattern_checker_side_block_test.cpp LIBS libAdjust fisheye_gen LABELS sanitize)
