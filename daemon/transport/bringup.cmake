# Controller bring-up with the patch images made at build time.
set(BRINGUP_PATCH_DIR ${CMAKE_CURRENT_BINARY_DIR}/patches)
add_custom_command(
  OUTPUT ${BRINGUP_PATCH_DIR}/patch_images.cpp ${BRINGUP_PATCH_DIR}/patch_8761a.bin
         ${BRINGUP_PATCH_DIR}/patch_8761b.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRINGUP_PATCH_DIR}
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/patches/make_patch_images.py ${BRINGUP_PATCH_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/patches/make_patch_images.py
  COMMENT "Patch images")
add_custom_target(trelk_patch_images DEPENDS ${BRINGUP_PATCH_DIR}/patch_images.cpp)
set(TRELK_PATCH_DIR ${BRINGUP_PATCH_DIR} CACHE INTERNAL "where the patch image files are made")

add_library(trelk_bringup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bringup.cpp
  ${BRINGUP_PATCH_DIR}/patch_images.cpp)
target_include_directories(trelk_bringup PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/daemon/stack ${PROJECT_SOURCE_DIR}/daemon/core
  ${PROJECT_SOURCE_DIR}/drivers/scheduler/linux/user/sched)
target_link_libraries(trelk_bringup PUBLIC trelk_sched platform_log)
trelk_daemon_library(trelk_bringup)
