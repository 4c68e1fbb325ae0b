#pragma once
// Extended inquiry response: the service UUIDs of the registered service
// records, the local name and the users' extra data, built into the 240-byte
// block the controller sends.
#include <stdint.h>

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CM_EIR_BYTES 240u
#define CM_EIR_LIST_STEP 64u
#define CM_EIR_EXTRA_AFTER 1u
#define CM_EIR_EXTRA_FIRST 2u

// Takes the service-class UUIDs of a record about to be registered (16-bit,
// 32-bit and 128-bit; a 32-bit one with a zero upper half counts as 16-bit).
void cm_eir_take_record_uuids(CmEirState *eir, const uint8_t *record, uint16_t length);
// The record was registered under handle: its UUIDs join the list. 1 when one
// of them is new to the list (the block needs rebuilding).
uint8_t cm_eir_record_registered(CmEirState *eir, uint32_t handle);
// The record of handle is gone; 1 when the list held it.
uint8_t cm_eir_record_removed(CmEirState *eir, uint32_t handle);
// Replaces the extra data (copied).
void cm_eir_set_extra(CmEirState *eir, uint8_t control, uint8_t length, const uint8_t *data);
void cm_eir_set_name(CmEirState *eir, const char *name);
// The block; returns its significant length.
uint16_t cm_eir_build(const CmEirState *eir, uint8_t out[CM_EIR_BYTES]);
// The controller's FEC flag for a block of that length.
uint8_t cm_eir_fec_required(uint16_t length);

#ifdef __cplusplus
}
#endif
