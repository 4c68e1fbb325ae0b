// libFuzzer target: the BNEP packet parser, control packets and extension
// headers from two PANUs of a NAP, on the real scheduler over the recording
// L2CAP stand-in. Input: records {u8 kind, u8 length, bytes}: kind bit 0
// picks the channel; kind 0-1 a packet there, 2-3 a write confirmation
// there, 4 ten seconds passing, 5 a user frame to the first PANU.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bnep_lib.h"
#include "bnep_rig.h"

namespace {

const BdAddr kLocal = {0x445566, 0x33, 0x0222};
const BdAddr kPhones[2] = {{0x0000A1, 0x01, 0x00A0}, {0x0000B2, 0x02, 0x00B0}};
constexpr uint16_t kCids[2] = {0x0041, 0x0042};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Scheduler *s = bnep_rig_start();
    bnep_rig_register(s, kLocal, 0, BNEP_FLAG_LOCAL_NAP | BNEP_FLAG_REMOTE_PANU);
    for (int i = 0; i < 2; i++) {
        bnep_rig_incoming(s, kCids[i], kPhones[i]);
        peer_data(kCids[i], bnep_setup_request(BNEP_ROLE_NAP, BNEP_ROLE_PANU), true);
        peer_write_cfm(kCids[i], 0);
        bnep_rig_run(s);
    }
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t kind = data[at] % 6, n = data[at + 1];
        at += 2;
        if (n > size - at) n = static_cast<uint8_t>(size - at);
        uint16_t cid = kCids[kind & 1];
        switch (kind) {
        case 0:
        case 1:
            // An exact-size copy: any read past the packet is caught.
            peer_data(cid, Bytes(data + at, data + at + n), (n & 1) != 0);
            break;
        case 2:
        case 3: peer_write_cfm(cid, 0); break;
        case 4: bnep_rig.now_us += 10000000; break;
        default: {
            MBLK_T *frame = mblk_create(n);
            if (n != 0) memcpy(mblk_data_ptr(frame), data + at, n);
            uint16_t to[3], from[3];
            cmnBdAddrToWords(to, &kPhones[0]);
            cmnBdAddrToWords(from, &kLocal);
            sched_post(BNEP_QUEUE, BNEP_PRIM, bnep_data_req(0x0800, 1, n, frame, to, from));
            break;
        }
        }
        at += n;
        bnep_rig_run(s);
        l2cap_mock_sent.clear();
    }
    bnep_rig_stop(s);
    return 0;
}
