#pragma once
// Single-command link requests, the start-up chain from the device
// manager's registration to idle, and the event-filter completion.

#include <stdint.h>

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CmVendorMessage;

// Writes the page timeout 12000: the scan chain starts on its answer.
void cmScanChainStart(CmData *cm);
// During start-up, the step after the extended inquiry response.
void cmStartupWriteInquiryScanActivity(CmData *cm);
// The controller's answer to the event-filter capacity read (null: none
// could be parsed).
void cmEventFilterCapacityAnswer(CmData *cm, const struct CmVendorMessage *answer);
// The set-event-filter completion (0x0C42) outside device-under-test mode.
void cmEventFilterCompleteHandler(CmData *cm);

// Controller status to the result of an answer type (its result map).
uint8_t cmMapResult(uint16_t answer_type, uint8_t status);

// Writes done during start-up that are repeated on error at most this often
// before start-up goes on without them.
#define CM_STARTUP_WRITE_RETRIES 5u
#define CM_INQUIRYSCAN_TYPE_TIMEOUT_US 2000000u
#define CM_VOICE_SETTING 0x0060u
#define CM_SDP_MTU 672u

#ifdef __cplusplus
}
#endif
