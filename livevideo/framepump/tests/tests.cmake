# The pump on a stand-in output table that the test program exports, the
# IPC client against the box simulator on the link's fixed ports.
headunit_test(frame_pump_test ${CMAKE_CURRENT_LIST_DIR}/frame_pump_test.cpp
  LIBS TuviloLive_jni box_sim LABELS sanitize tsan RESOURCE_LOCK livevideo_ports)
set_target_properties(frame_pump_test PROPERTIES ENABLE_EXPORTS ON)
target_include_directories(frame_pump_test PRIVATE
  $<TARGET_PROPERTY:libVelko360_31,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:platform_gui,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:platform_utils,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:platform_vecmath,INTERFACE_INCLUDE_DIRECTORIES>)
