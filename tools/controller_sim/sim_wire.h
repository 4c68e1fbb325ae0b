#pragma once
// Three-wire UART transport as the controller sees it: packet header,
// data-integrity check and SLIP coding.

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sim {

enum PacketType : uint8_t {
    TYPE_ACK = 0,
    TYPE_HCI_COMMAND = 1,
    TYPE_ACL = 2,
    TYPE_SCO = 3,
    TYPE_HCI_EVENT = 4,
    TYPE_VENDOR = 14,
    TYPE_LINK_CONTROL = 15,
};

struct Packet {
    bool reliable = false;
    uint8_t seq = 0;
    uint8_t ack = 0;
    bool has_crc = true;
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

// CRC-CCITT (x^16 + x^12 + x^5 + 1), bits taken least significant first,
// register preset to all ones; returned in transmission order.
uint16_t integrity_check(const uint8_t *bytes, size_t count);

// Header + payload (+ check), before SLIP.
std::vector<uint8_t> build_packet(const Packet &p);

enum class ParseResult { ok, too_short, bad_header_checksum, bad_length, bad_crc };
ParseResult parse_packet(const std::vector<uint8_t> &bytes, Packet *out);
const char *parse_result_name(ParseResult r);

// 0xC0 ... 0xC0 with 0xC0 -> DB DC and 0xDB -> DB DD.
std::vector<uint8_t> slip_wrap(const std::vector<uint8_t> &bytes);

class SlipReader {
public:
    // Appends every complete frame found in the bytes to frames; a broken
    // escape drops the frame and is counted.
    void feed(const uint8_t *bytes, size_t count, std::vector<std::vector<uint8_t>> *frames);
    unsigned escape_errors() const { return escape_errors_; }

private:
    std::vector<uint8_t> cur_;
    bool in_frame_ = false;
    bool escaped_ = false;
    bool broken_ = false;
    unsigned escape_errors_ = 0;
};

}  // namespace sim
