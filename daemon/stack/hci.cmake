# HCI layer with its packer and unpacker, the device manager core and the
# stand-ins of its sub-managers; their tests, fuzz targets and benchmark.
set(HCI_NEIGHBOUR_INCLUDES
  ${PROJECT_SOURCE_DIR}/daemon/transport
  ${PROJECT_SOURCE_DIR}/daemon/core
  ${PROJECT_SOURCE_DIR}/daemon/profiles/telephony/include
  ${PROJECT_SOURCE_DIR}/daemon/profiles/audio/include)

add_library(trelk_hci STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hci.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hci_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hci_pack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hci_unpack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hci_relay.cpp)
target_include_directories(trelk_hci PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${HCI_NEIGHBOUR_INCLUDES})
target_link_libraries(trelk_hci PUBLIC trelk_mblk trelk_sched platform_log)
trelk_daemon_library(trelk_hci)

add_library(trelk_dm_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dm_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dm_core_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dm_core_init.cpp)
target_include_directories(trelk_dm_core PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${HCI_NEIGHBOUR_INCLUDES})
target_link_libraries(trelk_dm_core PUBLIC trelk_hci trelk_dm_lib trelk_sched platform_log platform_sys)
trelk_daemon_library(trelk_dm_core)

add_library(trelk_dm_sub_placeholder STATIC ${CMAKE_CURRENT_LIST_DIR}/dm_sub_placeholder.cpp)
target_include_directories(trelk_dm_sub_placeholder PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${HCI_NEIGHBOUR_INCLUDES})
target_link_libraries(trelk_dm_sub_placeholder PUBLIC trelk_dm_lib trelk_sched platform_log)
trelk_daemon_library(trelk_dm_sub_placeholder)
