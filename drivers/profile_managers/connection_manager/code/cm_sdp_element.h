#pragma once
// Readers of SDP data elements (type in the upper five bits of the first
// byte, size index in the lower three, big-endian values and lengths). Every
// reader is bounded by the buffer length it is given: an element whose
// header, length field or contents run past the buffer is refused.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SDP_TYPE_NIL = 0x00,
    SDP_TYPE_UINT = 0x08,
    SDP_TYPE_INT = 0x10,
    SDP_TYPE_UUID = 0x18,
    SDP_TYPE_TEXT = 0x20,
    SDP_TYPE_BOOL = 0x28,
    SDP_TYPE_SEQUENCE = 0x30,
    SDP_TYPE_ALTERNATIVE = 0x38,
    SDP_TYPE_URL = 0x40,
};

uint8_t cmnSdpElementSizeBytes(uint8_t descriptor);
// size: the contents' bytes; headerSize: 1 + the length field's bytes.
bool cmnSdpNextElement(uint32_t len, const uint8_t *buf, uint32_t offset, uint8_t *type,
                       uint32_t *size, uint32_t *headerSize);
bool cmnSdpReadElementValue(uint32_t len, const uint8_t *buf, uint32_t offset, uint32_t *value);
// offset: where the matching attribute's value element begins.
bool cmnSdpWalkSequence(uint32_t len, const uint8_t *buf, uint16_t attributeId, uint8_t *type,
                        uint32_t *size, uint32_t *offset);
// The offset of the matching UUID element, -1 when there is none.
int32_t cmnSdpFindServiceClassUuid16(uint32_t len, const uint8_t *buf, uint16_t uuid16);
bool cmnSdpMatchServiceClass128(uint32_t len, const uint8_t *buf, const uint8_t uuid128[16]);
uint8_t cmnSdpGetRfcommChannel(uint32_t len, const uint8_t *buf);  // 0xFF: none
uint8_t cmnSdpGetAdditionalRfcommChannel(uint32_t len, const uint8_t *buf);
bool cmnSdpFindUuid16(uint32_t len, const uint8_t *buf, uint16_t uuid16, uint32_t *offset);
// name holds maxLen bytes, the NUL included.
bool cmnSdpGetServiceName(char *name, uint16_t maxLen, uint32_t len, const uint8_t *buf);

bool cmnSdrGetTextElement(const uint8_t *buf, uint32_t len, const uint8_t **data, uint16_t *textLen,
                          uint16_t *elementSize);
bool cmnSdrGetSequenceHeader(const uint8_t *buf, uint32_t len, uint32_t *seqLen, uint8_t *headerSize);
// size: the integer element's own bytes (descriptor and value).
bool cmnSdrGetUintElement(const uint8_t *buf, uint32_t len, uint32_t *value, uint8_t *size,
                          uint8_t skipSequences);

#ifdef __cplusplus
}
#endif
