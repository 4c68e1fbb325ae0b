#pragma once
// RFCOMM frames (basic option of the multiplexer protocol) and the control
// channel's commands: building, checking and taking apart. Pure byte work,
// shared by the multiplexer, its DLCs and the receive fuzz target.

#include <stdint.h>

// Control field values with the poll/final bit set, as this side sends them.
enum : uint8_t {
    RFC_CTL_SABM = 0x3F,
    RFC_CTL_UA = 0x73,
    RFC_CTL_DM = 0x1F,
    RFC_CTL_DISC = 0x53,
    RFC_CTL_UIH = 0xEF,
    RFC_CTL_UIH_CREDIT = 0xFF,
};

// Control-channel command types (the type byte without C/R and EA bits).
enum : uint8_t {
    RFC_CMD_PN = 0x20,
    RFC_CMD_MSC = 0x38,
    RFC_CMD_RPN = 0x24,
    RFC_CMD_RLS = 0x14,
    RFC_CMD_TEST = 0x08,
    RFC_CMD_FCON = 0x28,
    RFC_CMD_FCOFF = 0x18,
    RFC_CMD_NSC = 0x04,
};

constexpr uint8_t RFC_MAX_DLCI = 61;
constexpr uint16_t RFC_MAX_INFO = 32767;
constexpr uint16_t RFC_MAX_HEADER = 5; // address, control, two length bytes, credit

enum RfcFrameCheck : uint8_t {
    RFC_FRAME_OK = 0,
    RFC_FRAME_SHORT,      // fewer bytes than the smallest frame
    RFC_FRAME_ADDRESS,    // address EA clear or a DLCI no channel can have
    RFC_FRAME_CONTROL,    // not one of the five frame types
    RFC_FRAME_LENGTH,     // length field disagrees with the block
    RFC_FRAME_FCS,        // check sequence wrong
    RFC_FRAME_INFO,       // a non-UIH frame that carries information
};

struct RfcFrame {
    uint8_t dlci;
    uint8_t cr;
    uint8_t control;       // as received, poll/final bit included
    uint8_t has_credits;   // UIH with the P/F bit: a credit byte follows the length
    uint8_t credits;
    uint16_t info_offset;  // from the frame's first byte
    uint16_t info_length;
};

uint8_t rfc_fcs(const uint8_t *bytes, uint16_t count);
// Frame type with the poll/final bit cleared, or 0 for an unknown control.
uint8_t rfc_frame_type(uint8_t control);
// Header (address, control, length, credit byte when credits >= 0) into out,
// which holds RFC_MAX_HEADER bytes; returns its size.
uint16_t rfc_build_header(uint8_t *out, uint8_t dlci, uint8_t cr, uint8_t control, uint16_t info_length,
                          int credits);
// FCS byte of a frame whose header was built by rfc_build_header.
uint8_t rfc_header_fcs(const uint8_t *header, uint16_t header_length);
// Whole frame into out (capacity cap); 0 when it does not fit.
uint16_t rfc_build_frame(uint8_t *out, uint16_t cap, uint8_t dlci, uint8_t cr, uint8_t control, int credits,
                         const uint8_t *info, uint16_t info_length);
RfcFrameCheck rfc_parse_frame(const uint8_t *bytes, uint16_t count, RfcFrame *frame);

struct RfcCommand {
    uint8_t type;          // RFC_CMD_*
    uint8_t cr;            // 1 command, 0 response
    uint16_t value_offset; // from the information field's first byte
    uint16_t value_length;
};

// One control command from a UIH information field on DLCI 0; FALSE when the
// type or length byte is malformed or the values run past the field.
uint8_t rfc_parse_command(const uint8_t *info, uint16_t count, RfcCommand *command);
uint16_t rfc_build_command(uint8_t *out, uint16_t cap, uint8_t type, uint8_t cr, const uint8_t *values,
                           uint16_t value_length);

// Parameter negotiation values (8 bytes).
struct RfcPnValues {
    uint8_t dlci;
    uint8_t cl;        // 0xF0 asks for credit flow, 0xE0 grants it
    uint8_t priority;
    uint16_t n1;       // frame size
    uint8_t k;         // initial credits, 0..7
};
constexpr uint16_t RFC_PN_LENGTH = 8;
void rfc_pn_encode(const RfcPnValues &pn, uint8_t out[RFC_PN_LENGTH]);
uint8_t rfc_pn_decode(const uint8_t *values, uint16_t count, RfcPnValues *pn);

// DLCI byte of MSC, RPN and RLS values.
inline uint8_t rfc_dlci_byte(uint8_t dlci) { return static_cast<uint8_t>(dlci << 2 | 3); }
inline uint8_t rfc_dlci_of_byte(uint8_t b) { return static_cast<uint8_t>(b >> 2); }
