// RFCOMM frame and control-command codec.
#include "rfcomm_frame.h"

#include <array>
#include <string.h>

namespace {

// CRC-8, polynomial x^8 + x^2 + x + 1 taken bit-reversed (0xE0).
constexpr std::array<uint8_t, 256> make_crc_table() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            // Feeds the low bit first, so the table matches the reversed polynomial. Input 1 shows
            // one step: its low bit is set, so it shifts to 0 and becomes 0xE0 before the other
            // seven rounds.
            c = (c & 1) ? static_cast<uint8_t>((c >> 1) ^ 0xE0) : static_cast<uint8_t>(c >> 1);
        }
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint8_t, 256> kCrcTable = make_crc_table();

constexpr uint8_t kPollFinal = 0x10;

// Frame types the multiplexer knows, poll/final bit cleared.
constexpr std::array<uint8_t, 5> kFrameTypes = {
    RFC_CTL_SABM & ~kPollFinal, RFC_CTL_UA & ~kPollFinal, RFC_CTL_DM & ~kPollFinal,
    RFC_CTL_DISC & ~kPollFinal, RFC_CTL_UIH & ~kPollFinal,
};

} // namespace

// Starts from 0xFF and returns the complement of the register, so a count of 0 yields 0.
uint8_t rfc_fcs(const uint8_t *bytes, uint16_t count) {
    uint8_t crc = 0xFF;
    for (uint16_t i = 0; i < count; ++i) {
        crc = kCrcTable[crc ^ bytes[i]];
    }
    return static_cast<uint8_t>(0xFF - crc);
}

// The poll/final bit is masked off first, so 0xEF and 0xFF both come back as 0xEF. Returning 0 for
// an unknown type works because no entry of kFrameTypes is 0.
uint8_t rfc_frame_type(uint8_t control) {
    const uint8_t base = static_cast<uint8_t>(control & ~kPollFinal);
    for (uint8_t t : kFrameTypes) {
        if (t == base) {
            return base;
        }
    }
    return 0;
}

uint16_t rfc_build_header(uint8_t *out, uint8_t dlci, uint8_t cr, uint8_t control, uint16_t info_length,
                          int credits) {
    uint16_t n = 0;
    // The low bit marks this as the last address byte and the next one is C/R. DLCI 6 with cr set
    // gives 24 + 2 + 1 = 0x1B.
    out[n++] = static_cast<uint8_t>(dlci << 2 | (cr ? 2 : 0) | 1);
    out[n++] = control;
    if (info_length < 128) {
        out[n++] = static_cast<uint8_t>(info_length << 1 | 1);
    } else {
        // A clear low bit announces a second length byte, which holds eight more bits. Length 200
        // becomes 0x90 (72 shifted left) and then 0x01; the largest value that fits is 32767.
        out[n++] = static_cast<uint8_t>((info_length & 0x7F) << 1);
        out[n++] = static_cast<uint8_t>(info_length >> 7);
    }
    if (credits >= 0) {
        out[n++] = static_cast<uint8_t>(credits);
    }
    return n;
}

uint8_t rfc_header_fcs(const uint8_t *header, uint16_t header_length) {
    // UIH frames check address and control only; the others the length too.
    if (rfc_frame_type(header[1]) == (RFC_CTL_UIH & ~kPollFinal)) {
        return rfc_fcs(header, 2);
    }
    return rfc_fcs(header, header_length);
}

uint16_t rfc_build_frame(uint8_t *out, uint16_t cap, uint8_t dlci, uint8_t cr, uint8_t control, int credits,
                         const uint8_t *info, uint16_t info_length) {
    uint8_t header[RFC_MAX_HEADER];
    const uint16_t h = rfc_build_header(header, dlci, cr, control, info_length, credits);
    // The sum is taken in 32 bits so that a large info_length cannot wrap past the capacity check.
    // The extra 1 is the FCS byte.
    if (info_length > RFC_MAX_INFO || static_cast<uint32_t>(h) + info_length + 1 > cap) {
        return 0;
    }
    memcpy(out, header, h);
    // With no information the pointer is not read, so it may be null.
    if (info_length) {
        memcpy(out + h, info, info_length);
    }
    out[h + info_length] = rfc_header_fcs(header, h);
    return static_cast<uint16_t>(h + info_length + 1);
}

// Checks run from the outside in, and frame is written only after the last one passes, so a caller
// must not read it on another result.
RfcFrameCheck rfc_parse_frame(const uint8_t *bytes, uint16_t count, RfcFrame *frame) {
    // Four bytes are address, control, one length byte and FCS. This also makes a second length
    // byte at index 3 readable without a further check.
    if (count < 4) {
        return RFC_FRAME_SHORT;
    }
    const uint8_t address = bytes[0];
    const uint8_t dlci = static_cast<uint8_t>(address >> 2);
    if (!(address & 1) || dlci == 1 || dlci > RFC_MAX_DLCI) {
        return RFC_FRAME_ADDRESS;
    }
    const uint8_t type = rfc_frame_type(bytes[1]);
    if (!type) {
        return RFC_FRAME_CONTROL;
    }
    uint16_t pos = 2;
    uint16_t length = static_cast<uint16_t>(bytes[pos] >> 1);
    if (!(bytes[pos++] & 1)) {
        length = static_cast<uint16_t>(length | bytes[pos++] << 7);
    }
    const uint16_t length_end = pos;
    const uint8_t is_uih = type == (RFC_CTL_UIH & ~kPollFinal);
    // Holds 0 or 1 because it is also added to offsets below. A UIH frame with ten information
    // bytes and a credit byte must have count 3 + 1 + 10 + 1 = 15.
    const uint8_t has_credits = is_uih && (bytes[1] & kPollFinal);
    // The length field must describe exactly the block it came in.
    if (static_cast<uint32_t>(pos) + has_credits + length + 1 != count) {
        return RFC_FRAME_LENGTH;
    }
    // The credit byte lies outside the check sequence in both cases, since length_end stops before
    // it.
    const uint8_t fcs = is_uih ? rfc_fcs(bytes, 2) : rfc_fcs(bytes, length_end);
    if (fcs != bytes[count - 1]) {
        return RFC_FRAME_FCS;
    }
    if (!is_uih && length) {
        return RFC_FRAME_INFO;
    }
    frame->dlci = dlci;
    frame->cr = static_cast<uint8_t>((address >> 1) & 1);
    frame->control = bytes[1];
    frame->has_credits = has_credits;
    frame->credits = has_credits ? bytes[pos] : 0;
    frame->info_offset = static_cast<uint16_t>(pos + has_credits);
    frame->info_length = length;
    return RFC_FRAME_OK;
}

uint8_t rfc_parse_command(const uint8_t *info, uint16_t count, RfcCommand *command) {
    if (count < 2 || !(info[0] & 1)) {
        return 0; // multi-byte types are not used by this multiplexer
    }
    uint16_t pos = 1;
    uint16_t length = 0;
    // Length bytes chain by their EA bit; two are enough for any frame.
    for (int i = 0; i < 2; ++i) {
        if (pos >= count) {
            return 0;
        }
        // Each length byte carries seven bits, low part first. The bytes 0x90 and 0x03 give 72 +
        // (1 << 7) = 200.
        length = static_cast<uint16_t>(length | (info[pos] >> 1) << (7 * i));
        if (info[pos++] & 1) {
            break;
        }
        if (i == 1) {
            // The second byte still asks for a third, so the command is rejected.
            return 0;
        }
    }
    if (static_cast<uint32_t>(pos) + length > count) {
        return 0;
    }
    command->type = static_cast<uint8_t>(info[0] >> 2);
    command->cr = static_cast<uint8_t>((info[0] >> 1) & 1);
    command->value_offset = pos;
    command->value_length = length;
    return 1;
}

// Returns 0 when the command does not fit. Unlike a frame header, the second length byte here has
// its own end marker in the low bit, the form rfc_parse_command reads.
uint16_t rfc_build_command(uint8_t *out, uint16_t cap, uint8_t type, uint8_t cr, const uint8_t *values,
                           uint16_t value_length) {
    const uint16_t h = value_length < 128 ? 2 : 3;
    if (value_length > RFC_MAX_INFO || static_cast<uint32_t>(h) + value_length > cap) {
        return 0;
    }
    out[0] = static_cast<uint8_t>(type << 2 | (cr ? 2 : 0) | 1);
    if (h == 2) {
        out[1] = static_cast<uint8_t>(value_length << 1 | 1);
    } else {
        out[1] = static_cast<uint8_t>((value_length & 0x7F) << 1);
        out[2] = static_cast<uint8_t>(value_length >> 7 << 1 | 1);
    }
    if (value_length) {
        memcpy(out + h, values, value_length);
    }
    return static_cast<uint16_t>(h + value_length);
}

void rfc_pn_encode(const RfcPnValues &pn, uint8_t out[RFC_PN_LENGTH]) {
    out[0] = static_cast<uint8_t>(pn.dlci & 0x3F);
    out[1] = pn.cl; // frame type UIH (0) in the low nibble
    out[2] = static_cast<uint8_t>(pn.priority & 0x3F);
    out[3] = 0;
    // The frame size goes out low byte first: 667 is 0x029B and becomes 0x9B, 0x02.
    out[4] = static_cast<uint8_t>(pn.n1 & 0xFF);
    out[5] = static_cast<uint8_t>(pn.n1 >> 8);
    out[6] = 0;
    out[7] = static_cast<uint8_t>(pn.k & 7);
}

// Requires exactly eight bytes and masks the same fields as rfc_pn_encode. The low nibble of the
// second byte and the bytes at index 3 and 6 are ignored.
uint8_t rfc_pn_decode(const uint8_t *values, uint16_t count, RfcPnValues *pn) {
    if (count != RFC_PN_LENGTH) {
        return 0;
    }
    pn->dlci = static_cast<uint8_t>(values[0] & 0x3F);
    pn->cl = static_cast<uint8_t>(values[1] & 0xF0);
    pn->priority = static_cast<uint8_t>(values[2] & 0x3F);
    pn->n1 = static_cast<uint16_t>(values[4] | values[5] << 8);
    pn->k = static_cast<uint8_t>(values[7] & 7);
    return 1;
}
