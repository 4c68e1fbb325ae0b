// BNEP packet layout: the header of each packet type, control packet
// lengths and the extension-header chain. Pure functions over one flat
// packet; every length a peer declares is checked against the bytes there.
#include <string.h>

#include "bnep_core.h"
#include "bnep_lib.h"

// Splits one flat packet into header fields and offsets, leaving the payload where it is.
// bnep_parse_packet reads the type byte, then either sizes a control message with
// bnep_control_length or takes the addresses and protocol type of an Ethernet header. If the
// extension bit is set, it steps through the chain with bnep_next_extension until a header lacks
// bit 7. A control length of 0 means the message is cut short, while BNEP_CONTROL_UNKNOWN is a
// separate answer that the parser still accepts.
uint16_t bnep_control_length(const uint8_t *p, uint16_t length) {
    if (length < 1) {
        return 0;
    }
    uint32_t need = 0;
    switch (p[0]) {
    case BNEP_CONTROL_NOT_UNDERSTOOD: need = 2; break;
    case BNEP_SETUP_REQUEST:
        if (length < 2) {
            return 0;
        }
        // Two UUIDs of p[1] bytes each follow the type and size bytes: a size of 2 needs 2 + 4 = 6
        // bytes.
        need = 2u + 2u * p[1];
        break;
    case BNEP_SETUP_RESPONSE:
    case BNEP_FILTER_NET_TYPE_RESPONSE:
    case BNEP_FILTER_MULTI_ADDR_RESPONSE: need = 3; break;
    case BNEP_FILTER_NET_TYPE_SET:
    case BNEP_FILTER_MULTI_ADDR_SET:
        if (length < 3) {
            return 0;
        }
        need = 3u + bnep_be16(p + 1);
        break;
    default: return BNEP_CONTROL_UNKNOWN;
    }
    // need has 32 bits because a declared 0xFFFF gives 65538, which would wrap to 2 in 16 bits and
    // pass this test.
    return need <= length ? static_cast<uint16_t>(need) : 0;
}

uint8_t bnep_next_extension(const uint8_t *p, uint16_t end, uint16_t *at, BnepExtension *out) {
    uint32_t left = *at < end ? uint32_t{end} - *at : 0u;
    // The first test keeps the length byte from being read past the end. With end 10 and *at 6,
    // four bytes are left, so up to 2 data bytes fit. On failure neither *at nor out changes.
    if (left < 2u || left - 2u < p[*at + 1]) {
        return FALSE;
    }
    out->type = p[*at] & 0x7Fu;
    out->length = p[*at + 1];
    out->data_at = static_cast<uint16_t>(*at + 2u);
    *at = static_cast<uint16_t>(*at + 2u + out->length);
    return TRUE;
}

uint8_t bnep_parse_packet(const uint8_t *p, uint16_t length, BnepPacket *out) {
    memset(out, 0, sizeof *out);
    if (length < 1) {
        return FALSE;
    }
    out->type = p[0] & 0x7Fu;
    out->extension = (p[0] & BNEP_EXTENSION_BIT) != 0;
    uint16_t at = 1;
    switch (out->type) {
    case BNEP_GENERAL_ETHERNET: out->has_dst = out->has_src = 1; break;
    case BNEP_COMPRESSED_ETHERNET: break;
    case BNEP_COMPRESSED_SOURCE_ONLY: out->has_src = 1; break;
    case BNEP_COMPRESSED_DEST_ONLY: out->has_dst = 1; break;
    case BNEP_CONTROL: {
        uint16_t n = bnep_control_length(p + 1, static_cast<uint16_t>(length - 1));
        if (n == 0) {
            return FALSE;
        }
        out->control_at = 1;
        if (n == BNEP_CONTROL_UNKNOWN) {
            // Its length is unknown, so nothing after it can be found.
            out->control_length = static_cast<uint16_t>(length - 1);
            out->extension = 0;
            out->ext_at = out->payload_at = length;
            return TRUE;
        }
        out->control_length = n;
        at = static_cast<uint16_t>(1 + n);
        break;
    }
    default: return FALSE;
    }
    if (out->type != BNEP_CONTROL) {
        // A general Ethernet header needs 1 + 6 + 6 + 2 = 15 bytes, a fully compressed one 3.
        uint32_t need = 1u + (out->has_dst ? 6u : 0u) + (out->has_src ? 6u : 0u) + 2u;
        if (length < need) {
            return FALSE;
        }
        if (out->has_dst) {
            bnep_eth_addr_swap(out->dst, p + at);
            at += 6;
        }
        if (out->has_src) {
            bnep_eth_addr_swap(out->src, p + at);
            at += 6;
        }
        out->ether_type = bnep_be16(p + at);
        at += 2;
    }
    out->ext_at = at;
    if (out->extension) {
        // Each header says whether another follows (bit 7 of its type).
        for (;;) {
            if (uint32_t{length} - at < 2u) {
                return FALSE;
            }
            // Read before the call below, which moves at to the next header and masks this bit out
            // of ext.type.
            uint8_t more = p[at] & 0x80u;
            BnepExtension ext;
            if (!bnep_next_extension(p, length, &at, &ext)) {
                return FALSE;
            }
            if (!more) {
                break;
            }
        }
    }
    // May equal length, which means an empty payload.
    out->payload_at = at;
    return TRUE;
}
