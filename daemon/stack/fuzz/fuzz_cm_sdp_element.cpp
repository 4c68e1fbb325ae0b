// The connection manager's SDP data-element readers over arbitrary bytes:
// every reader must stay inside the buffer it is given.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "cm_sdp_element.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A buffer of exactly the input's size, so any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t *buf = bytes.empty() ? nullptr : bytes.data();
    const uint32_t len = (uint32_t)bytes.size();
    for (uint32_t at = 0; at < len && at < 64; at++) {
        uint8_t type;
        uint32_t element_size;
        uint32_t header;
        uint32_t value;
        cmnSdpNextElement(len, buf, at, &type, &element_size, &header);
        cmnSdpReadElementValue(len, buf, at, &value);
        const uint8_t *text;
        uint16_t text_len;
        uint16_t whole;
        cmnSdrGetTextElement(buf + at, len - at, &text, &text_len, &whole);
        uint32_t seq_len;
        uint8_t seq_header;
        cmnSdrGetSequenceHeader(buf + at, len - at, &seq_len, &seq_header);
        uint8_t uint_size;
        cmnSdrGetUintElement(buf + at, len - at, &value, &uint_size, 1);
    }
    uint8_t type;
    uint32_t element_size;
    uint32_t offset;
    cmnSdpWalkSequence(len, buf, 0x0100, &type, &element_size, &offset);
    cmnSdpFindServiceClassUuid16(len, buf, 0x111E);
    static const uint8_t kHandsFree128[16] = {0x00, 0x00, 0x11, 0x1E, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    cmnSdpMatchServiceClass128(len, buf, kHandsFree128);
    cmnSdpGetRfcommChannel(len, buf);
    cmnSdpGetAdditionalRfcommChannel(len, buf);
    cmnSdpFindUuid16(len, buf, 0x0003, &offset);
    char name[16];
    cmnSdpGetServiceName(name, sizeof name, len, buf);
    return 0;
}
