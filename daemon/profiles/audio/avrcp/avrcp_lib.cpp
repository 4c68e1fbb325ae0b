// AVRCP request builders, the frame indication record of a received frame,
// and the release of the buffers AVRCP primitives own.
#include <string.h>

#include "avrcp_prim.h"
#include "stack_util.h"

namespace {

// The AVCTP C/R bit: set in a response, clear in a command.
constexpr uint8_t kResponseBit = 0x02;
// The response bit together with the IPID bit, so label 5 gives a first byte of 0x53.
constexpr uint8_t kInvalidProfileBits = 0x03;

// Lays out one AVCTP frame in a buffer that the request owns; AvrcpFreePrimitiveBuffers releases
// it later. The operands are copied, so the caller keeps its own buffer. Null comes back when the
// frame length would not fit the 16-bit length field.
AVRCP_FRAME_REQ_T *frame_req(uint16_t type, bool response, uint16_t queue, uint8_t label, uint16_t profile,
                             uint8_t code, uint8_t subunit_type, uint8_t subunit_id, uint32_t operand_length,
                             const uint8_t *operands, uint8_t connection) {
    // Only a response takes this short form, which stops after the profile: no code, subunit or
    // operands are written, and the operand arguments are ignored. A command whose code happens to
    // have the same value still gets a full frame.
    if (response && code == AVRCP_RESPONSE_INVALID_PROFILE) {
        auto *r = new_prim<AVRCP_FRAME_REQ_T>(type);
        r->queue = queue;
        r->connection = connection;
        r->length = AVRCP_INVALID_PROFILE_FRAME_BYTES;
        r->frame = static_cast<uint8_t *>(sched_alloc(AVRCP_INVALID_PROFILE_FRAME_BYTES));
        r->frame[0] = static_cast<uint8_t>(label << 4 | kInvalidProfileBits);
        r->frame[1] = static_cast<uint8_t>(profile >> 8);
        r->frame[2] = static_cast<uint8_t>(profile);
        return r;
    }
    // The header size is subtracted from the limit instead of added to operand_length, because a
    // length near 0xFFFFFFFF would wrap to a small sum and pass. The test comes before the null
    // check below, so an oversized length fails even without operands.
    if (operand_length > 0xFFFFu - AVRCP_FRAME_HEADER_BYTES) return nullptr;
    // A length given without operands would make memcpy read from null, so the frame is sent with
    // its header alone.
    if (operands == nullptr) operand_length = 0;
    auto *r = new_prim<AVRCP_FRAME_REQ_T>(type);
    r->queue = queue;
    r->connection = connection;
    r->length = static_cast<uint16_t>(operand_length + AVRCP_FRAME_HEADER_BYTES);
    r->frame = static_cast<uint8_t *>(sched_alloc(r->length));
    // The packet type bits stay 0, which is AVCTP_SINGLE. Label 3 gives 0x30 for a command and
    // 0x32 for a response; only the low four bits of the label survive the cast.
    r->frame[0] = static_cast<uint8_t>(label << 4 | (response ? kResponseBit : 0));
    // High byte first, the order in which AvrcpFrameIndBuild reads it back.
    r->frame[1] = static_cast<uint8_t>(profile >> 8);
    r->frame[2] = static_cast<uint8_t>(profile);
    r->frame[3] = code;
    // The type fills the upper five bits and the id the lower three: type 9 with id 0 gives 0x48.
    r->frame[4] = static_cast<uint8_t>(subunit_type << 3 | (subunit_id & 7));
    // memcpy must not be given a null source, even for zero bytes.
    if (operand_length != 0) memcpy(r->frame + AVRCP_FRAME_HEADER_BYTES, operands, operand_length);
    return r;
}

// A missing name stays null and never reaches cmnStrDup.
char *text_copy(const char *s) { return s != nullptr ? cmnStrDup(s) : nullptr; }

// Frees the two strings but not info itself, which is embedded in the indication.
void free_record_info(AVRCP_RECORD_INFO_T *info) {
    pfree(info->provider_name);
    pfree(info->service_name);
}

}  // namespace

extern "C" AVRCP_REGISTER_SDP_RECORD_REQ_T *AvrcpRegisterSdpRecordReqBuild(uint16_t queue, uint16_t service_class,
                                                                           uint16_t version, uint16_t features,
                                                                           const char *service_name,
                                                                           const char *provider_name) {
    auto *r = new_prim<AVRCP_REGISTER_SDP_RECORD_REQ_T>(AVRCP_REGISTER_SDP_RECORD_REQ);
    r->queue = queue;
    r->service_class = service_class;
    r->version = version;
    r->features = features;
    r->provider_name = text_copy(provider_name);
    r->service_name = text_copy(service_name);
    return r;
}

extern "C" AVRCP_ACTIVATE_REQ_T *AvrcpActivateReqBuild(uint16_t queue) {
    auto *r = new_prim<AVRCP_ACTIVATE_REQ_T>(AVRCP_ACTIVATE_REQ);
    r->queue = queue;
    return r;
}

extern "C" AVRCP_CONNECT_REQ_T *AvrcpConnectReqBuild(uint16_t queue, const BdAddr *peer) {
    auto *r = new_prim<AVRCP_CONNECT_REQ_T>(AVRCP_CONNECT_REQ);
    r->queue = queue;
    cmnBdAddrCopy(&r->peer, peer);
    return r;
}

extern "C" AVRCP_DISCONNECT_REQ_T *AvrcpDisconnectReqBuild(uint16_t connection) {
    auto *r = new_prim<AVRCP_DISCONNECT_REQ_T>(AVRCP_DISCONNECT_REQ);
    r->connection = connection;
    return r;
}

// Differs from AvrcpDataReqBuild in the primitive type alone; the manager hands both to
// avrcpSendFrame. The result is null for an oversized operand length, so check it before posting.
extern "C" AVRCP_COMMAND_REQ_T *AvrcpCommandReqBuild(uint16_t queue, uint8_t label, uint16_t profile, uint8_t ctype,
                                                     uint8_t subunit_type, uint8_t subunit_id,
                                                     uint32_t operand_length, const uint8_t *operands,
                                                     uint8_t connection) {
    return frame_req(AVRCP_COMMAND_REQ, false, queue, label, profile, ctype, subunit_type, subunit_id,
                     operand_length, operands, connection);
}

// With AVRCP_RESPONSE_INVALID_PROFILE as the response code, the subunit and operands are dropped
// and the short frame is built.
extern "C" AVRCP_RESPONSE_REQ_T *AvrcpResBuild(uint16_t queue, uint8_t label, uint16_t profile, uint8_t response,
                                               uint8_t subunit_type, uint8_t subunit_id, uint32_t operand_length,
                                               const uint8_t *operands, uint8_t connection) {
    return frame_req(AVRCP_RESPONSE_REQ, true, queue, label, profile, response, subunit_type, subunit_id,
                     operand_length, operands, connection);
}

extern "C" AVRCP_METADATA_COMMAND_REQ_T *AvrcpDataReqBuild(uint16_t queue, uint8_t label, uint16_t profile,
                                                           uint8_t ctype, uint8_t subunit_type, uint8_t subunit_id,
                                                           uint32_t operand_length, const uint8_t *operands,
                                                           uint8_t connection) {
    return frame_req(AVRCP_METADATA_COMMAND_REQ, false, queue, label, profile, ctype, subunit_type, subunit_id,
                     operand_length, operands, connection);
}

extern "C" AVRCP_METADATA_RESPONSE_REQ_T *AvrcpDataResBuild(uint16_t queue, uint8_t label, uint16_t profile,
                                                            uint8_t response, uint8_t subunit_type,
                                                            uint8_t subunit_id, uint32_t operand_length,
                                                            const uint8_t *operands, uint8_t connection) {
    return frame_req(AVRCP_METADATA_RESPONSE_REQ, true, queue, label, profile, response, subunit_type,
                     subunit_id, operand_length, operands, connection);
}

// Unlike the other builders this one posts to the manager's queue itself and returns nothing. An
// action above AVRCP_BUTTON_CLICK sends nothing.
extern "C" void AvrcpPassThroughReqBuild(uint16_t queue, uint8_t connection, uint8_t label, uint8_t operation,
                                         uint8_t action) {
    if (action > AVRCP_BUTTON_CLICK) return;
    auto post = [&](uint8_t opid) {
        // A local array is enough, since frame_req copies the operands before the lambda returns.
        const uint8_t operands[3] = {AVRCP_OP_PASS_THROUGH, opid, 0};
        sched_post(AVRCP_QUEUE, AVRCP_PRIM,
                   AvrcpCommandReqBuild(queue, label, AVRCP_PROFILE_ID, AVRCP_CTYPE_CONTROL, AVRCP_SUBUNIT_PANEL,
                                        0, sizeof operands, operands, connection));
    };
    // A press passes only this test and a release only the next one. A click passes both, so the
    // pressed frame is queued before the released one, under the same label.
    if (action != AVRCP_BUTTON_RELEASE) post(operation);
    if (action != AVRCP_BUTTON_PRESS) post(static_cast<uint8_t>(operation | AVRCP_OPID_RELEASED));
}

// Takes apart the header that frame_req writes, and copies the operands so the record does not
// depend on the received packet. The packet type bits are not looked at, so the frame must already
// be complete.
extern "C" AVRCP_FRAME_IND_T *AvrcpFrameIndBuild(uint16_t type, const uint8_t *frame, uint32_t length,
                                                 uint8_t connection) {
    if (frame == nullptr || length < AVRCP_FRAME_HEADER_BYTES || length > 0xFFFFu) return nullptr;
    auto *r = new_prim<AVRCP_FRAME_IND_T>(type);
    // A first byte of 0x52 gives label 5 and ipid 0.
    r->label = frame[0] >> 4;
    r->ipid = frame[0] & 1;
    r->profile = static_cast<uint16_t>(frame[1] << 8 | frame[2]);
    r->code = frame[3] & 0x0F;
    r->subunit_type = frame[4] >> 3;
    r->subunit_id = frame[4] & 7;
    r->operand_length = static_cast<uint16_t>(length - AVRCP_FRAME_HEADER_BYTES);
    r->operands = static_cast<uint8_t *>(pmemdup_or_null(frame + AVRCP_FRAME_HEADER_BYTES, r->operand_length));
    r->connection = connection;
    return r;
}

// The size must be that of the whole primitive, whose first member is its type. Fields the caller
// does not set stay zero.
extern "C" void *AvrcpUpstreamAlloc(uint16_t type, uint32_t size) {
    auto *p = static_cast<Primitive *>(sched_zalloc(size));
    p->type = type;
    return p;
}

// Releases what hangs off the primitive, not the primitive itself, which the caller still has to
// free. The type field alone decides the cast. The pointers are not cleared, so call it once per
// primitive.
extern "C" void AvrcpFreePrimitiveBuffers(void *primitive) {
    if (primitive == nullptr) return;
    const uint16_t type = static_cast<Primitive *>(primitive)->type;
    switch (type) {
    case AVRCP_REGISTER_SDP_RECORD_REQ: {
        auto *r = static_cast<AVRCP_REGISTER_SDP_RECORD_REQ_T *>(primitive);
        pfree(r->provider_name);
        pfree(r->service_name);
        break;
    }
    case AVRCP_COMMAND_REQ:
    case AVRCP_RESPONSE_REQ:
    case AVRCP_METADATA_COMMAND_REQ:
    case AVRCP_METADATA_RESPONSE_REQ:
        pfree(static_cast<AVRCP_FRAME_REQ_T *>(primitive)->frame);
        break;
    case AVRCP_REMOTE_FEATURES_IND: {
        auto *r = static_cast<AVRCP_REMOTE_FEATURES_IND_T *>(primitive);
        free_record_info(&r->controller);
        free_record_info(&r->target);
        break;
    }
    default:
        // Both ranges are inclusive and every type within them is treated as an AVRCP_FRAME_IND_T.
        // A new type placed inside either range must have that layout, and one with buffers placed
        // outside needs its own case.
        if ((type >= AVRCP_UNIT_INFO_CMD_IND && type <= AVRCP_GROUP_NAVIGATION_CMD_IND) ||
            (type >= AVRCP_UNIT_INFO_CFM && type <= AVRCP_GROUP_NAVIGATION_CFM))
            pfree(static_cast<AVRCP_FRAME_IND_T *>(primitive)->operands);
        break;
    }
}
