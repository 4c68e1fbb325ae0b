#pragma once
// The vCard decoder of the phone-book worker thread: pulled phone-book data
// split into lines, every contact and call record reported as it is decoded,
// contact photos written as JPEG files.

#include <stdint.h>

#include <atomic>

#define PBAP_MAX_LINE_LEN 2048
#define PBAP_FIELD_MAX 64
#define PBAP_PHOTO_MAX 10000000u

// Download type: 0 idle, 2 phone contacts, 3 SIM contacts, 4 dialled,
// 5 received, 6 missed, 7 combined call history. While a call history is
// decoded it holds the type of the record at hand.
enum {
    DOWN_IDLE = 0,
    DOWN_PHONE_CONTACTS = 2,
    DOWN_SIM_CONTACTS = 3,
    DOWN_DIALED = 4,
    DOWN_RECEIVED = 5,
    DOWN_MISSED = 6,
    DOWN_COMBINED = 7,
};
extern std::atomic<uint32_t> g_EpbDownType;
// vCards of the object being decoded.
extern std::atomic<uint32_t> g_pbap_vcard_count;

// Worker thread only. Lines continue from one call to the next; data is
// changed in place.
void handle_data(char *data, uint32_t len);
// The object ended: a line still waiting for its continuation is handled,
// an unfinished one dropped, an open photo finished.
void vcard_decoder_end_object(void);
// A new download: whatever an earlier one left unfinished is dropped.
void vcard_decoder_reset(void);
// Reports the record decoded so far with this number (nothing when empty).
void pbap_send_entry(const char *number);

// Name of a structured N or FN line as the head unit shows it, at most
// PBAP_FIELD_MAX bytes; exposed for the tests.
void vcard_decode_name(const char *line, bool quoted_printable, char out[PBAP_FIELD_MAX + 1]);
// File name part of a contact photo: only digits, '+', '*', '#' and ','
// of the number are kept; empty when none is.
void vcard_photo_file_name(const char *number, char out[PBAP_FIELD_MAX + 1]);
