// Link state, message acceptance and link establishment of the three-wire link.

#include "h5_link_priv.h"

#include "bringup.h"

#include <android/log.h>
#include <string.h>

#define LOG_TAG "trelk"

H5_LINK_T h5_link;
H5EventHook h5_event_hook = nullptr;

namespace {

// Indexed by the H5Event value, so the order must follow that enum; a new event needs its name at
// the matching position.
const char *const h5_event_names[] = {
    "H5_EVT_NONE", "H5_EVT_INIT_START", "H5_EVT_INIT_DONE", "H5_EVT_LE_SYNCED",
    "H5_EVT_LE_ACTIVE", "H5_EVT_LE_SYNC_LOST", "H5_EVT_RX_BAD_STATE",
    "H5_EVT_RX_FRAME_START", "H5_EVT_SLIP_ERROR", "H5_EVT_RX_CHOKE_DISCARD",
    "H5_EVT_TX_CHOKE_DISCARD", "H5_EVT_TX_WINDOW_FULL", "H5_EVT_OVERSIZE_DISCARD",
    "H5_EVT_MISSEQ_DISCARD", "H5_EVT_CHECKSUM", "H5_EVT_SHORT_PAYLOAD",
    "H5_EVT_UNKNOWN_CHANNEL", "H5_EVT_CRC_ERROR",
};

enum LeEvent { LE_SYNC_RX, LE_SYNC_RESP_RX, LE_CONFIG_RX, LE_CONFIG_RESP_RX, LE_SYNC_TIMER, LE_CONFIG_TIMER };

// Writes nothing to the wire itself: it marks a message as due and triggers the background
// interrupt. Flags are ORed in, so a response and a request can be due at the same time.
void le_send(H5_LINK_T *link, uint16_t flag)
{
    link->link_flags |= flag;
    sched_trigger_bg_int2();
}

void sync_timer_fired(uint16_t, void *pointer);
void config_timer_fired(uint16_t, void *pointer);

void arm_sync_timer(H5_LINK_T *link)
{
    link->sync_timer = sched_timer_add(H5_LE_TIMER_US, sync_timer_fired, 0, link);
}

void arm_config_timer(H5_LINK_T *link)
{
    link->config_timer = sched_timer_add(H5_LE_TIMER_US, config_timer_fired, 0, link);
}

// An id of 0 stands for no timer, so a repeated call does nothing.
void cancel_timer(TimerId *id)
{
    if (*id != 0)
        sched_timer_cancel(*id, nullptr, nullptr);
    *id = 0;
}

// Puts establishment back to its start, for h5_link_init and for a lost link. Both timers are
// cancelled first so that neither a stale config timer nor a second sync timer stays running.
void le_reset(H5_LINK_T *link)
{
    cancel_timer(&link->config_timer);
    cancel_timer(&link->sync_timer);
    // A plain assignment, so send requests and the receive sequence bits go too. It has to come
    // before le_send, whose flag it would otherwise wipe out.
    link->link_flags = H5_FLAG_CHOKE;
    arm_sync_timer(link);
    le_send(link, H5_FLAG_SEND_SYNC);
    link->le_state = H5_LE_UNINITIALISED;
}

// The controller restarts its numbering after a new SYNC, so unacknowledged
// messages move to slots 0.. and go out again from sequence 0 once active.
void tx_sequence_reset(H5_LINK_T *link)
{
    cancel_timer(&link->retransmit_timer);
    H5_SLOT_T kept[8] = {};
    // The indices run modulo 8. With rel_oldest 6 and rel_write 1, n is 3, and slots 6, 7 and 0
    // move to 0, 1 and 2. The copy through kept avoids overwriting entries not yet moved, and
    // slots past n end up empty.
    uint32_t n = (link->rel_write - link->rel_oldest) & 7u;
    for (uint32_t i = 0; i < n; i++)
        kept[i] = link->rel[(link->rel_oldest + i) & 7u];
    memcpy(link->rel, kept, sizeof(kept));
    link->rel_oldest = 0;
    link->rel_next = 0;
    link->rel_write = n;
}

void act_send_sync_resp(H5_LINK_T *link) { le_send(link, H5_FLAG_SEND_SYNC_RESP); }
void act_send_config_resp(H5_LINK_T *link) { le_send(link, H5_FLAG_SEND_CONFIG_RESP); }

// The sync timer may still be running here. When it fires in H5_LE_INITIALISED no table row
// matches, so it ends without being armed again.
void act_synced(H5_LINK_T *link)
{
    h5_report(H5_EVT_LE_SYNCED);
    le_send(link, H5_FLAG_SEND_CONFIG);
    arm_config_timer(link);
}

void act_resend_sync(H5_LINK_T *link)
{
    le_send(link, H5_FLAG_SEND_SYNC);
    arm_sync_timer(link);
}

void act_resend_config(H5_LINK_T *link)
{
    le_send(link, H5_FLAG_SEND_CONFIG);
    arm_config_timer(link);
}

void act_active(H5_LINK_T *link)
{
    h5_report(H5_EVT_LE_ACTIVE);
    cancel_timer(&link->config_timer);
    link->link_flags &= (uint16_t)~H5_FLAG_CHOKE;
    // h5_link_fsm stores the next state only after the action returns. Setting it here, with the
    // choke flag already cleared, lets bringup_start run on a link that is active and accepts
    // messages.
    link->le_state = H5_LE_ACTIVE;
    sched_trigger_bg_int2();  // queued data may go now
    bringup_start();
}

void act_sync_lost(H5_LINK_T *link)
{
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: %s", "h5_link_fsm",
                        h5_event_names[H5_EVT_LE_SYNC_LOST]);
    // Records in the pending list are untouched by either call; they wait there until the choke
    // flag is cleared again.
    le_reset(link);
    tx_sequence_reset(link);
}

struct LeCell {
    uint32_t state;
    LeEvent event;
    void (*action)(H5_LINK_T *link);
    uint32_t next;
};

// Pairs without a row are ignored. A repeated SYNC response in H5_LE_INITIALISED therefore does
// not arm a second config timer, and a CONFIG that arrives before synchronisation gets no answer.
constexpr LeCell le_table[] = {
    {H5_LE_UNINITIALISED, LE_SYNC_RX, act_send_sync_resp, H5_LE_UNINITIALISED},
    {H5_LE_UNINITIALISED, LE_SYNC_RESP_RX, act_synced, H5_LE_INITIALISED},
    {H5_LE_UNINITIALISED, LE_SYNC_TIMER, act_resend_sync, H5_LE_UNINITIALISED},
    {H5_LE_INITIALISED, LE_SYNC_RX, act_send_sync_resp, H5_LE_INITIALISED},
    {H5_LE_INITIALISED, LE_CONFIG_RX, act_send_config_resp, H5_LE_INITIALISED},
    {H5_LE_INITIALISED, LE_CONFIG_RESP_RX, act_active, H5_LE_ACTIVE},
    {H5_LE_INITIALISED, LE_CONFIG_TIMER, act_resend_config, H5_LE_INITIALISED},
    {H5_LE_ACTIVE, LE_SYNC_RX, act_sync_lost, H5_LE_UNINITIALISED},
    {H5_LE_ACTIVE, LE_CONFIG_RX, act_send_config_resp, H5_LE_ACTIVE},
};

void h5_link_fsm(H5_LINK_T *link, LeEvent event)
{
    for (const LeCell &cell : le_table) {
        if (cell.state == link->le_state && cell.event == event) {
            cell.action(link);
            link->le_state = cell.next;
            return;
        }
    }
}

void sync_timer_fired(uint16_t, void *pointer)
{
    H5_LINK_T *link = static_cast<H5_LINK_T *>(pointer);
    // This timer has already fired, so its id is cleared before the state machine runs. Clearing
    // it afterwards would lose the id of the new timer that act_resend_sync stores in the same
    // field.
    link->sync_timer = 0;
    h5_link_fsm(link, LE_SYNC_TIMER);
}

void config_timer_fired(uint16_t, void *pointer)
{
    H5_LINK_T *link = static_cast<H5_LINK_T *>(pointer);
    link->config_timer = 0;
    h5_link_fsm(link, LE_CONFIG_TIMER);
}

void free_msg(H5_MSG_T *msg)
{
    // The check is needed because msg->data is read next; slots without a message hold null.
    if (msg == nullptr)
        return;
    pfree(msg->data);
    pfree(msg);
}

}  // namespace

const uint8_t h5_msg_sync[2] = {0x01, 0x7E};
const uint8_t h5_msg_sync_resp[2] = {0x02, 0x7D};
const uint8_t h5_msg_config[3] = {0x03, 0xFC, 0x14};
const uint8_t h5_msg_config_resp[2] = {0x04, 0x7B};

void h5_report(H5Event event)
{
    // The hook sees each reported event, while the switch below logs only the listed failures.
    if (h5_event_hook != nullptr)
        h5_event_hook(event);
    switch (event) {
    case H5_EVT_RX_CHOKE_DISCARD:
    case H5_EVT_TX_CHOKE_DISCARD:
    case H5_EVT_TX_WINDOW_FULL:
    case H5_EVT_OVERSIZE_DISCARD:
    case H5_EVT_CHECKSUM:
    case H5_EVT_SHORT_PAYLOAD:
    case H5_EVT_CRC_ERROR:
    case H5_EVT_SLIP_ERROR:
    case H5_EVT_RX_BAD_STATE:
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: %s", "h5_event",
                            h5_event_names[event]);
        break;
    default:
        break;
    }
}

void h5_free_msg(H5_MSG_T *msg) { free_msg(msg); }

// Payloads shorter than two bytes or matching none of the four messages are dropped without a
// report.
void h5_le_classify(H5_LINK_T *link, const uint8_t *payload, uint32_t length)
{
    if (length < 2)
        return;
    struct { const uint8_t *bytes; LeEvent event; } const kinds[] = {
        {h5_msg_sync, LE_SYNC_RX},
        {h5_msg_sync_resp, LE_SYNC_RESP_RX},
        {h5_msg_config, LE_CONFIG_RX},
        {h5_msg_config_resp, LE_CONFIG_RESP_RX},
    };
    for (const auto &kind : kinds) {
        // Only two bytes are compared, so a CONFIG message is recognised whatever its third byte
        // holds, or without one.
        if (payload[0] == kind.bytes[0] && payload[1] == kind.bytes[1]) {
            h5_link_fsm(link, kind.event);
            return;
        }
    }
}

// The old contents are read, for timers to cancel and messages to free, so the structure must be
// zeroed before its first use. The pending list is kept, and the link stays choked until
// establishment completes.
void h5_link_init(H5_LINK_T *link)
{
    h5_report(H5_EVT_INIT_START);
    le_reset(link);
    link->rx_state = H5_RX_HUNT;
    link->rx_len = 0;
    cancel_timer(&link->retransmit_timer);
    link->link_flags &= (uint16_t)~H5_FLAG_RX_SEQ_MASK;
    // Frees the occupied slots only, wrapping from 7 to 0, before the indices are set to zero.
    for (uint32_t i = link->rel_oldest; i != link->rel_write; i = (i + 1) & 7u) {
        free_msg(link->rel[i].msg);
        link->rel[i].msg = nullptr;
    }
    link->rel_write = link->rel_oldest = link->rel_next = 0;
    link->unrel_index = 0;
    link->tx_step = 0;
    for (H5_SLOT_T &slot : link->unrel) {
        free_msg(slot.msg);
        slot.msg = nullptr;
    }
    link->cur_msg = nullptr;
    link->escape_pending = 0;
    link->out_used = 0;
    link->out_size = 0;
    // A retransmit time set earlier survives a new initialisation; only zero is replaced by the
    // default.
    if (link->retransmit_us == 0)
        link->retransmit_us = H5_RETRANSMIT_US;
    h5_report(H5_EVT_INIT_DONE);
}

// Unlike h5_link_init, this also frees the pending records together with their messages. Timers go
// first, since their callbacks hold a pointer to this link.
void h5_link_deinit(H5_LINK_T *link)
{
    cancel_timer(&link->config_timer);
    cancel_timer(&link->sync_timer);
    cancel_timer(&link->retransmit_timer);
    while (link->pending_head != nullptr) {
        HCI_LINK_TX_T *record = link->pending_head;
        link->pending_head = record->next;
        free_msg(record->msg);
        pfree(record);
    }
    link->pending_tail = nullptr;
    for (uint32_t i = link->rel_oldest; i != link->rel_write; i = (i + 1) & 7u) {
        free_msg(link->rel[i].msg);
        link->rel[i].msg = nullptr;
    }
    link->rel_write = link->rel_oldest = link->rel_next = 0;
    for (H5_SLOT_T &slot : link->unrel) {
        free_msg(slot.msg);
        slot.msg = nullptr;
    }
    link->cur_msg = nullptr;
    link->tx_step = 0;
}

// On true the link owns msg and frees it later; on false ownership stays with the caller, which
// must free it or try again.
bool h5_sendmsg(H5_LINK_T *link, H5_MSG_T *msg, uint32_t channel, uint32_t reliable)
{
    if (link->link_flags & H5_FLAG_CHOKE) {
        h5_report(H5_EVT_TX_CHOKE_DISCARD);
        return false;
    }
    if (reliable > 1 || channel > 15 || msg == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: rel > 1 || chan > 15 || msg == NULL",
                            "h5_sendmsg");
        return false;
    }
    if (reliable) {
        // Bit 2 of the modulo 8 distance is set once four messages are unacknowledged. With
        // rel_oldest 6 and rel_write 2 the distance is 4, so a fifth is refused.
        if (((link->rel_write - link->rel_oldest) & 7u) & 4u) {
            h5_report(H5_EVT_TX_WINDOW_FULL);
            return false;
        }
        link->rel[link->rel_write] = {msg, (uint8_t)channel};
        link->rel_write = (link->rel_write + 1) & 7u;
    } else {
        H5_SLOT_T &slot = link->unrel[link->unrel_index];
        // An unreliable message still held in this slot is replaced by the new one and freed.
        free_msg(slot.msg);
        slot = {msg, (uint8_t)channel};
    }
    sched_trigger_bg_int2();
    return true;
}

// Takes over the record and its message. Appending before trying to send keeps the order: a new
// record cannot overtake older ones held back by the choke flag or a full window.
void h5_queue_tx(HCI_LINK_TX_T *record)
{
    H5_LINK_T *link = &h5_link;
    record->next = nullptr;
    if (link->pending_tail != nullptr)
        link->pending_tail->next = record;
    else
        link->pending_head = record;
    link->pending_tail = record;
    h5_send_pending();
}

void h5_send_pending(void)
{
    H5_LINK_T *link = &h5_link;
    HCI_LINK_TX_T *record = link->pending_head;
    if (record == nullptr)
        return;
    // The low four bits are the channel and bits 4 to 6 the reliable value, so 0x15 means channel
    // 5, reliable. On refusal the record stays at the head for a later call.
    if (!h5_sendmsg(link, record->msg, record->chan_rel & 0x0Fu, (record->chan_rel >> 4) & 0x07u))
        return;
    link->pending_head = record->next;
    if (link->pending_head == nullptr)
        link->pending_tail = nullptr;
    // Only the record is freed, as its message now belongs to the link. One call moves one record
    // at most.
    pfree(record);
}

// Takes ownership of packet. It bypasses the pending list, so audio that the link refuses is
// dropped instead of delayed.
void h5_send_sco(uint8_t *packet)
{
    H5_MSG_T *msg = static_cast<H5_MSG_T *>(sched_zalloc(sizeof(H5_MSG_T)));
    msg->data = packet;
    // Byte 2 holds the data length and the header adds 3 bytes: a length of 8 gives 11.
    msg->length = (uint32_t)packet[2] + 3u;
    if (!h5_sendmsg(&h5_link, msg, H5_CHAN_SCO, 0))
        free_msg(msg);
}

void h5_retransmit_timeout(uint16_t, void *pointer)
{
    H5_LINK_T *link = static_cast<H5_LINK_T *>(pointer);
    link->retransmit_timer = 0;
    // Acts only if messages are unacknowledged and at least one has been taken for sending. Moving
    // rel_next back to rel_oldest makes all of those due again, and the timer is rearmed in case
    // this round is lost too.
    if (link->rel_write != link->rel_oldest && link->rel_next != link->rel_oldest) {
        link->rel_next = link->rel_oldest;
        sched_trigger_bg_int2();
        link->retransmit_timer = sched_timer_add(link->retransmit_us, h5_retransmit_timeout, 0, link);
    }
}

// The pump runs first, then one waiting record is offered to the link. If accepted, h5_sendmsg
// triggers the interrupt again, so the list drains step by step.
void UartDrv_TxPump(void)
{
    h5_tx_pump(&h5_link);
    h5_send_pending();
}
