# Controller bring-up with the patch images made at build time: filler, or
# the vendor's two image files from TRELK_PATCH_IMAGE_DIR, checked against
# the image layout before they are compiled in.
set(TRELK_PATCH_IMAGE_DIR "" CACHE PATH
  "Folder with the controller vendor's patch_8761a.bin and patch_8761b.bin (empty: filler images)")
set(BRINGUP_PATCH_DIR ${CMAKE_CURRENT_BINARY_DIR}/patches)
set(bringup_image_inputs)
if(TRELK_PATCH_IMAGE_DIR)
  foreach(name 8761a 8761b)
    if(NOT EXISTS ${TRELK_PATCH_IMAGE_DIR}/patch_${name}.bin)
      message(FATAL_ERROR "TRELK_PATCH_IMAGE_DIR has no patch_${name}.bin")
    endif()
    list(APPEND bringup_image_inputs ${TRELK_PATCH_IMAGE_DIR}/patch_${name}.bin)
  endforeach()
endif()
add_custom_command(
  OUTPUT ${BRINGUP_PATCH_DIR}/patch_images.cpp ${BRINGUP_PATCH_DIR}/patch_8761a.bin
         ${BRINGUP_PATCH_DIR}/patch_8761b.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRINGUP_PATCH_DIR}
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/patches/make_patch_images.py ${BRINGUP_PATCH_DIR}
          "${TRELK_PATCH_IMAGE_DIR}"
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/patches/make_patch_images.py ${bringup_image_inputs}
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
