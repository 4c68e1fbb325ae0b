// libFuzzer target: the AVRCP manager's receive path (AVCTP reassembly,
// label checks, classification) on the real scheduler between the tests'
// stand-ins, and the metadata and pass-through parsers over every frame it
// passes up. The input is a list of events, each a kind byte and a length
// byte with that many bytes: kind & 3 = 0 a packet of the phone, 1 a
// command of the head unit (label from the kind's high bits, the bytes its
// operands), 2 a metadata answer of the head unit, 3 a data confirm.
#include <stddef.h>
#include <stdint.h>

#include "avrcp_metadata.h"
#include "avrcp_rig.h"

namespace {

constexpr uint16_t kCid = 0x41;

void bring_up(Scheduler *s) {
    BdAddr peer = avrcp_rig_addr(1);
    avrcp_rig_post(AVRCP_PRIM, AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_CONTROLLER, 0x0103, 2,
                                                              "CT", "P"));
    avrcp_rig_run(s);
    avrcp_rig_record_cfm(CM_SDS_REGISTER_CFM, 0x10003, 0);
    avrcp_rig_run(s);
    avrcp_rig_post(AVRCP_PRIM, AvrcpConnectReqBuild(avrcp_rig_app(), &peer));
    avrcp_rig_run(s);
    avrcp_rig_channel_cfm(CM_L2CA_CONNECT_CFM, kCid, CM_RESULT_SUCCESS, peer, 48);
    avrcp_rig_run(s);
}

// What the controller application does with a frame indication.
void parse(const AvrcpRigMessage &m) {
    if (m.queue == CM_QUEUE) return;
    const bool command = m.type == AVRCP_METADATA_CMD_IND;
    if (command || m.type == AVRCP_METADATA_CFM) {
        uint8_t pdu = 0;
        void *decoded = AvrcpMetadataParse(m.as<AVRCP_FRAME_IND_T>(), command, &pdu);
        if (decoded != nullptr) AvrcpMetadataFree(pdu, command, decoded);
    } else if (m.type == AVRCP_GROUP_NAVIGATION_CMD_IND || m.type == AVRCP_GROUP_NAVIGATION_CFM) {
        auto *ind = m.as<AVRCP_FRAME_IND_T>();
        uint8_t released = 0;
        uint16_t operation = 0;
        AvrcpGroupNavigationParse(ind->operands, ind->operand_length, &released, &operation);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Scheduler *s = avrcp_rig_start();
    bring_up(s);
    AvrcpMetadataReassemblyReset();
    size_t at = 0;
    size_t seen = avrcp_rig.log.size();
    while (at + 1 < size) {
        const uint8_t kind = data[at++];
        const uint8_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        const Bytes bytes(data + at, data + at + take);
        at += take;
        switch (kind & 3) {
        case 0: avrcp_rig_data_ind(kCid, bytes); break;
        case 1:
            avrcp_rig_post(AVRCP_PRIM, AvrcpCommandReqBuild(avrcp_rig_app(), kind >> 4, AVRCP_PROFILE_ID, 1, 9, 0,
                                                            static_cast<uint32_t>(take), bytes.data(), 0));
            break;
        case 2:
            avrcp_rig_post(AVRCP_PRIM, AvrcpDataResBuild(avrcp_rig_app(), kind >> 4, AVRCP_PROFILE_ID, 12, 9, 0,
                                                         static_cast<uint32_t>(take), bytes.data(), 0));
            break;
        default: avrcp_rig_data_cfm(kCid); break;
        }
        avrcp_rig_run(s);
        for (; seen < avrcp_rig.log.size(); seen++) parse(avrcp_rig.log[seen]);
    }
    AvrcpMetadataReassemblyReset();
    avrcp_rig_stop(s);
    return 0;
}
