/*
 * Converts between Packet values and the bytes on the line. Outgoing, build_packet() puts header,
 * payload and optional check together and slip_wrap() escapes and delimits the result; incoming,
 * SlipReader undoes the framing and parse_packet() verifies what is left. The check is computed on
 * unescaped bytes, so the two layers must be applied in this order. Only SlipReader keeps state
 * between calls.
 */
#include "sim_wire.h"

namespace sim {

uint16_t integrity_check(const uint8_t *bytes, size_t count)
{
    // Plain shift register: input bits go in least significant bit first,
    // feedback taps at x^5, x^12 and x^16.
    uint16_t reg = 0xFFFF;
    for (size_t i = 0; i < count; i++) {
        for (int bit = 0; bit < 8; bit++) {
            unsigned in = (bytes[i] >> bit) & 1u;
            unsigned fb = ((reg >> 15) & 1u) ^ in;
            reg = (uint16_t)(reg << 1);
            if (fb)
                reg ^= 0x1021;
        }
    }
    // The register's x^15 end is sent first, i.e. the value as it stands.
    return reg;
}

std::vector<uint8_t> build_packet(const Packet &p)
{
    size_t len = p.payload.size();
    std::vector<uint8_t> out;
    out.reserve(len + 6);
    // Example: seq 1, ack 2, with check and reliable, gives 0x01 | 0x10 | 0x40 | 0x80 = 0xD1.
    out.push_back((uint8_t)((p.seq & 7) | (p.ack & 7) << 3 | (p.has_crc ? 0x40 : 0) | (p.reliable ? 0x80 : 0)));
    // The length has 12 bits, low four here and the rest in the next byte, so a payload may hold
    // at most 4095 bytes.
    out.push_back((uint8_t)((p.type & 0x0F) | (len & 0x0F) << 4));
    out.push_back((uint8_t)(len >> 4));
    // Makes the four header bytes sum to 0xFF modulo 256: D1 32 00 sums to 0x103, so the checksum
    // is FC.
    out.push_back((uint8_t)(0xFF - ((out[0] + out[1] + out[2]) & 0xFF)));
    out.insert(out.end(), p.payload.begin(), p.payload.end());
    if (p.has_crc) {
        uint16_t c = integrity_check(out.data(), out.size());
        out.push_back((uint8_t)(c >> 8));
        out.push_back((uint8_t)(c & 0xFF));
    }
    return out;
}

// Writes *out only on success. The header checksum is tested before the length is used.
ParseResult parse_packet(const std::vector<uint8_t> &b, Packet *out)
{
    if (b.size() < 4)
        return ParseResult::too_short;
    if (((b[0] + b[1] + b[2] + b[3]) & 0xFF) != 0xFF)
        return ParseResult::bad_header_checksum;
    Packet p;
    p.seq = b[0] & 7;
    p.ack = (b[0] >> 3) & 7;
    p.has_crc = (b[0] & 0x40) != 0;
    p.reliable = (b[0] & 0x80) != 0;
    p.type = b[1] & 0x0F;
    size_t len = (size_t)(b[1] >> 4) | (size_t)b[2] << 4;
    // Must match exactly; surplus bytes are rejected like missing ones.
    if (b.size() != 4 + len + (p.has_crc ? 2 : 0))
        return ParseResult::bad_length;
    if (p.has_crc) {
        uint16_t c = integrity_check(b.data(), 4 + len);
        if (b[4 + len] != (c >> 8) || b[5 + len] != (c & 0xFF))
            return ParseResult::bad_crc;
    }
    p.payload.assign(b.begin() + 4, b.begin() + 4 + (long)len);
    *out = std::move(p);
    return ParseResult::ok;
}

const char *parse_result_name(ParseResult r)
{
    switch (r) {
    case ParseResult::ok: return "ok";
    case ParseResult::too_short: return "too-short";
    case ParseResult::bad_header_checksum: return "bad-header-checksum";
    case ParseResult::bad_length: return "bad-length";
    case ParseResult::bad_crc: return "bad-crc";
    }
    return "?";
}

std::vector<uint8_t> slip_wrap(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> out;
    out.reserve(bytes.size() + 8);
    out.push_back(0xC0);
    for (uint8_t b : bytes) {
        if (b == 0xC0) {
            out.push_back(0xDB);
            out.push_back(0xDC);
        } else if (b == 0xDB) {
            out.push_back(0xDB);
            out.push_back(0xDD);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0xC0);
    return out;
}

// State lives in the members, so a frame or an escape pair may be split across calls.
void SlipReader::feed(const uint8_t *bytes, size_t count, std::vector<std::vector<uint8_t>> *frames)
{
    for (size_t i = 0; i < count; i++) {
        uint8_t b = bytes[i];
        if (b == 0xC0) {
            // One C0 both ends a frame and opens the next; the empty stretch between two adjacent
            // ones yields no frame.
            if (in_frame_ && !cur_.empty() && !broken_)
                frames->push_back(cur_);
            cur_.clear();
            in_frame_ = true;
            escaped_ = false;
            broken_ = false;
            continue;
        }
        // Skips bytes before the first C0, and after an error up to the next one.
        if (!in_frame_ || broken_)
            continue;
        if (escaped_) {
            escaped_ = false;
            if (b == 0xDC)
                cur_.push_back(0xC0);
            else if (b == 0xDD)
                cur_.push_back(0xDB);
            else {
                broken_ = true;
                escape_errors_++;
            }
        } else if (b == 0xDB) {
            escaped_ = true;
        } else {
            cur_.push_back(b);
        }
        // Also bounds cur_ when no delimiter ever arrives.
        if (cur_.size() > 4 + 4095 + 2) {  // longer than any packet can be
            broken_ = true;
        }
    }
}

}  // namespace sim
