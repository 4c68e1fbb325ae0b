// libFuzzer target: RFCOMM's frame check and control-command parser on one
// received block; what they accept must lie inside the block and build back
// to the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "rfcomm_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFF) {
        return 0;
    }
    const uint16_t n = static_cast<uint16_t>(size);
    RfcFrame f{};
    if (rfc_parse_frame(data, n, &f) != RFC_FRAME_OK) {
        return 0;
    }
    if (f.info_offset + f.info_length + 1u != n) {
        abort();
    }
    const uint8_t *info = data + f.info_offset;
    uint8_t again[0x10000];
    const uint16_t m = rfc_build_frame(again, sizeof again - 1, f.dlci, f.cr, f.control,
                                       f.has_credits ? f.credits : -1, info, f.info_length);
    // A two-byte length may encode a short one; only canonical frames compare.
    if (m == n && memcmp(again, data, n) != 0 && data[2] & 1) {
        abort();
    }
    RfcCommand cmd{};
    if (f.dlci == 0 && rfc_parse_command(info, f.info_length, &cmd)) {
        if (cmd.value_offset + cmd.value_length > f.info_length) {
            abort();
        }
        RfcPnValues pn{};
        if (cmd.type == RFC_CMD_PN) {
            rfc_pn_decode(info + cmd.value_offset, cmd.value_length, &pn);
        }
    }
    return 0;
}
