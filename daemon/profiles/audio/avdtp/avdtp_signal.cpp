// The signalling channel: cutting and queueing outgoing signals, one data
// request at a time, and the receive path that joins the peer's packets
// and hands commands and responses to their halves.
#include "avdtp_signal.h"

#include <string.h>

// Moves AVDTP signals between the two signalling halves and the channel. An outgoing message is
// built, cut into packets on the connection's tx_queue and posted one packet at a time;
// data_outstanding holds the rest back until avSignalDataSent clears it. An incoming packet goes
// through the reassembly list, and a whole message is lent to the acceptor or initiator by its
// message type, then freed here.
uint8_t *avSignalBuild(uint8_t byte0, uint8_t signal, const uint8_t *params, uint16_t count, uint16_t *length)
{
    uint8_t *m = (uint8_t *)sched_alloc(2u + count);
    m[0] = byte0;
    m[1] = signal;
    if (count)
        memcpy(m + 2, params, count);
    *length = (uint16_t)(2u + count);
    return m;
}

static void send_next(AV_SIGNAL_CONN_T *conn)
{
    uint8_t *packet;
    uint16_t length;
    // The flag is tested first, so nothing is popped while a request is still out.
    if (conn->data_outstanding || !avPacketQueuePop(&conn->tx_queue, &packet, &length))
        return;
    conn->data_outstanding = 1;
    avPostCm(CmL2caDataReqBuild(conn->cid, length, packet));
}

void avSignalSend(AV_INSTANCE_T *av, uint8_t connection_id, uint8_t *message, uint16_t length)
{
    AV_SIGNAL_CONN_T *conn = &av->connections[connection_id];
    // A message that cannot be cut is freed and adds nothing to the queue.
    avSignalFragment(message, length, conn->mtu, &conn->tx_queue);
    send_next(conn);
}

int avStreamOfSeid(const AV_INSTANCE_T *av, uint8_t connection_id, uint8_t local_seid)
{
    for (unsigned i = 0; i < AV_MAX_STREAMS; i++) {
        const AV_STREAM_T *s = &av->streams[i];
        if (s->state != AV_STREAM_IDLE && s->connection_id == connection_id && s->local_seid == local_seid)
            return (int)i;
    }
    return -1;
}

extern "C" void avSignalReceive(AV_INSTANCE_T *av, uint8_t connection_id, CM_L2CA_DATA_IND_T *ind)
{
    uint8_t *packet = ind->payload;
    // The payload is taken out of ind; from here it is freed or passed to the reassembly.
    ind->payload = nullptr;
    if (connection_id >= AV_MAX_CONNECTIONS || av->connections[connection_id].state != AV_CONN_CONNECTED || !packet) {
        pfree(packet);
        return;
    }
    uint8_t *message;
    uint16_t length;
    if (!avReassemblyTake(&av->reassembly, ind->cid, packet, ind->length, &message, &length))
        return;
    // Both halves read the signal in byte 1, so a lone byte 0 is not handed on.
    if (length > 1) {
        switch (avdtp_message_type(message[0])) {
        case AVDTP_MSG_COMMAND:
            avAcceptorCommand(av, connection_id, message, length);
            break;
        case AVDTP_MSG_ACCEPT:
        case AVDTP_MSG_REJECT:
            avInitiatorResponse(av, connection_id, message, length);
            break;
        default:
            break;
        }
    }
    pfree(message);
}

extern "C" void avSignalDataSent(AV_INSTANCE_T *av, uint8_t connection_id)
{
    if (connection_id >= AV_MAX_CONNECTIONS)
        return;
    // Must be cleared before send_next, which otherwise returns at once.
    av->connections[connection_id].data_outstanding = 0;
    send_next(&av->connections[connection_id]);
}
