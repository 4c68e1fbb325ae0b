#pragma once
// What the AVDTP signalling halves and the stream end points share behind
// the entry points the AV manager calls (av_manager.h): building and
// queueing signals, finding streams, the media channel steps and the answer
// time-out.

#include <stdint.h>

#include "av_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- signalling channel (avdtp_signal.cpp) ----

// A message of byte 0, the signal and the parameters.
uint8_t *avSignalBuild(uint8_t byte0, uint8_t signal, const uint8_t *params, uint16_t count, uint16_t *length);
// Cuts one signal for the connection's MTU and queues its packets on the
// signalling channel; takes over the message.
void avSignalSend(AV_INSTANCE_T *av, uint8_t connection_id, uint8_t *message, uint16_t length);
// The stream of a connection with that local SEID, or -1.
int avStreamOfSeid(const AV_INSTANCE_T *av, uint8_t connection_id, uint8_t local_seid);

// ---- the two halves ----

// A whole command of the peer (at least two bytes) (avdtp_acceptor.cpp).
void avAcceptorCommand(AV_INSTANCE_T *av, uint8_t connection_id, const uint8_t *packet, uint16_t length);
// A whole accept or reject of the peer (avdtp_initiator.cpp).
void avInitiatorResponse(AV_INSTANCE_T *av, uint8_t connection_id, const uint8_t *packet, uint16_t length);
// Timer callback of an unanswered command: value signal << 8 | label << 4 |
// stream handle or connection id, pointer the instance.
void avAnswerTimeout(uint16_t value, void *pointer);

// ---- stream end points (av_stream.cpp) ----

// The peer accepted OPEN: this side opens the media channel.
void avStreamOpenMediaChannel(AV_INSTANCE_T *av, uint8_t stream_handle);
// This side accepted OPEN: wait for the peer's media channel.
void avStreamAcceptMediaChannel(AV_INSTANCE_T *av, uint8_t stream_handle);
// Closes the stream's media channel; FALSE when it has none.
bool avStreamCloseMediaChannel(AV_INSTANCE_T *av, uint8_t stream_handle);
// Frees the packets waiting in the stream's transmit ring.
void avStreamEmptyMediaQueue(AV_STREAM_T *stream);
// Asks for a link mode for the stream's media channel, when it has one.
void avStreamRequestMode(AV_INSTANCE_T *av, uint8_t stream_handle, uint8_t mode);
// The confirms that end a stream's close and abort.
void avStreamSendCloseCfm(AV_INSTANCE_T *av, uint8_t stream_handle, uint8_t label, uint8_t result);
void avStreamSendAbortCfm(AV_INSTANCE_T *av, uint8_t stream_handle, uint8_t label);

#ifdef __cplusplus
}
#endif
