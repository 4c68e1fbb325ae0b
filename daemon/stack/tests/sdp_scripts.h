#pragma once
// SDP dialogues of the scripted phone over an ACL link that is already up,
// and the head unit's side of them: the records it serves and the search it
// makes of the phone.
#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"
#include "scripted_phone.h"

// Registers n serial-port records (UUID 0x1101 on RFCOMM channel 3).
void sdp_register_serial_records(int n);
// The phone opens PSM 1 at MTU 48 and searches the 20 serial-port records:
// three responses with continuation, a text element in the pattern answered
// with error 3, an attribute search cut at its byte count; then it closes.
sim::Script sdp_phone_searches_twenty_records();
// A search-attribute request of the phone's serial-port records, answered
// by the script below; confirmations go to queue.
void sdp_search_phone(QueueId queue, const BdAddr *phone);
// The phone answers the head unit's search with two records in two
// continuation fragments; the head unit closes the channel.
sim::Script sdp_phone_answers_a_search();
