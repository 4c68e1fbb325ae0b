#pragma once
// State of the hands-free manager task: the manager instance, its
// hands-free (HF) and headset (HS) connections and the AT data path each
// connection owns. Everything runs on the scheduler thread.

#include <stdint.h>

#include "cmn.h"
#include "save_queue.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// One connection's AT text path over its RFCOMM link.
typedef struct AtLink {
    uint8_t ready;             // 1: no CM_DATA_REQ of this link outstanding
    uint8_t expected_ok;       // OKs answering the manager's own commands
    uint8_t activity;          // set by received data and AT requests
    SaveQueueChunk *queue;     // CM_DATA_REQ records waiting for the link
    uint16_t rx_length;
    uint8_t *rx_buffer;        // bytes not yet handled, no terminator
    uint16_t max_frame_size;
} AtLink;

// Service-level set-up steps of the HF connection.
enum HfSlcStep {
    HF_SLC_BRSF = 0,
    HF_SLC_CIND_TEST = 1,
    HF_SLC_CIND_READ = 2,
    HF_SLC_CMER = 3,
    HF_SLC_CHLD = 4,
    HF_SLC_FINISHING = 5,
    HF_SLC_COPS_SET = 6,
    HF_SLC_ESTABLISHED = 7,
};

enum HfConnectionState {
    HF_CONN_IDLE = 0,
    HF_CONN_SERVICE_SEARCH = 1,
    HF_CONN_CONNECT = 2,
    HF_CONN_CONNECTED = 3,
    HF_CONN_LOW_POWER = 4,
};

// Report steps of the HF connection.
enum HfReportStep {
    HF_REPORT_RECORD = 0,     // incoming link, record being read
    HF_REPORT_STARTED = 1,    // set-up started
    HF_REPORT_CONNECTED = 2,  // HF_SERVICE_CONNECT_IND sent
};

#define HF_ORIGIN_INCOMING 0u
#define HF_ORIGIN_OUTGOING 2u
#define HF_LINK_NONE 0xFFu
// CM_DISCONNECT_IND result: the release was refused, the link stays up and
// its release is asked for again.
#define HF_CM_RELEASE_REFUSED 21u
#define HF_GATEWAY_FEATURES_DEFAULT 9u

typedef struct HfConnection {
    uint8_t state;
    uint8_t link_id;         // HF_LINK_NONE until connected
    uint8_t server_channel;  // local server channel
    uint8_t status;          // 0 active, 1 hold, 2 sniff, 3 park, 171 disconnected
    uint16_t sco_handle;     // 0xFFFF: no audio link
    uint32_t record_handle;
    uint8_t record_registered;
    uint8_t record_released;
    uint8_t codec;
    uint8_t local_disconnect;
    uint8_t link_lost;       // during the search
    BdAddr bd_addr;
    uint8_t slc_step;        // HfSlcStep
    uint8_t report_step;     // HfReportStep
    char *cind_description;  // NUL-terminated, freed at reset
    char service_name[41];
    uint32_t ag_features;
    uint8_t network;
    uint16_t attribute;      // being read
    uint8_t origin;
    uint32_t hf_features;    // local, from the activation request
    uint16_t record_count;
    uint32_t first_record;   // also the remote service handle of the connect request
    AtLink *at;
    uint8_t audio_pending;
    uint8_t audio_on;        // last audio request
    uint16_t packet_types;   // of the last audio request
    uint8_t loss_reason;     // reported with the next record registration
    uint16_t ag_version;     // 0 when unknown
    uint8_t answer1;
    uint8_t answer2;
    uint8_t answer_valid;
    TimerId slc_timer;
    uint8_t accept_pending;  // an (e)SCO accept is armed
} HfConnection;

typedef struct HsConnection {
    uint8_t state;  // 0 idle, 1 audio, 2 connecting, 3 connected, 4 park
    uint8_t link_id;
    uint8_t server_channel;
    uint8_t status;
    uint32_t record_handle;
    uint8_t record_registered;
    uint8_t record_released;
    uint16_t sco_handle;
    uint8_t connect_kind;  // 0 incoming, 2 outgoing
    uint8_t loss_reason;
    uint8_t local_disconnect;
    BdAddr bd_addr;
    uint32_t record_count;
    uint32_t first_record;
    uint8_t volume_control;
    AtLink *at;
    uint8_t press_pending;
    uint8_t audio_on;  // last audio request
    uint8_t answer1;
    uint8_t answer2;
    uint8_t answer_valid;
    uint8_t accept_pending;
} HsConnection;

enum HfManagerState {
    HF_MGR_INIT = 0,
    HF_MGR_IDLE = 1,
    HF_MGR_ACTIVATED = 2,
    HF_MGR_DEACTIVATING = 3,
};

#define HF_REG_HF_PENDING 0u
#define HF_REG_HS_PENDING 1u
#define HF_REG_NONE 2u

typedef struct HfManagerInstance {
    uint16_t app_queue;
    uint8_t state;
    void *message;
    uint16_t message_class;
    uint8_t restoring;
    SaveQueueChunk *saved;
    uint8_t unregister_retries;
    HfConnection *hf;
    HsConnection *hs;
    BdAddr search_addr;
    uint8_t search_in_progress;
    uint8_t reg_step;            // HF_REG_*
    uint8_t hs_record_pending;
    uint8_t deactivate_after_search;
    uint8_t deinit_requested;
    uint8_t extended;            // 1 after HF_ACTIVATE_EXT_REQ
    uint16_t security_in;
    uint16_t security_out;
    uint16_t passthrough_seq;
    uint8_t adpcm_supported;
} HfManagerInstance;

// The manager's instance while its task lives.
extern HfManagerInstance *g_hfManager;

// What the connections ask of their manager: build the hands-free
// (HF_REG_HF_PENDING) or headset (HF_REG_HS_PENDING) record and register
// it, entering that registration step; take the saved messages up again
// (the restoring flag and an HF_RESTORE_REQ to the manager's own queue).
void HfManagerRegisterRecord(HfManagerInstance *mgr, uint8_t step);
void HfManagerRestore(HfManagerInstance *mgr);

#ifdef __cplusplus
}
#endif
