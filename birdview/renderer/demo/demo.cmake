# The demo's renderer step (scripts/demo): one frame of a scene script,
# headless, written as a PNG.
add_executable(birdview_render_demo ${CMAKE_CURRENT_LIST_DIR}/render_demo.cpp)
target_include_directories(birdview_render_demo PRIVATE ${FREEIMAGE_INCLUDE_DIR})
target_link_libraries(birdview_render_demo PRIVATE libVelko360_31 platform_renderegl ${FREEIMAGE_LIBRARY})
