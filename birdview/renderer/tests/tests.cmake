# The renderer's tests: one program on a headless GL context (with the
# interposed GL call counter), one without GL; both also run sanitized.
set(renderer_test_dir ${CMAKE_CURRENT_LIST_DIR})
# renderer_test_support_29: the same on the platform level 29 renderer.
foreach(level 31 29)
  set(support renderer_test_support)
  set(renderer libVelko360_31)
  if(level EQUAL 29)
    set(support renderer_test_support_29)
    set(renderer libVelko360)
  endif()
  add_library(${support} STATIC ${renderer_test_dir}/renderer_test_support.cpp)
  target_link_libraries(${support} PUBLIC ${renderer} platform_renderegl GTest::gtest)
  target_include_directories(${support} PUBLIC ${renderer_test_dir})
  target_compile_definitions(${support} PRIVATE
    RENDERER_FIXTURES="${renderer_test_dir}/fixtures"
    RENDERER_SHADERS="${CMAKE_CURRENT_SOURCE_DIR}/shaders")
endforeach()

headunit_test(renderer_gl_test
  ${renderer_test_dir}/gl_call_counter.cpp
  ${renderer_test_dir}/gl_wrapper_test.cpp
  ${renderer_test_dir}/shader_program_test.cpp
  ${renderer_test_dir}/gl_util_test.cpp
  ${renderer_test_dir}/render_frame_test.cpp
  ${renderer_test_dir}/scene_studio_test.cpp
  ${renderer_test_dir}/script_math_test.cpp
  ${renderer_test_dir}/calib_config_test.cpp
  ${renderer_test_dir}/mesh_work_test.cpp
  ${renderer_test_dir}/camera_work_test.cpp
  ${renderer_test_dir}/car_model_script_test.cpp
  ${renderer_test_dir}/geometry_work_test.cpp
  ${renderer_test_dir}/car_model_writer.cpp
  LIBS renderer_test_support ${CMAKE_DL_LIBS}
  LABELS sanitize)
target_compile_definitions(renderer_gl_test PRIVATE
  CALIBRATION_FIXTURES="${CMAKE_SOURCE_DIR}/birdview/calibration/tests/fixtures")

headunit_test(renderer_files_test
  ${renderer_test_dir}/encrypted_files_test.cpp
  ${renderer_test_dir}/car_model_test.cpp
  ${renderer_test_dir}/car_model_writer.cpp
  ${renderer_test_dir}/geometry_file_test.cpp
  ${renderer_test_dir}/car_material_table_test.cpp
  LIBS renderer_test_support
  LABELS sanitize)

# The car models on the platform-level-29 renderer, whose materials also
# take "Alpha".
headunit_test(car_model_level29_test
  ${renderer_test_dir}/gl_call_counter.cpp
  ${renderer_test_dir}/car_model_script_test.cpp
  ${renderer_test_dir}/car_material_table_test.cpp
  ${renderer_test_dir}/car_model_writer.cpp
  LIBS renderer_test_support_29 ${CMAKE_DL_LIBS}
  LABELS sanitize)
target_compile_definitions(car_model_level29_test PRIVATE
  CALIBRATION_FIXTURES="${CMAKE_SOURCE_DIR}/birdview/calibration/tests/fixtures")

headunit_bench(render_wrapper_bench
  ${renderer_test_dir}/render_wrapper_bench.cpp
  ${renderer_test_dir}/gl_call_counter.cpp
  LIBS libVelko360_31 platform_renderegl ${CMAKE_DL_LIBS})
if(TARGET render_wrapper_bench)
  target_include_directories(render_wrapper_bench PRIVATE ${renderer_test_dir})
  target_compile_definitions(render_wrapper_bench PRIVATE RENDERER_SHADERS="${CMAKE_CURRENT_SOURCE_DIR}/shaders")
endif()

headunit_test(birdview_module_test
  ${renderer_test_dir}/birdview_module_test.cpp
  LIBS renderer_test_support birdview_frame_source birdview_camera_panels
  LABELS sanitize tsan)
target_compile_definitions(birdview_module_test PRIVATE BIRDVIEW_DEMO_DIR="${CMAKE_CURRENT_SOURCE_DIR}/demo")

headunit_bench(birdview_module_bench
  ${renderer_test_dir}/birdview_module_bench.cpp
  LIBS birdview_camera_panels birdview_frame_source)
if(TARGET birdview_module_bench)
  target_compile_definitions(birdview_module_bench PRIVATE BIRDVIEW_DEMO_DIR="${CMAKE_CURRENT_SOURCE_DIR}/demo")
endif()

headunit_bench(surround_bench
  ${renderer_test_dir}/surround_bench.cpp
  LIBS libVelko360_31 platform_renderegl)
if(TARGET surround_bench)
  target_compile_definitions(surround_bench PRIVATE RENDERER_SHADERS="${CMAKE_CURRENT_SOURCE_DIR}/shaders"
    CALIBRATION_FIXTURES="${CMAKE_SOURCE_DIR}/birdview/calibration/tests/fixtures")
endif()

add_test(NAME fuzz_car_models_run
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_car_model_fuzz.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/fuzz_car_models 10)
set_tests_properties(fuzz_car_models_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)

headunit_test(output_buffer_test
  ${renderer_test_dir}/output_buffer_test.cpp
  LIBS renderer_test_support birdview_frame_source
  LABELS sanitize)
target_compile_definitions(output_buffer_test PRIVATE BIRDVIEW_DEMO_DIR="${CMAKE_CURRENT_SOURCE_DIR}/demo")

headunit_test(adas_overlay_test
  ${renderer_test_dir}/adas_overlay_test.cpp
  LIBS libVelko360_31
  LABELS sanitize)

headunit_test(adas_script_test
  ${renderer_test_dir}/adas_script_test.cpp
  LIBS renderer_test_support
  LABELS sanitize)
target_compile_definitions(adas_script_test PRIVATE
  CALIBRATION_FIXTURES="${CMAKE_SOURCE_DIR}/birdview/calibration/tests/fixtures")

headunit_bench(output_copy_bench
  ${renderer_test_dir}/output_copy_bench.cpp
  LIBS libVelko360_31 platform_renderegl birdview_frame_source)
if(TARGET output_copy_bench)
  target_compile_definitions(output_copy_bench PRIVATE BIRDVIEW_DEMO_DIR="${CMAKE_CURRENT_SOURCE_DIR}/demo")
endif()

# The scripts' texture, effect, text and ground-history modules on llvmpipe.
headunit_test(renderer_script_work_test
  ${renderer_test_dir}/texture_work_test.cpp
  ${renderer_test_dir}/effect_work_test.cpp
  ${renderer_test_dir}/text_work_test.cpp
  ${renderer_test_dir}/ground_history_test.cpp
  LIBS renderer_test_support
  LABELS sanitize)

headunit_bench(car_model_bench
  ${renderer_test_dir}/car_model_bench.cpp
  ${renderer_test_dir}/car_model_writer.cpp
  LIBS renderer_test_support)
