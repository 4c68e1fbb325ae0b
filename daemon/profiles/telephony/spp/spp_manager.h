#pragma once
// Serial-port manager: one task run as four instances, each with one RFCOMM
// server channel, at most one service record and at most one connection.
// The instance record and what the manager's files share.

#include <stdint.h>

#include "cm_prim.h"
#include "save_queue.h"
#include "spp_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPP_INSTANCE_COUNT 4u
#define SPP_NO_LINK 0xFFu
#define SPP_MAX_FRAME_SIZE 1012u
#define SPP_SERIAL_PORT_UUID 0x1101u
#define SPP_REGISTRY_CHUNK 10u
#define SPP_RECORD_RETRIES 10u

enum SppState {
    SPP_STATE_ACTIVATING = 0,  // also the start-up state before the channel is reserved
    SPP_STATE_IDLE = 1,
    SPP_STATE_ACTIVATED = 2,  // listening
    SPP_STATE_CONNECTED = 3,
    SPP_STATE_DEACTIVATING = 4,
    SPP_STATE_COUNT = 5,
};

enum SppAudioState {
    SPP_AUDIO_NONE = 0,
    SPP_AUDIO_CONNECTING = 1,
    SPP_AUDIO_ACCEPT_ARMED = 2,
    SPP_AUDIO_PEER_ASKED = 3,
    SPP_AUDIO_UP = 4,
    SPP_AUDIO_RELEASING = 5,
};

enum SppConnectPhase {
    SPP_PHASE_NONE = 0,
    SPP_PHASE_REFUSING = 1,  // an incoming link refused for a waiting outgoing connect
    SPP_PHASE_SEARCH16 = 2,  // by 16-bit UUID or the Serial Port UUID
    SPP_PHASE_SEARCH128 = 3,
    SPP_PHASE_CONNECTING = 4,
};

typedef struct SppRegistryChunk {
    uint8_t count;
    uint16_t queues[SPP_REGISTRY_CHUNK];
    struct SppRegistryChunk *next;
} SppRegistryChunk;

typedef struct SppManagerInstance {
    uint16_t app_queue;   // SPP_NO_QUEUE until an activation or connect names one
    uint16_t data_queue;  // SPP_NO_QUEUE: none
    uint16_t own_queue;
    uint8_t state;
    uint8_t audio_state;
    uint8_t connect_phase;
    BdAddr bd_addr;
    BdAddr refused_addr;
    uint8_t modem_status_role;
    uint8_t connection_count;
    uint32_t record_handle;
    uint8_t link_id;
    uint8_t retry;
    uint8_t server_channel;
    uint16_t accept_timeout;
    char *service_name;
    uint8_t withdrawal_pending;
    uint8_t record_registered;
    // the connect request's copy
    uint8_t request_portneg;
    uint8_t port_params_valid;
    RfcPortParams port_params;
    uint16_t connect_security;
    uint8_t search_by_uuid;
    uint16_t uuid16;
    uint8_t uuid128[SPP_UUID128_BYTES];
    uint16_t connect_type;  // 0, 14 or 15
    // save and restore
    uint16_t restore_left;  // saved messages still to be taken before the task queue
    uint16_t saved_count;
    SaveQueueChunk *save_queue;
    void *current;
    uint16_t current_class;
    // search results
    uint16_t record_index;
    uint16_t record_count;
    uint32_t *handles;
    SppServiceNameEntry *entries;
    uint8_t link_mode;
    // caller-supplied record
    uint8_t *caller_record;
    uint16_t caller_record_length;
    uint16_t caller_channel_offset;
    uint8_t caller_record_in_use;
    uint32_t caller_cod;
    // registry of every instance's queue (first instance only)
    uint16_t registered_count;
    SppRegistryChunk *registry;
    CmScoParamEntry sco_accept;
    uint8_t connect_while_listening;
    uint8_t cancel_requested;
    uint16_t security_in;
    uint16_t security_out;
    uint16_t sco_handle;
} SppManagerInstance;

// The instance of a manager queue; null before its init ran (tests).
SppManagerInstance *spp_instance_of(uint16_t queue);

// ---- shared by the manager's files ----

typedef void (*SppHandlerFn)(SppManagerInstance *inst);

// Posts an upstream record to the application queue, or to the data path
// when one is registered (data_path 1), or only to the data path (2).
// Without a receiver the record is freed.
void spp_send_app(SppManagerInstance *inst, void *prim);
void spp_send_data_path(SppManagerInstance *inst, void *prim);
void spp_send_data_path_only(SppManagerInstance *inst, void *prim);
void spp_post_cm(void *request);
void *spp_up_alloc(uint16_t type, uint32_t size);

// Keeps the message being handled for later; the restore takes it again.
void spp_save_current(SppManagerInstance *inst);
// Takes the saved messages up again, oldest first, before the task queue.
void spp_restore(SppManagerInstance *inst);

void spp_send_connect_ind(SppManagerInstance *inst, uint16_t queue, uint8_t result, const BdAddr *addr,
                          uint16_t max_frame_size);
void spp_send_status_ind(SppManagerInstance *inst, uint8_t connected, const BdAddr *addr, uint16_t max_frame_size);

// Records (spp_manager_records.cpp).
void spp_activate_req(SppManagerInstance *inst);
void spp_activate_record_req(SppManagerInstance *inst);
void spp_register_cfm(SppManagerInstance *inst);
void spp_sds_register_cfm(SppManagerInstance *inst);
void spp_sds_unregister_cfm(SppManagerInstance *inst);
void spp_withdraw_record(SppManagerInstance *inst);
void spp_deactivate_idle(SppManagerInstance *inst);
void spp_deactivate_listening(SppManagerInstance *inst);
void spp_deactivate_connected(SppManagerInstance *inst);
void spp_offer_channel(SppManagerInstance *inst);
// The record bytes for the instance's service name, the channel written in;
// null for an unknown name.
uint8_t *spp_build_record(const char *name, uint8_t channel, uint16_t *length);

// Connections (spp_manager_links.cpp).
void spp_connect_idle(SppManagerInstance *inst);
void spp_connect_listening(SppManagerInstance *inst);
void spp_connect_busy(SppManagerInstance *inst);
void spp_cancel_accept_cfm(SppManagerInstance *inst);
void spp_connect_accept_cfm(SppManagerInstance *inst);
void spp_connect_cfm(SppManagerInstance *inst);
void spp_disconnect_req(SppManagerInstance *inst);
void spp_disconnect_ind(SppManagerInstance *inst);
void spp_search_ind(SppManagerInstance *inst);
void spp_search_cfm(SppManagerInstance *inst);
void spp_attribute_cfm(SppManagerInstance *inst);
void spp_close_ind(SppManagerInstance *inst);
void spp_service_name_res(SppManagerInstance *inst);
void spp_cancel_connect(SppManagerInstance *inst);
void spp_cancel_saved_connect(SppManagerInstance *inst);

// Data, modem status, port negotiation, link mode and audio (spp_manager_data.cpp).
void spp_data_req(SppManagerInstance *inst);
void spp_data_res(SppManagerInstance *inst);
void spp_data_ind(SppManagerInstance *inst);
void spp_data_ind_unconnected(SppManagerInstance *inst);
void spp_data_cfm(SppManagerInstance *inst);
void spp_control_req(SppManagerInstance *inst);
void spp_control_ind(SppManagerInstance *inst);
void spp_portneg_res(SppManagerInstance *inst);
void spp_portneg_ind(SppManagerInstance *inst);
void spp_mode_req(SppManagerInstance *inst);
void spp_mode_ind(SppManagerInstance *inst);
void spp_audio_req(SppManagerInstance *inst);
void spp_audio_sco_connect_ind(SppManagerInstance *inst);
void spp_audio_cm_up(SppManagerInstance *inst);
void spp_audio_renegotiate_cfm(SppManagerInstance *inst);
void spp_audio_params_ind(SppManagerInstance *inst);

#ifdef __cplusplus
}
#endif
