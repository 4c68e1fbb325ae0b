// libFuzzer target: the AVDTP receive path on the real scheduler between the
// tests' stand-ins, with a sink application that answers every indication.
// The input is a list of events, each a kind byte and, for packets, a length
// byte and that many bytes: kind & 3 = 0 a signal packet, 1 a media packet,
// 2 a command of the application (signal from the next byte), 3 one second
// of time.
#include <stddef.h>
#include <stdint.h>

#include "avdtp_rig.h"
#include "stack_util.h"

namespace {

void application_command(uint8_t pick, uint8_t label)
{
    switch (pick % 6) {
    case 0: {
        auto *r = new_prim<AV_DISCOVER_REQ_T>(AV_DISCOVER_REQ);
        r->label = label;
        avdtp_rig_request(r);
        break;
    }
    case 1:
        avdtp_rig_request(AvGetCapabilitiesReqBuild(0, 1, label));
        break;
    case 2: {
        static const uint8_t caps[] = {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20};
        avdtp_rig_request(AvSetConfigurationReqBuild(0, label, 1, 2, sizeof caps, caps));
        break;
    }
    case 3:
        avdtp_rig_request(AvOpenReqBuild(pick >> 4 & 3, label));
        break;
    default: {
        auto *r = new_prim<AV_STREAM_LABEL_T>(pick % 6 == 4 ? AV_ABORT_REQ : AV_CLOSE_REQ);
        r->stream_handle = pick >> 4 & 3;
        r->label = label;
        avdtp_rig_request(r);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Scheduler *s = avdtp_rig_start(48);
    avdtp_rig.app_responder = avdtp_rig_sink_application;
    size_t at = 0;
    while (at < size) {
        const uint8_t kind = data[at++];
        if ((kind & 3) == 3) {
            avdtp_rig_advance(s, 1000000);
            continue;
        }
        if (at >= size) break;
        const uint8_t n = data[at++];
        if ((kind & 3) == 2) {
            application_command(n, kind >> 4);
        } else {
            const size_t take = n < size - at ? n : size - at;
            avdtp_rig_peer_sends((kind & 3) == 0 ? kAvdtpRigSignalCid : kAvdtpRigMediaCid, Bytes(data + at, data + at + take));
            at += take;
        }
        avdtp_rig_run(s);
        // The media channel comes up once the peer's OPEN was accepted.
        for (const AV_STREAM_T &st : avdtp_rig.av->streams)
            if (st.state == AV_STREAM_OPEN_ACCEPTED) {
                avdtp_rig_media_accepted(kAvdtpRigMediaCid);
                avdtp_rig_run(s);
                break;
            }
    }
    avdtp_rig_stop(s);
    return 0;
}
