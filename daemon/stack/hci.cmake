# HCI layer with its packer and unpacker, the device manager core with its
# ACL, security and synchronous-link managers; their tests, fuzz targets
# and benchmark.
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
  ${CMAKE_CURRENT_LIST_DIR}/dm_core_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dm_acl_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dm_acl_power.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dm_acl_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dm_acl_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dm_sm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dm_sync.cpp)
target_include_directories(trelk_dm_core PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${HCI_NEIGHBOUR_INCLUDES})
target_link_libraries(trelk_dm_core PUBLIC trelk_hci trelk_dm_lib trelk_sc_db trelk_sched platform_log platform_sys)
trelk_daemon_library(trelk_dm_core)
# HCI sends its own disconnects through the device manager's credits.
target_link_libraries(trelk_hci PUBLIC trelk_dm_core)


# Unit tests over a recording link and the real scheduler on a driven clock.
add_library(hci_test_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/hci_fakes.cpp)
target_include_directories(hci_test_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests ${HCI_NEIGHBOUR_INCLUDES})
target_link_libraries(hci_test_fakes PUBLIC trelk_dm_core trelk_hci trelk_dm_lib trelk_sched platform_sys)

headunit_test(hci_unit_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/hci_codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/hci_layer_test.cpp
  LIBS hci_test_fakes trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib
       trelk_mblk trelk_config trelk_cmn platform_sys platform_log
  LABELS sanitize)
headunit_test(dm_core_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/dm_core_test.cpp
  LIBS hci_test_fakes trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib
       trelk_mblk trelk_config trelk_cmn platform_sys platform_log
  LABELS sanitize)
headunit_test(dm_acl_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/dm_acl_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/dm_sm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/dm_sync_test.cpp
  LIBS hci_test_fakes trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib
       trelk_mblk trelk_config trelk_cmn platform_sys platform_log
  LABELS sanitize)
# The ACL manager against the simulator's controller and scripted phone.
# The simulator's controller and scripted phone wired to the harness.
add_library(sim_phone_wire STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/sim_phone_wire.cpp)
target_link_libraries(sim_phone_wire PUBLIC hci_test_fakes controller_sim_hci_core)
headunit_test(acl_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/acl_phone_test.cpp
  LIBS sim_phone_wire hci_test_fakes trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib
       trelk_mblk trelk_config trelk_cmn controller_sim_hci_core platform_sys platform_log
  LABELS sanitize)
# The hands-free application's stand-in: its queue and SCO receiver record.
add_library(hf_audio_standin STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/hf_audio_standin.cpp)
target_include_directories(hf_audio_standin PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests ${HCI_NEIGHBOUR_INCLUDES})
target_link_libraries(hf_audio_standin PUBLIC trelk_hci trelk_mblk trelk_sched)
# Synchronous links against the simulator's controller and scripted phone.
headunit_test(sco_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/sco_phone_test.cpp
  LIBS hf_audio_standin sim_phone_wire hci_test_fakes trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib
       trelk_mblk trelk_config trelk_cmn controller_sim_hci_core platform_sys platform_log
  LABELS sanitize)
headunit_test(bringup_test
  ${PROJECT_SOURCE_DIR}/daemon/transport/tests/bringup_test.cpp
  LIBS hci_test_fakes trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib
       trelk_mblk trelk_config trelk_cmn platform_sys platform_root platform_log
  LABELS sanitize)

# The stack's start against the controller simulator on a real pty.
if(TARGET trelk_transport)
  headunit_test(bringup_sim_test
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/bringup_sim_test.cpp
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/bringup_sim_neighbours.cpp
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp
    LIBS trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib trelk_mblk
         trelk_transport trelk_h5 trelk_config trelk_cmn controller_sim_hci_core
         platform_sys platform_root platform_log)
  target_include_directories(bringup_sim_test PRIVATE ${HCI_NEIGHBOUR_INCLUDES})
  target_compile_definitions(bringup_sim_test PRIVATE TRELK_PATCH_DIR="${TRELK_PATCH_DIR}")
  add_dependencies(bringup_sim_test trelk_patch_images)
endif()

# libFuzzer targets for event unpacking, ACL reassembly and the device
# manager behind the receive dispatch, compiled by the
# ctest script itself with clang (skipped without it).
foreach(target fuzz_hci_event_unpack fuzz_hci_acl fuzz_hci_dm)
  add_test(NAME ${target}_run
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_hci_fuzz.sh ${PROJECT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/fuzz ${target} 20)
  set_tests_properties(${target}_run PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()

if(TARGET trelk_transport)
  headunit_bench(bringup_bench
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/bringup_bench.cpp
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/bringup_sim_neighbours.cpp
    ${PROJECT_SOURCE_DIR}/daemon/transport/tests/sim_run_command.cpp
    LIBS trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib trelk_mblk
         trelk_transport trelk_h5 trelk_config trelk_cmn controller_sim_hci_core
         platform_sys platform_root platform_log)
  if(TARGET bringup_bench)
    target_include_directories(bringup_bench PRIVATE ${HCI_NEIGHBOUR_INCLUDES})
    target_compile_definitions(bringup_bench PRIVATE TRELK_PATCH_DIR="${TRELK_PATCH_DIR}")
    add_dependencies(bringup_bench trelk_patch_images)
  endif()
endif()

# Pairing end to end against the simulator's phone, with a stand-in for the
# security controller that keeps keys in the key database.
add_library(sc_stand_in STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/sc_stand_in.cpp)
target_include_directories(sc_stand_in PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_link_libraries(sc_stand_in PUBLIC trelk_dm_lib trelk_sc_db trelk_sched controller_sim_hci_core)
headunit_test(pairing_phone_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/pairing_phone_test.cpp
  LIBS sc_stand_in sim_phone_wire hci_test_fakes trelk_dm_core trelk_hci trelk_bringup trelk_dm_lib
       trelk_mblk trelk_config trelk_cmn controller_sim_hci_core platform_sys platform_root platform_log
  LABELS sanitize)
