// libFuzzer target: the application-parameter readers over one
// Application Parameters header whose triples and length are the input's,
// inside a GET of exactly the input's size.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "obex_packet.h"

uint32_t g_obex_fuzz_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 0xFFF0) return 0;
    // GET, then 4C with the input's first byte as its low length byte.
    const size_t total = 3 + 3 + (size - 1);
    std::vector<uint8_t> packet(total);
    packet[0] = 0x83;
    packet[1] = static_cast<uint8_t>(total >> 8);
    packet[2] = static_cast<uint8_t>(total);
    packet[3] = 0x4C;
    packet[4] = static_cast<uint8_t>((size - 1 + 3) >> 8);
    packet[5] = data[0];
    if (size > 1) memcpy(packet.data() + 6, data + 1, size - 1);
    const uint8_t *p = packet.data();
    uint8_t byte = 0, filter[8], search_length = 0;
    uint16_t value = 0, offset = 0;
    g_obex_fuzz_sink += ObexGetOrder(p, &byte) + ObexGetSearchAttribute(p, &byte) + ObexGetFormat(p, &byte);
    g_obex_fuzz_sink += ObexGetNewMissedCalls(p, &byte) + ObexGetMaxListCount(p, &value);
    g_obex_fuzz_sink += ObexGetListStartOffset(p, &value) + ObexGetPhonebookSize(p, &value) + ObexGetFilter(p, filter);
    if (ObexGetSearchValue(p, &offset, &search_length) && search_length != 0) g_obex_fuzz_sink += p[offset + search_length - 1];
    return 0;
}
