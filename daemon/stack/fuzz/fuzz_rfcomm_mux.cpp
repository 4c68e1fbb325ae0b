// libFuzzer target: RFCOMM's receive path on the real scheduler over the
// tests' scripted L2CAP, from an open multiplexer with one credit-flow DLC,
// so that frames meet the multiplexer and DLCs in every state. Input:
// records {u8 kind, u8 length, bytes}: kind 0 a frame from the phone, 1 a
// user step, 2 time passing, 3 a write confirmation, 4 the channel lost.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "rfc_if.h"
#include "rfcomm_core.h"
#include "rfcomm_harness.h"

namespace {

void user_step(RfcHarness &h, const uint8_t *b, size_t n) {
    const uint8_t what = n ? b[0] : 0;
    const uint8_t arg = n > 1 ? b[1] : 0;
    switch (what % 8) {
    case 0: {
        RfcPnParams pn{static_cast<uint16_t>(arg + 1), static_cast<uint8_t>(arg & 1), static_cast<uint16_t>(arg & 7)};
        rfc_parneg_rsp(1, 1, &pn);
        break;
    }
    case 1: rfc_establish_rsp(1, 1, arg & 1); break;
    case 2: {
        const uint16_t len = static_cast<uint16_t>(n > 2 ? n - 2 : 0);
        uint8_t *buf = len ? static_cast<uint8_t *>(sched_alloc(len)) : nullptr;
        if (len) {
            memcpy(buf, b + 2, len);
        }
        if (arg & 1) {
            rfc_if_datasend_req(1, 1, arg >> 1, len, buf);
        } else {
            rfc_if_datawrite_req(1, 1, arg >> 1, len, buf);
        }
        break;
    }
    case 3: rfc_control_req(1, 1, arg, static_cast<uint8_t>(arg >> 4)); break;
    case 4: rfc_dlc_release_req(1, 1); break;
    case 5: {
        RfcPnParams pn{127, 1, 7};
        rfc_parneg_req(1, 1, arg & 31, &pn);
        break;
    }
    case 6: rfc_establish_req(1, 1, arg & 31); break;
    default: rfc_release_req(1); break;
    }
    h.run();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    RfcHarness h;
    h.open_incoming_mux();
    h.open_incoming_dlc();
    h.confirm_writes = false;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t kind = data[at];
        size_t n = data[at + 1];
        at += 2;
        if (n > size - at) {
            n = size - at;
        }
        const uint8_t *b = data + at;
        at += n;
        switch (kind % 5) {
        case 0: h.frame(Bytes(b, b + n)); break;
        case 1: user_step(h, b, n); break;
        case 2: h.advance_ms(n ? b[0] * 1000u : 1000u); break;
        case 3: h.confirm_write(n && b[0] == 0xFF ? 1 : 0); break;
        default: h.disconnect_ind(); break;
        }
        h.take_user();
    }
    return 0;
}
