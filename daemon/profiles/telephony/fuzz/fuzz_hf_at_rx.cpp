// libFuzzer target over the hands-free AT receive path: the phone's bytes
// reach the connection as data indications, cut into frames by the input
// itself, either during the service-level set-up or on a connected link.
// Input: byte 0 picks the state (bit 0) and the frame size (the rest, at
// least 1); the remaining bytes are what the phone sends.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "hf_conn_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    Scheduler *s = hf_rig_start();
    if (data[0] & 1) {
        hf_rig_connected(s);
    } else {
        hf_rig_incoming_link(s);
        hf_rig_search(s, 0);
        hf_rig_close(s, 0);
    }
    const size_t frame = (data[0] >> 1) + 1u;
    for (size_t at = 1; at < size; at += frame) {
        const size_t n = size - at < frame ? size - at : frame;
        hf_rig_data_cfm();
        hf_rig_data_ind(std::string(reinterpret_cast<const char *>(data + at), n));
        hf_rig_run(s);
    }
    hf_rig_stop(s);
    return 0;
}
