#pragma once
// The connection manager's one instance record, its state enumerations, the
// state setter and the gate and dispatch services every handler family
// uses. All of it runs on the scheduler thread.

#include <stdint.h>

#include "cm_prim.h"
#include "cmn.h"
#include "rfcomm_prim.h"
#include "save_queue.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// One enumeration for every logical-link record and the CM-level states.
enum CmLinkState {
    idle_s = 0,
    connectInit_s = 1,
    connect_s = 2,
    connectAble_s = 3,
    connectAccept_s = 4,
    connectAcceptFinal_s = 5,
    cancelConnectAble_s = 6,
    releaseInit_s = 7,
    release_s = 8,
    timeOut = 9,
    connected_s = 10,
    cancelTimer_s = 11,
    CM_GLOBAL_STARTUP_S = 12,  // globalState until the stack is ready
    l2capConnect_s = 13,
    l2capConnectInit_s = 14,
    l2capConnectAccept_s = 15,
    l2capConnectAcceptFinal_s = 16,
    l2capSaveDisconnect_s = 17,
    l2capReleaseInit_s = 18,
    l2capReleaseInitXover_s = 19,
    l2capRelease_s = 20,
    l2capReleaseFinal_s = 21,
    l2capConnectAble_s = 22,
    l2capConnected_s = 23,
    l2capCancelConnectAble_s = 24,
    bnepConnect_s = 25,
    bnepConnectInit_s = 26,
    bnepConnectCfm_s = 27,
    bnepConnectAccept_s = 28,
    bnepConnectAcceptFinal_s = 29,
    bnepCancelConnectAccept_s = 30,
    bnepDisconnectInit_s = 31,
    bnepDisconnectReq_s = 32,
    bnepDisconnectInd_s = 33,
    bnepConnected_s = 34,
    sdcSearchInit_s = 37,
    sdcSearch_s = 38,
    sdcAttr_s = 39,
    sdcClose_s = 40,
    scNull_s = 41,
    scConnect_s = 42,
    scConnectInit_s = 43,
};

enum CmRfcConnectState {
    CM_RFC_IDLE = 0,
    CM_RFC_START = 1,
    CM_RFC_START_PENDING = 2,
    CM_RFC_PARNEG = 3,
    CM_RFC_ESTABLISH = 4,
    CM_RFC_CONNECTED = 5,
    CM_RFC_RELEASING = 6,
    CM_RFC_CLOSING = 7,
    CM_RFC_CLOSE_PENDING = 8,
    CM_RFC_SSP_REPAIR_START = 9,
    CM_RFC_SSP_REPAIR_ESTABLISH = 10,
};

enum CmL2caConnectState {
    CM_L2CA_IDLE = 0,
    CM_L2CA_CONNECT = 1,
    CM_L2CA_CONNECT_PENDING = 2,
    CM_L2CA_SSP_REPAIR = 3,
};

enum CmBnepConnectState {
    CM_BNEP_IDLE = 0,
    CM_BNEP_CONNECT = 1,
    CM_BNEP_SSP_REPAIR = 2,
};

enum CmInquiryAppState {
    CM_INQUIRY_APP_STATE_IDLE = 0,
    CM_INQUIRY_APP_STATE_INQUIRING = 1,
    CM_INQUIRY_APP_STATE_RESTARTING = 2,
};

enum CmInquiryDmState {
    CM_INQUIRY_DM_STATE_IDLE = 0,
    CM_INQUIRY_DM_STATE_INQUIRING = 1,
    CM_INQUIRY_DM_STATE_CANCELLING = 2,
};

enum CmLinkPolicyState {
    LINK_POLICY_IDLE_STATE = 0,
    LINK_POLICY_CONNECT_OR_DONE_STATE = 1,
    LINK_POLICY_WRITE_LINK_POLICY_STATE = 2,
    LINK_POLICY_ROLE_SWITCH_STATE = 3,
    LINK_POLICY_INIT_RFC_SCO_STATE = 4,
    LINK_POLICY_INIT_l2CA_SCO_STATE = 5,
};

#define CM_ACL_ENTRIES 8u
#define CM_RFC_RECORDS 16u
#define CM_L2CA_RECORDS 16u
#define CM_L2CA_EARLY_DATA_MAX 20u
#define CM_BNEP_RECORDS 8u
#define CM_CACHE_ENTRIES_PER_BLOCK 10u
#define CM_CACHE_MAX_BLOCKS 10u
#define CM_EVENT_FILTER_ENTRY_BYTES 16u
#define CM_NO_QUEUE 0xFFFFu

// A record's SCO handle: 0xFFFF without SCO, 0xFFFE while an incoming link
// is armed.
#define CM_SCO_NONE 0xFFFFu
#define CM_SCO_RESERVED 0xFFFEu
#define CM_ESCO_WORDS 20u

// One (e)SCO parameter set with the packet-type words to try in turn.
typedef struct EscoCandidate {
    uint16_t packet_types[CM_ESCO_WORDS];
    uint16_t count;
    uint16_t next;  // the word in use
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
} EscoCandidate;

typedef struct EscoCandidateList {
    EscoCandidate *entries;
    uint16_t count;
    uint16_t current;
} EscoCandidateList;

// What an armed accept answers an incoming (e)SCO link with.
typedef struct CmScoAcceptParams {
    uint16_t packet_types;
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
} CmScoAcceptParams;

// A connection's sniff-subrating wish.
typedef struct CmSubrateWish {
    uint8_t enabled;
    uint16_t max_latency;
    uint16_t min_remote_timeout;
    uint16_t min_local_timeout;
} CmSubrateWish;

typedef struct CmSniffSettings {
    uint16_t max_interval;
    uint16_t min_interval;
    uint16_t attempt;
    uint16_t timeout;
} CmSniffSettings;

typedef struct CmParkSettings {
    uint16_t max_beacon;
    uint16_t min_beacon;
    uint16_t reserved1;
    uint16_t reserved2;
} CmParkSettings;

typedef struct CmIntervalWindow {
    uint16_t interval;
    uint16_t window;
} CmIntervalWindow;

// One ACL link; a free entry has the all-zero address.
typedef struct CmAclEntry {
    BdAddr bd_addr;
    uint8_t role;  // 1 when the peer opened the link; 0 master, 2 unknown
    uint8_t role_switch_done;
    uint16_t allowed_modes;  // bit 2 sniff, bit 3 park
    CmSniffSettings sniff;
    CmParkSettings park;
    uint8_t cleared[10];
    uint8_t encryption_mode;
    uint16_t reserved_ffff;
    uint8_t rfc_mux;
    uint8_t rfc_closing_channel;  // 255 none
    TimerId release_timer;
    uint16_t frame_size;
    uint8_t detach_requested;
    uint8_t reserved_ff[8];
    uint16_t link_superv_timeout;  // slots
    uint16_t sniff_interval;
    uint8_t mode;  // 0 active, 2 sniff, 3 park
    uint32_t link_flags;
    uint8_t opened_by_peer;
    // kept for the role, security and SCO handlers
    uint8_t remote_features[CM_FEATURE_BYTES];
    uint8_t encrypted;
    uint8_t sniff_subrating;
    uint16_t subrate_latency_remote;
    uint16_t subrate_latency_local;
} CmAclEntry;

typedef struct CmCacheEntry {
    uint16_t sequence;
    BdAddr bd_addr;
    uint16_t clock_offset;
    uint8_t page_scan_mode;
    uint8_t page_scan_repetition_mode;
} CmCacheEntry;

typedef struct CmCacheBlock {
    uint16_t count;
    CmCacheEntry entries[CM_CACHE_ENTRIES_PER_BLOCK];
    struct CmCacheBlock *next;
} CmCacheBlock;

typedef struct CmEirState {
    char *local_name;
    uint8_t *uuid_list;  // records {u16 length, u32 handle, UUIDs as u8 length and bytes}
    uint16_t uuid_list_length;
    uint8_t extra_control;  // bits 0-1: 1 append the extra data, 2 put it first
    uint8_t extra_length;
    uint8_t *extra_data;
    uint8_t *pending_uuids;
    uint16_t pending_uuids_length;
    uint8_t uuid_list_changed;
    uint16_t uuid_list_capacity;  // grown in steps of 64
} CmEirState;

#define CM_RFC_RING_SLOTS 25u
#define CM_RFC_NO_CHANNEL 0xFFu
#define CM_RFC_NO_MUX 0xFFu
#define CM_RFC_LISTENING_MUX 0xFEu
#define CM_SCO_SLOTS 4u

// RFCOMM connection record; free while server_channel is 255. The set-up
// handlers fill it, the data and release handlers move data on it.
typedef struct CmRfcConnection {
    uint32_t state;
    BdAddr bd_addr;
    uint8_t mux;                    // 255 none, 254 listening
    uint8_t server_channel;         // local; 255 free record
    uint8_t remote_server_channel;  // 255 none yet
    uint16_t queue;
    uint16_t max_frame_size;  // maximum frame size plus one
    uint16_t frame_size;      // in use
    uint16_t security_level;
    uint16_t timeout_s;
    uint32_t class_of_device;
    uint16_t service_id;
    uint8_t accept_timer_armed;
    TimerId accept_timer;
    uint8_t current_mode;  // link mode of the ACL: 0 active, 2 sniff, 3 park
    uint8_t wanted_mode;   // spare flag
    uint8_t cancelled;
    // port negotiation
    uint8_t portneg_query;   // query byte of the port negotiation
    uint8_t portneg_wanted;  // 0: straight from the PN to the establish
    RfcPortParams port_params;
    // flow control
    uint8_t credit_flow;
    uint8_t profile_ready;  // the profile takes the next data indication
    uint8_t rx_flow_on;
    uint8_t tx_allowed;
    uint16_t send_credits;
    uint16_t credits_owed;
    CM_DATA_REQ_T *held_data_req;
    SaveQueueChunk *queued_data_reqs;  // further requests behind the held one, oldest first
    uint8_t queued_data_count;
    uint16_t ring_read;
    uint16_t ring_write;
    RFC_DATAREAD_IND_T *ring[CM_RFC_RING_SLOTS];
    RFC_SIGNAL_IND_T *held_control_ind;
    // synchronous link on this connection
    uint8_t sco_direction;  // 0 requested here, 1 accepted
    uint16_t sco_handle;    // 0xFFFF none, 0xFFFE an accept is armed
    uint32_t sco_tx_bandwidth;
    uint32_t sco_rx_bandwidth;
    uint32_t sco_max_latency;
    uint8_t sco_retx_effort;
    uint16_t sco_packet_types;  // kept with bits 10-15 set
    uint8_t sco_slot;           // 0 none
    uint8_t sync_link_type;
    uint8_t sync_tx_interval;
    uint8_t sync_wesco;
    uint16_t sync_rx_packet_length;
    uint16_t sync_tx_packet_length;
    uint8_t sync_air_mode;
    // default link settings copied at set-up
    CmSniffSettings sniff;
    CmParkSettings park;
    uint8_t link_settings_tail[2];  // 0, 255
    EscoCandidateList esco;
    CmSubrateWish subrate;
    uint8_t link_settings_flag;
} CmRfcConnection;

// L2CAP connection record; the L2CAP handlers own the detail.
struct L2capFlowSpec;
typedef struct CmL2caConnection {
    uint32_t state;
    BdAddr bd_addr;
    uint16_t cid;         // 1 free, 0 listening, else the L2CAP channel id
    uint16_t local_psm;   // 0xFFFF free
    uint16_t remote_psm;  // 0xFFFF listening or incoming
    uint16_t queue;
    uint16_t mtu;            // in use; 0 until configured
    uint16_t requested_mtu;  // ours
    uint16_t flush_timeout;  // 0xFFFF none
    uint16_t security_level;
    uint32_t class_of_device;
    uint16_t service_id;
    struct L2capFlowSpec *qos;  // the profile's, owned here; may be null
    uint8_t *config_block;      // the peer's options gathered across continuations
    uint16_t config_length;
    uint8_t config_overflow;    // the gathered options passed their bound
    uint16_t sco_handle;  // 0xFFFF none, 0xFFFE an incoming accept is armed
    uint8_t sco_slot;
    uint8_t current_mode;
    uint8_t wanted_mode;
    uint8_t cancelled;
    uint8_t close_when_connected;
    CmSniffSettings sniff;
    CmParkSettings park;
    uint8_t authorised;  // the user granted this channel (or its PSM on the device)
    EscoCandidateList esco;
    CmScoAcceptParams sco_accept;
    CmSubrateWish subrate;
    uint8_t link_settings_flag;
} CmL2caConnection;

typedef struct CmBnepConnection {
    uint32_t state;
    BdAddr bd_addr;
    uint16_t id;  // 1 free, 0 accepting, else the BNEP task's id
    uint8_t current_mode;
    uint8_t wanted_mode;
    uint8_t connected;
    uint8_t reserved;
    CmSniffSettings sniff;
    CmParkSettings park;
    uint8_t reserved2;
    uint8_t priority;  // 255
    CmSubrateWish subrate;
    uint8_t link_settings_flag;
} CmBnepConnection;

typedef struct CmEventSubscriber {
    struct CmEventSubscriber *next;
    uint16_t queue;
    uint32_t event_mask;  // 0x01 ready, 0x02 ACL, 0x04 sync, 0x08 role, 0x10 mode, 0x20 supervision
    uint32_t options;
} CmEventSubscriber;

typedef struct CmAfhNode {
    struct CmAfhNode *next;
    uint16_t queue;
    uint8_t map[CM_AFH_MAP_BYTES];
} CmAfhNode;

typedef struct CmDmVar {
    uint32_t state;  // scNull_s, scConnect_s, scConnectInit_s
    // DM gate
    uint8_t gate_busy;
    uint16_t gate_holder_type;
    uint8_t remote_name_busy;
    // inquiry
    uint32_t inquiry_iac;
    uint16_t inquiry_queue;
    uint32_t inquiryAppState;
    uint32_t inquiryDmState;
    TimerId inquiry_cache_timer;
    uint16_t requester_queue;  // DM-side answers go here
    // link-policy bookkeeping
    uint8_t lp_requested_mode;  // 0xFF at start
    uint16_t lp_reserved;       // 0xFFFF
    uint8_t lp_role_switch;
    uint8_t lp_flags;
    BdAddr lp_addr;
    SaveQueueChunk *save_queue;
    uint8_t device_under_test;
    uint8_t inquiry_scan_off;
    uint8_t page_scan_off;
    uint16_t connectable_queue;  // 0xFFFF none
    // class of device parts
    uint32_t service_class_second_user;
    uint32_t service_class;
    uint32_t major_device_class;  // 0x0400
    uint32_t minor_device_class;  // 0x20
    uint8_t cod_request;
    uint8_t hci_version;
    // default link-policy parameters
    uint16_t default_allowed_modes;  // 12
    CmSniffSettings default_sniff;
    CmParkSettings default_park;
    uint32_t linkPolicyState;
    // event filters
    uint16_t filter_request_type;
    uint8_t filter_type;
    uint8_t filter_condition_type;
    uint8_t filter_condition[12];
    uint8_t *filter_table;
    uint8_t filter_capacity;
    // inquiry access codes
    uint8_t num_supported_iac;
    uint32_t iac_written;
    TimerId iac_revert_timer;
    uint16_t iac_owner_queue;
    uint8_t iac_retries;
    uint32_t cod_service_bits;
    // parameter cache
    CmCacheBlock *cache;
    uint8_t cache_blocks;
    uint16_t cache_sequence;  // starts at 1, skips 0 on wrap
    TimerId cache_refresh_timer;
    // DM-side operation context
    uint8_t op_page_scan_repetition_mode;
    uint8_t op_page_scan_mode;
    BdAddr op_addr;
    uint8_t op_owner;
    uint8_t op_secondary;
    // class of device and scan parameters
    uint32_t cod_current;  // 0xFFFFFF
    uint32_t cod_writing;  // 0xFFFFFF
    uint8_t scan_enable;
    uint8_t scan_enable_writing;
    CmIntervalWindow pagescan_activity;
    uint8_t pagescan_type;
    CmIntervalWindow inquiryscan_activity;
    uint16_t inquiryscan_type;
    // start-up scan chain
    uint8_t inquiryscan_type_waiting;
    uint8_t inquiryscan_type_late;  // its timer fired: the answer is stale
    TimerId inquiryscan_type_timer;
    uint8_t startup_retry;
    uint8_t startup_write_retries;  // writes repeated on error
    uint8_t local_features[CM_FEATURE_BYTES];
    CmAfhNode *afh_list;
    // remote name
    uint8_t remote_name_at_dm;
    uint8_t remote_name_cancel_pending;
    BdAddr remote_name_addr;
    uint8_t scan_enable_retries;
    // SSP repair timer
    BdAddr ssp_repair_addr;
    TimerId ssp_repair_timer;
    uint32_t ssp_repair_generation;
    CmEirState *eir;
    uint16_t acl_ind_queue;        // 0xFFFF
    uint16_t detach_requester;     // 0xFFFF
    uint8_t reserved_ff[8];
    char *pending_local_name;      // kept for the EIR until the write is answered
    // answers the DM side waits for, so that stray ones are dropped
    uint8_t op_running;            // the DM-side operation context is in use
    uint8_t cod_pending;
    uint8_t scan_enable_pending;
    uint8_t scan_owner;            // owner of the scan-enable procedure
    uint8_t inquiry_cancel_retries;
    uint8_t voice_retries;
    uint8_t iac_stage;             // CmIacStage
    uint16_t iac_requester;
    uint8_t dut_stage;             // CmDutStage
    uint16_t eir_requester;        // 0xFFFF none
    uint8_t lp_target_mode;
    TimerId reconnect_timer;       // hands-free reconnection after a link timeout
    uint8_t ssp_repair_state;      // 254 none
} CmDmVar;

// The records one searched UUID found: handle, RFCOMM channel (255 none)
// and valid mark per record.
typedef struct CmSdcResultSet {
    uint32_t *handles;
    uint8_t *channels;
    uint8_t *valid;
    uint16_t count;
} CmSdcResultSet;

// One search of the cache; its lists and result sets are owned by it.
typedef struct CmSdcSearchEntry {
    uint16_t queue;
    BdAddr bd_addr;
    uint32_t *uuids32;  // one of the three lists is set
    uint8_t *uuids128;
    uint8_t *pattern;
    uint16_t pattern_length;
    CmSdcResultSet *results;  // one set per UUID, filled in search order
    uint16_t uuid_count;
    uint8_t kind;        // 0 plain search, 1 channel search (kept in the cache)
    uint8_t acl_held;    // the CM keeps the ACL link for the user
    uint8_t open_only;   // CM_SDC_OPEN_REQ
    uint8_t additional;  // channel from the additional protocol descriptor lists
    struct CmSdcSearchEntry *next;
} CmSdcSearchEntry;

#define CM_SDS_TIMERS 4u

#define CM_SDS_PENDING 8u

typedef struct CmSdcVar {
    uint32_t state;
    uint16_t queue;
    BdAddr bd_addr;    // device of the search
    uint8_t keep_acl;  // a closing search waits for the ACL it keeps
    uint8_t acl_held;
    CmSdcSearchEntry *cache;
    CmSdcSearchEntry *current;
    uint8_t uuid_index;     // counts down from the last UUID
    uint16_t result_index;  // result set being filled, counts up
    uint16_t record_index;
    uint16_t attr_phase;    // 1 class list, 4 protocol list, 13 additional lists
    uint16_t tag;           // echoed in every answer; 0xFFFF for the plain searches
    uint8_t found;
    uint8_t outstanding;  // a request to the SDP client is unanswered
    uint8_t opening;      // the open itself is unanswered
    uint8_t cancelled;
    uint16_t sds_queue;   // requester of the (un)registration being answered
    // Requesters the SDP server has not answered yet, oldest first: it
    // answers in order, and several users register at start.
    uint16_t sds_pending[CM_SDS_PENDING];
    uint8_t sds_pending_count;
    TimerId sds_timers[CM_SDS_TIMERS];  // failed (un)registrations answered late
    uint16_t sds_timer_queues[CM_SDS_TIMERS];
} CmSdcVar;

typedef struct CmAppGate {
    uint8_t busy;
    BdAddr lp_addr;
    uint8_t connect_result[4];
    SaveQueueChunk *save_queue;
    uint16_t holder_type;
    uint8_t flag;
} CmAppGate;

typedef struct CmQueueGate {  // pass-through and vendor-channel gates
    uint8_t busy;
    uint16_t requester;
    SaveQueueChunk *save_queue;
} CmQueueGate;

typedef struct CmRfcServerChannel {
    uint8_t channel;  // 255 unused pair
    uint8_t in_use;
} CmRfcServerChannel;

typedef struct CmRfcVar {
    CmRfcConnection connectionVar[CM_RFC_RECORDS];
    CmRfcConnection *current;  // record of the operation in progress
    CmRfcServerChannel *server_channels;
    uint8_t server_channel_count;
    uint16_t register_queue;  // of the last CM_REGISTER_REQ
    uint32_t connectState;
    // result of the operation in progress: code, reason (255 none), layer
    uint8_t result;
    uint8_t reason;
    uint8_t layer;
    uint8_t cancel;
    // incoming multiplexer starts
    uint8_t serving_mux;  // 255 none
    uint8_t unfinished_starts;
    uint8_t start_postponed;
    uint8_t timeout_deferred;
    BdAddr incoming_addr;
    uint16_t incoming_frame_size;
    // the last accept request, for the accept timer
    uint16_t accept_timeout_s;
    uint8_t accept_index;
} CmRfcVar;

typedef struct CmL2caVar {
    CmL2caConnection connectVar[CM_L2CA_RECORDS];
    CmL2caConnection *current;
    SaveQueueChunk *save_queue;  // data that came before its channel was connected
    uint8_t save_count;          // at most CM_L2CA_EARLY_DATA_MAX
    uint32_t connectState;
    uint16_t connectionless_queue;
    uint16_t register_queue;    // of the last registration
    uint8_t config_progress;    // counts to 2: ours confirmed, the peer's accepted
    uint8_t peer_config_pending;
    uint8_t cancelled;          // of the outgoing connect
    uint8_t result;             // of the operation in progress
    CmL2caConnection *lp_waiting;  // waits for its link settings to be written
} CmL2caVar;

typedef struct CmBnepVar {
    CmBnepConnection connectVar[CM_BNEP_RECORDS];
    CmBnepConnection *current;
    uint32_t service_bits;
    uint8_t operation;  // 1 connect, 2 accept or cancel-accept
    uint8_t result;
    uint16_t user_queue;
    uint32_t pending_request;
    uint8_t flags;
    uint8_t disconnect_while_initiating;
    uint8_t connect_cancelled;
    uint32_t connectState;
    uint16_t register_value;  // the 16-bit value of CM_BNEP_REGISTER_REQ
} CmBnepVar;

typedef struct CmData {
    void *currentMessage;
    uint8_t restored_message;  // currentMessage came back from a save queue
    uint32_t globalState;
    uint8_t dm_cancel_flag;
    uint8_t bonding_waits_for_dm;
    CmDmVar dmVar;
    CmSdcVar sdcVar;
    CmAppGate appGate;
    CmQueueGate passThroughGate;
    uint16_t vendor_locations[3];
    CmQueueGate vendorGate;
    CmAclEntry aclVar[CM_ACL_ENTRIES];
    uint8_t ssp_repair_pending;
    uint8_t role_switch_wanted;
    uint8_t remote_features_pending;
    uint8_t keep_master;
    uint8_t role_switch_needed;
    uint16_t accept_reserved;
    uint8_t accept_timeout;
    uint16_t accept_queue;
    // SCO slots 1-4: 0xFFFF free, 0xFFFE reserved for a set-up, else the handle
    uint16_t sco_slot_table[CM_SCO_SLOTS];
    CmRfcVar rfcVar;
    CmL2caVar l2caVar;
    CmBnepVar bnepVar;
    uint8_t bringup_probe;
    CmEventSubscriber *subscribers;
    // start-up bookkeeping: which answer start-up waits for
    uint8_t startup_phase;
    uint8_t vendor_query_repeats;
    TimerId vendor_query_timer;
    // security: the L2CAP grant waiting for its channel, the last key type given
    BdAddr l2ca_auth_addr;
    uint32_t l2ca_auth_psm;  // 0 empty
    uint8_t sm_link_key_type;
    // synchronous links
    uint8_t sco_op_index;         // connection (or ACL entry) of the set-up in progress, 255 none
    uint8_t sco_op_kind;          // CmScoOwnerKind
    uint16_t sco_closing_handle;  // own disconnection in progress, 0xFFFF none
    BdAddr sco_addr;              // device of the set-up in progress
    // role switching
    uint8_t role_switch_mode;     // link mode when the switch started
    uint8_t role_switch_requested;
    uint8_t requested_role;
    uint8_t role_definite;        // a role other than 2 was asked
    uint8_t role_policy;
    uint8_t bnep_role_waiting;    // BNEP record waiting for a role result, 255 none
} CmData;

// Start-up phases: an answer that belongs to another phase is dropped, so
// a stray or repeated answer cannot run start-up twice.
enum CmStartupPhase {
    CM_STARTUP_PROBING = 0,      // vendor probes A and B
    CM_STARTUP_REGISTERING = 1,  // dm_register sent
    CM_STARTUP_VERSION = 2,      // local version asked
    CM_STARTUP_LOCATION = 3,     // vendor location exchange
    CM_STARTUP_SCAN_CHAIN = 4,   // page timeout written; scan chain runs
    CM_STARTUP_DONE = 5,
};

// The running instance, null outside cmInit..cmDeinit.
extern CmData *cmData;

// Stores value in *state and returns it; the other arguments name the
// change for a trace.
uint32_t cmSetState(const char *source_file, int line, uint32_t *state, const char *variable_name,
                    uint32_t value, const char *value_name);
#define CM_SET_STATE(module, var, value) \
    cmSetState(module, __LINE__, &(var), "&" #var, (value), #value)

// Handler of one CM request type (or of one DM upstream type); reads
// cmData->currentMessage.
typedef void (*CmHandlerFn)(CmData *cm);
typedef struct CmHandlerRow {
    uint16_t type;
    CmHandlerFn handler;
} CmHandlerRow;
typedef struct CmHandlerRows {
    const CmHandlerRow *rows;
    uint32_t count;
} CmHandlerRows;

// Gate releases: post the two-byte release primitive to CM_QUEUE.
void cmReleaseDmGate(void);
void cmReleaseAppGate(void);
void cmReleasePassThroughGate(void);
void cmReleaseVendorGate(void);

// Posts an upstream primitive of the connection manager to queue (class
// CM_PRIM); a post to 0xFFFF frees it with its buffers.
void cmSendUp(uint16_t queue, void *primitive);
// Zeroed upstream record of size bytes with its type set.
void *cmUpAlloc(uint16_t type, uint32_t size);

// Takes the current message away from cmHandler's free (kept or forwarded).
void *cmKeepCurrentMessage(CmData *cm);

// Frees a message of any class the connection manager holds, with the
// buffers it carries.
void cmFreeMessage(uint16_t event_class, void *message);

// Posts class-4 primitive unchanged to the security controller and keeps it
// from being freed.
void cmForwardToSc(CmData *cm);

#ifdef __cplusplus
}
#endif
