/*
 * Builds the frames that tests feed to the daemon and takes apart those it sends. test_frame()
 * chains test_packet(), which adds header and CRC, and test_slip(), which escapes and delimits;
 * tests call the two separately to damage a packet in between. test_parse_wire() goes the other
 * way and checks header sum, length and CRC. The functions keep no state between calls.
 */
#pragma once
// Controller-side framing for the tests, written apart from the daemon's
// code: bitwise CRC, plain SLIP.

#include <stdint.h>

#include <vector>

struct WireFrame {
    bool reliable;
    uint8_t seq;
    uint8_t ack;
    uint8_t channel;
    std::vector<uint8_t> payload;
    bool crc_ok;
};

inline uint16_t test_crc_ccitt(const std::vector<uint8_t> &bytes)
{
    uint16_t crc = 0xFFFF;  // reflected register, polynomial 0x1021 reversed
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
    }
    // The register runs in reflected order, so its bits are reversed for the wire: 0x0001 becomes
    // 0x8000.
    uint16_t out = 0;
    for (int i = 0; i < 16; i++)
        out = (uint16_t)(out << 1 | ((crc >> i) & 1));
    return out;
}

// Unescaped packet: header, payload, CRC.
inline std::vector<uint8_t> test_packet(bool reliable, uint8_t seq, uint8_t ack, uint8_t channel,
                                        const std::vector<uint8_t> &payload, bool with_crc = true)
{
    uint32_t len = (uint32_t)payload.size();
    std::vector<uint8_t> p;
    p.reserve(len + 6);
    // Reliable with CRC, ack 6 and seq 7 gives 80 + 40 + 30 + 07 = F7 in hex.
    p.push_back((uint8_t)((reliable ? 0x80 : 0) | (with_crc ? 0x40 : 0) | (ack & 7) << 3 | (seq & 7)));
    // The length has 12 bits: the low four share this byte with the channel and the rest fill the
    // next. Length 1021 (0x3FD) on channel 2 gives D2 3F.
    p.push_back((uint8_t)(channel | (len & 0xF) << 4));
    p.push_back((uint8_t)(len >> 4));
    // Chosen so that all four header bytes add up to FF modulo 256: F7 + 31 + 00 ends in 28, whose
    // complement is D7.
    p.push_back((uint8_t)~(p[0] + p[1] + p[2]));
    for (uint8_t b : payload)
        p.push_back(b);
    if (with_crc) {
        // Computed over the header, its checksum included, and the payload.
        uint16_t crc = test_crc_ccitt(p);
        p.push_back((uint8_t)(crc >> 8));
        p.push_back((uint8_t)crc);
    }
    return p;
}

inline std::vector<uint8_t> test_slip(const std::vector<uint8_t> &packet)
{
    std::vector<uint8_t> w{0xC0};
    // Only the delimiter and the escape byte are replaced; 11 and 13 pass unchanged.
    for (uint8_t b : packet) {
        if (b == 0xC0) {
            w.push_back(0xDB);
            w.push_back(0xDC);
        } else if (b == 0xDB) {
            w.push_back(0xDB);
            w.push_back(0xDD);
        } else {
            w.push_back(b);
        }
    }
    w.push_back(0xC0);
    return w;
}

inline std::vector<uint8_t> test_frame(bool reliable, uint8_t seq, uint8_t ack, uint8_t channel,
                                       const std::vector<uint8_t> &payload)
{
    return test_slip(test_packet(reliable, seq, ack, channel, payload));
}

// Splits a byte stream into frames; malformed ones come back with crc_ok false.
inline std::vector<WireFrame> test_parse_wire(const std::vector<uint8_t> &wire)
{
    std::vector<WireFrame> frames;
    std::vector<uint8_t> cur;
    bool in = false, esc = false;
    for (uint8_t b : wire) {
        if (b == 0xC0) {
            // A delimiter may both end one frame and open the next, so empty stretches between two
            // are skipped.
            if (in && !cur.empty()) {
                WireFrame f{};
                if (cur.size() >= 4) {
                    f.reliable = cur[0] & 0x80;
                    f.seq = cur[0] & 7;
                    f.ack = (cur[0] >> 3) & 7;
                    f.channel = cur[1] & 0xF;
                    uint32_t len = (uint32_t)cur[2] << 4 | cur[1] >> 4;
                    bool hdr_ok = ((cur[0] + cur[1] + cur[2] + cur[3]) & 0xFF) == 0xFF;
                    // Six is the four header bytes plus two of CRC. A frame that fails here, or
                    // has no CRC, keeps an empty payload and crc_ok false.
                    if (hdr_ok && (cur[0] & 0x40) && cur.size() == 6 + len) {
                        std::vector<uint8_t> body(cur.begin(), cur.end() - 2);
                        f.crc_ok = test_crc_ccitt(body) == (uint16_t)(cur[cur.size() - 2] << 8 | cur.back());
                        f.payload.assign(cur.begin() + 4, cur.end() - 2);
                    }
                }
                frames.push_back(f);
            }
            cur.clear();
            in = true;
            continue;
        }
        if (esc) {
            cur.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b == 0xDE ? 0x11 : 0x13);
            esc = false;
        } else if (b == 0xDB) {
            esc = true;
        } else {
            cur.push_back(b);
        }
    }
    // Bytes after the last delimiter are an unfinished frame and are not returned.
    return frames;
}
