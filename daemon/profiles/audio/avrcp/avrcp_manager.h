#pragma once
// The AVRCP manager task (AvrcpInit, AvrcpHandler, AvrcpDeinit in tasks.h):
// its instance, its connection records, and what its files offer each
// other. It takes the requests of avrcp_prim.h on AVRCP_QUEUE and answers
// with that header's upstream primitives; the AVCTP channel (PSM 23) goes
// through the connection manager's L2CAP.

#include <stdint.h>

#include "avrcp_prim.h"
#include "cm_prim.h"
#include "cm_sdc_rfc.h"
#include "cmn.h"
#include "save_queue.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVRCP_PSM 23u
#define AVRCP_MTU 672u
#define AVRCP_CONNECTION_LIMIT 1u
#define AVRCP_RECORD_ATTEMPTS 100u
// Posted to the manager's own queue to take up the saved messages.
#define AVRCP_WAKE_UP 0x1000u
#define AVRCP_NO_QUEUE 0xFFFFu
#define AVRCP_LABELS 16u

enum AvrcpManagerState { AVRCP_ST_IDLE = 0, AVRCP_ST_BUSY = 1, AVRCP_ST_NOT_REGISTERED = 2 };
enum AvrcpPendingAction {
    AVRCP_PENDING_NONE = 0,
    AVRCP_PENDING_CONNECT = 1,             // after the listen is cancelled
    AVRCP_PENDING_DEACTIVATE = 2,          // after the listen is cancelled
    AVRCP_PENDING_CONNECT_AFTER_ACCEPT = 3,
    AVRCP_PENDING_DEACTIVATE_AFTER_ACCEPT = 4,
};
enum AvrcpListening { AVRCP_LISTENING = 1, AVRCP_NOT_LISTENING = 2 };
enum AvrcpChannelState {
    AVRCP_CH_CONNECTED = 1,
    AVRCP_CH_CONNECTING = 2,
    AVRCP_CH_DISCONNECTING = 3,
    AVRCP_CH_CANCELLING = 4,
};
enum AvrcpSearchState { AVRCP_SEARCH_RUNNING = 1, AVRCP_SEARCH_DONE = 2, AVRCP_SEARCH_WANTED = 3 };

// AVCTP header byte: label << 4 | packet type << 2 | C/R << 1 | IPID.
enum AvctpPacketType { AVCTP_SINGLE = 0, AVCTP_START = 1, AVCTP_CONTINUE = 2, AVCTP_END = 3 };
#define AVCTP_TYPE_MASK 0x0Cu
#define AVCTP_RESPONSE_BIT 0x02u

typedef struct AvrcpTxNode {
    uint16_t length;
    uint8_t *bytes;
    struct AvrcpTxNode *next;
} AvrcpTxNode;

typedef struct AvrcpReassembly {
    uint8_t *buffer;  // null when no fragmented frame is under way
    uint16_t write_offset;
    uint16_t first_length;
    uint16_t received;
    uint16_t announced;
    uint16_t size;
    uint8_t label;
} AvrcpReassembly;

typedef struct AvrcpConnection {
    BdAddr peer;
    uint16_t cid;
    uint16_t psm;
    uint8_t index;
    uint16_t mtu;
    uint8_t channel_state;
    uint8_t search_state;
    uint8_t incoming;
    AvrcpTxNode *tx_queue;
    AvrcpReassembly rx;
    uint8_t ready;
    // Commands sent per transaction label and not yet finally answered.
    uint8_t outstanding[AVRCP_LABELS];
    struct AvrcpConnection *next;
} AvrcpConnection;

typedef struct AvrcpPendingRecord {
    uint16_t length;
    uint8_t *bytes;
    uint16_t service_class;
    uint8_t retries;
} AvrcpPendingRecord;

typedef struct AVRCP_INSTANCE_T {
    uint16_t answer_queue;
    uint8_t state;
    uint8_t pending_action;
    uint8_t listening;
    uint8_t search_running;
    SaveQueueChunk *save_queue;
    void *current;  // the message being handled; null once kept
    uint8_t restore;
    uint8_t connection_count;
    uint8_t connection_limit;
    uint8_t activation_count;
    uint16_t observer;
    uint32_t controller_handle;
    uint32_t target_handle;
    uint16_t removing_class;  // the class whose record is being removed
    AvrcpPendingRecord pending;
    CmnSdcRfcInstance *search;
    AvrcpConnection *connections;
    uint16_t security_in;
    uint16_t security_out;
} AVRCP_INSTANCE_T;

// ---- avrcp_manager.cpp ----
void avrcpPostCm(void *request);
// To the given queue; dropped (buffers freed) when there is none.
void avrcpPostTo(uint16_t queue, void *primitive);
// A confirm of that type carrying only a result.
void avrcpSendResult(uint16_t queue, uint16_t type, uint8_t result);
// Frame indications go to the observer when there is one.
void avrcpPostFrameInd(AVRCP_INSTANCE_T *avrcp, void *primitive);
// Back to idle; saved messages are then taken up first.
void avrcpGoIdle(AVRCP_INSTANCE_T *avrcp);
void avrcpSave(AVRCP_INSTANCE_T *avrcp, uint16_t event_class, void *message);

// ---- avrcp_manager_records.cpp ----
void avrcpRegisterRecord(AVRCP_INSTANCE_T *avrcp, AVRCP_REGISTER_SDP_RECORD_REQ_T *req);
void avrcpRecordRegistered(AVRCP_INSTANCE_T *avrcp, CM_SDS_REGISTER_CFM_T *cfm);
void avrcpRecordRemoved(AVRCP_INSTANCE_T *avrcp, CM_SDS_REGISTER_CFM_T *cfm);
void avrcpActivate(AVRCP_INSTANCE_T *avrcp, AVRCP_ACTIVATE_REQ_T *req);
void avrcpDeactivate(AVRCP_INSTANCE_T *avrcp);
void avrcpListen(AVRCP_INSTANCE_T *avrcp);
void avrcpSendDeactivateCfm(AVRCP_INSTANCE_T *avrcp, uint8_t result);
void avrcpFreePendingRecord(AVRCP_INSTANCE_T *avrcp);

// ---- avrcp_manager_links.cpp ----
void avrcpConnect(AVRCP_INSTANCE_T *avrcp, AVRCP_CONNECT_REQ_T *req);
void avrcpCancelConnect(AVRCP_INSTANCE_T *avrcp, AVRCP_CANCEL_CONNECT_REQ_T *req);
void avrcpDisconnect(AVRCP_INSTANCE_T *avrcp, AVRCP_DISCONNECT_REQ_T *req);
void avrcpChannelAccepted(AVRCP_INSTANCE_T *avrcp, CM_L2CA_CONNECT_CFM_T *cfm);
void avrcpAcceptCancelled(AVRCP_INSTANCE_T *avrcp, CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *cfm);
void avrcpChannelOpened(AVRCP_INSTANCE_T *avrcp, CM_L2CA_CONNECT_CFM_T *cfm);
void avrcpChannelClosed(AVRCP_INSTANCE_T *avrcp, CM_L2CA_CID_RESULT_T *ind);
void avrcpModeChanged(AVRCP_INSTANCE_T *avrcp, CM_L2CA_MODE_CHANGE_IND_T *ind);
void avrcpSendConnectCfm(AVRCP_INSTANCE_T *avrcp, uint16_t queue, uint8_t result, const BdAddr *peer,
                         uint16_t mtu, uint8_t index);
AvrcpConnection *avrcpConnectionOfCid(AVRCP_INSTANCE_T *avrcp, uint16_t cid);
AvrcpConnection *avrcpConnectionOfIndex(AVRCP_INSTANCE_T *avrcp, uint8_t index);
void avrcpFreeConnection(AVRCP_INSTANCE_T *avrcp, AvrcpConnection *connection);
// The peer search of the first connection that wants one.
void avrcpStartWantedSearch(AVRCP_INSTANCE_T *avrcp);
void avrcpSearchResult(void *context, CmnListNode *results, const BdAddr *addr, uint16_t result,
                       uint16_t supplier, uint16_t detail);

// ---- avrcp_avctp.cpp: frames on the channel ----
// Requests 6 to 9: the frame moves into the channel's packets.
void avrcpSendFrame(AVRCP_INSTANCE_T *avrcp, AVRCP_FRAME_REQ_T *req);
void avrcpDataSent(AVRCP_INSTANCE_T *avrcp, CM_L2CA_CID_RESULT_T *cfm);
void avrcpDataReceived(AVRCP_INSTANCE_T *avrcp, CM_L2CA_DATA_IND_T *ind);
void avrcpTxQueueFree(AvrcpConnection *connection);
void avrcpReassemblyDrop(AvrcpReassembly *rx);

// Splitting, pure: the packets one frame becomes on a channel of that MTU
// (each pfree'd by the caller); 0 when the frame cannot be carried.
uint32_t avrcpAvctpFragment(const uint8_t *frame, uint32_t length, uint16_t mtu, uint8_t **packets,
                            uint16_t *lengths, uint32_t capacity);
// One received packet into the reassembly: the complete frame (owned by
// the caller when *owned) or null while incomplete or after a drop.
const uint8_t *avrcpAvctpReassemble(AvrcpReassembly *rx, const uint8_t *packet, uint16_t length,
                                    uint16_t *frame_length, uint8_t *owned);
// The upstream type of a complete frame; 0 when it is dropped.
uint16_t avrcpClassify(const uint8_t *frame, uint32_t length);

#ifdef __cplusplus
}
#endif
