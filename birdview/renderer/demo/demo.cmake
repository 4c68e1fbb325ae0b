# The demo's renderer step (scripts/demo): one frame of a scene script,
# headless, written as a PNG.
add_executable(birdview_render_demo ${CMAKE_CURRENT_LIST_DIR}/render_demo.cpp)
target_include_directories(birdview_render_demo PRIVATE ${FREEIMAGE_INCLUDE_DIR})
target_link_libraries(birdview_render_demo PRIVATE libVelko360_31 platform_renderegl ${FREEIMAGE_LIBRARY})

# Synthetic cameras for the module's demo, tests and benchmark.
add_library(birdview_frame_source STATIC ${CMAKE_CURRENT_LIST_DIR}/FrameSource.cpp)
target_include_directories(birdview_frame_source PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(birdview_frame_source PUBLIC platform_gui)

# The demo scene's drawing functions (camera pictures, frame capture).
add_library(birdview_camera_panels STATIC ${CMAKE_CURRENT_LIST_DIR}/CameraPanels.cpp)
target_include_directories(birdview_camera_panels PUBLIC ${CMAKE_CURRENT_LIST_DIR} PRIVATE ${FREEIMAGE_INCLUDE_DIR})
target_link_libraries(birdview_camera_panels PUBLIC libVelko360_31 PRIVATE ${FREEIMAGE_LIBRARY})

# The demo's module step: four synthetic cameras, a few seconds, PNG frames.
add_executable(birdview_module_demo ${CMAKE_CURRENT_LIST_DIR}/module_demo.cpp)
target_link_libraries(birdview_module_demo PRIVATE birdview_camera_panels birdview_frame_source)

# The demo's surround step: the calibration step's car through the mesh
# module, a top view and a corrected camera as PNG.
add_executable(birdview_surround_demo ${CMAKE_CURRENT_LIST_DIR}/surround_demo.cpp)
target_include_directories(birdview_surround_demo PRIVATE ${FREEIMAGE_INCLUDE_DIR})
target_link_libraries(birdview_surround_demo PRIVATE birdview_camera_panels platform_renderegl ${FREEIMAGE_LIBRARY})

# The demo's car step: the fixture car's files and its top view as PNG.
add_executable(birdview_car_demo ${CMAKE_CURRENT_LIST_DIR}/car_demo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/car_model_writer.cpp)
target_include_directories(birdview_car_demo PRIVATE ${FREEIMAGE_INCLUDE_DIR} ${CMAKE_CURRENT_LIST_DIR}/../tests)
target_link_libraries(birdview_car_demo PRIVATE libVelko360_31 platform_renderegl ${FREEIMAGE_LIBRARY})
