# Camera model of libAdjust: lens and sensor tables, fisheye model, settings
# tree and camera records, camera-model utilities.
add_library(adjust_model OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/AdjustUtilities.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CalibSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CameraRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FisheyeCamera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LensTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SensorTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TableScript.cpp)
target_include_directories(adjust_model PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(adjust_model PUBLIC
  platform_scriptbind platform_vecmath platform_levmar nlopt platform_log)
list(APPEND ADJUST_PARTS adjust_model)

# OpenCV serves only as the tests' and benchmark's reference model.
find_package(OpenCV QUIET COMPONENTS core calib3d)
set(model_fixtures ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures)

headunit_test(model_tables_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/model_tables_test.cpp
  LIBS libAdjust)
headunit_test(model_settings_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/model_settings_test.cpp
  LIBS libAdjust)
headunit_test(model_utilities_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/model_utilities_test.cpp
  LIBS libAdjust)
headunit_test(model_sanitize_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/model_sanitize_test.cpp
  LIBS libAdjust LABELS sanitize)
foreach(t model_tables_test model_settings_test model_utilities_test model_sanitize_test)
  target_compile_definitions(${t} PRIVATE MODEL_FIXTURES="${model_fixtures}")
endforeach()

if(OpenCV_FOUND)
  headunit_test(model_fisheye_test
    ${CMAKE_CURRENT_LIST_DIR}/tests/model_fisheye_test.cpp
    LIBS libAdjust ${OpenCV_LIBS})
  target_include_directories(model_fisheye_test PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_compile_definitions(model_fisheye_test PRIVATE MODEL_FIXTURES="${model_fixtures}")

  headunit_bench(model_projection_bench
    ${CMAKE_CURRENT_LIST_DIR}/tests/model_projection_bench.cpp
    LIBS libAdjust ${OpenCV_LIBS})
  if(TARGET model_projection_bench)
    target_include_directories(model_projection_bench PRIVATE ${OpenCV_INCLUDE_DIRS})
    target_compile_definitions(model_projection_bench PRIVATE MODEL_FIXTURES="${model_fixtures}")
  endif()
endif()
