// BNEP control packets: the setup exchange that fixes the roles of a
// connection, the filter requests (answered as unsupported) and the answer
// to what the task does not understand.
#include "bnep_core.h"
#include "bnep_lib.h"
#include "dm_lib.h"
#include "sdp_lib.h"
#include "stack_util.h"
#include "trelk_log.h"

namespace {

// The range test relies on the standard role UUIDs being consecutive: PANU 0x1115, NAP 0x1116, GN
// 0x1117. The 0 that setup_request leaves for an unread UUID fails it.
uint8_t is_role(uint16_t uuid) { return uuid >= BNEP_ROLE_PANU && uuid <= BNEP_ROLE_GN; }

// Both sides must be allowed. A UUID that is not a role maps to bit 0, so it can never pass the
// mask test.
uint8_t allows(uint32_t flags, uint16_t loc, uint16_t rem) {
    return (flags & bnep_local_role_bit(loc)) != 0 && (flags & bnep_remote_role_bit(rem)) != 0;
}

// The code goes out high byte first: refusing a setup with 0x0004 sends 01 02 00 04.
void answer(BnepConnection *c, uint8_t type, uint16_t code) {
    uint8_t bytes[4] = {BNEP_CONTROL, type, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    bnep_send_control(c, bytes, sizeof bytes);
}

// Decides the response code without changing any state. In a peer's request dst is the role asked
// of us and src is the peer's own. The size is tested first because both UUIDs are 0 when it is
// bad, and would otherwise be reported as a bad destination.
uint16_t setup_code(const BnepConnection *c, uint8_t size, uint16_t dst, uint16_t src) {
    if (size != 2 && size != 4 && size != 16) {
        return BNEP_SETUP_BAD_UUID_SIZE;
    }
    if (!is_role(dst)) {
        return BNEP_SETUP_BAD_DESTINATION;
    }
    if (!is_role(src)) {
        return BNEP_SETUP_BAD_SOURCE;
    }
    // Without the flag at least one side has to be a PANU, so NAP with GN is refused with 0x0004.
    if (dst != BNEP_ROLE_PANU && src != BNEP_ROLE_PANU && !(c->flags & BNEP_FLAG_NO_PANU_ALLOWED)) {
        return BNEP_SETUP_NOT_ALLOWED;
    }
    if (bnep_phase(c) == BNEP_PHASE_CONNECTED) {
        // A role change: only on the one connection, within the task's flags.
        uint8_t only = bnep_state.connections == c && c->next == nullptr;
        return only && allows(bnep_state.flags, dst, src) ? BNEP_SETUP_OK : BNEP_SETUP_NOT_ALLOWED;
    }
    if (!allows(c->flags, dst, src)) {
        return BNEP_SETUP_NOT_ALLOWED;
    }
    // The role pair is shared by the whole task. With NAP local and PANU remote already set, a new
    // peer asking us to be GN is refused.
    if (bnep_state.loc_role != 0 && (dst != bnep_state.loc_role || src != bnep_state.rem_role)) {
        return BNEP_SETUP_NOT_ALLOWED;
    }
    return BNEP_SETUP_OK;
}

// Here p[0] is the control type, p[1] the UUID size, and the two UUIDs follow back to back: with
// size 4 they start at p + 2 and p + 6.
void setup_request(BnepConnection *c, const uint8_t *p) {
    if ((c->state & BNEP_ST_OURS) && bnep_phase(c) != BNEP_PHASE_CONNECTED) {
        return;  // our own request is out; the peer's answer decides
    }
    uint8_t size = p[1];
    uint16_t dst = 0, src = 0;
    if (size == 2 || size == 4 || size == 16) {
        dst = sdp_uuid_to_uuid16(p + 2, size);
        src = sdp_uuid_to_uuid16(p + 2 + size, size);
    }
    uint16_t code = setup_code(c, size, dst, src);
    // The answer is handed to the transmit path before bnep_connected runs. A refusal changes
    // neither phase nor roles, so the peer may ask again.
    answer(c, BNEP_SETUP_RESPONSE, code);
    if (code != BNEP_SETUP_OK) {
        return;
    }
    if (bnep_phase(c) == BNEP_PHASE_CONNECTED) {
        // A repeated request for the roles already held is answered but not indicated to the user.
        if (dst != bnep_state.loc_role || src != bnep_state.rem_role) {
            bnep_state.loc_role = dst;
            bnep_state.rem_role = src;
            auto *ind = new_prim<BNEP_ROLE_CHANGE_IND_T>(BNEP_ROLE_CHANGE_IND);
            ind->rem_uuid = src;
            ind->loc_uuid = dst;
            bnep_post_user(ind);
        }
        return;
    }
    bnep_state.loc_role = dst;
    bnep_state.rem_role = src;
    bnep_connected(c);
}

// Counts only while our own request is pending; a stray or repeated response is ignored.
void setup_response(BnepConnection *c, const uint8_t *p) {
    if (!(c->state & BNEP_ST_OURS) || bnep_phase(c) != BNEP_PHASE_SETUP) {
        return;
    }
    sched_timer_cancel(c->timer, nullptr, nullptr);
    c->timer = 0;
    uint16_t code = bnep_be16(p + 1);
    if (code == BNEP_SETUP_OK) {
        bnep_connected(c);
        return;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s setup refused with 0x%04X", "bnep_control", code);
    // The user gets the status and the record gets its mark before the close, which is the last
    // use of c here.
    bnep_report_connect(c, BNEP_STATUS_SETUP_REFUSED);
    c->state |= BNEP_ST_FAILING;
    bnep_close_channel(c);
}

}  // namespace

uint32_t bnep_local_role_bit(uint16_t role) {
    switch (role) {
    case BNEP_ROLE_NAP: return BNEP_FLAG_LOCAL_NAP;
    case BNEP_ROLE_GN: return BNEP_FLAG_LOCAL_GN;
    case BNEP_ROLE_PANU: return BNEP_FLAG_LOCAL_PANU;
    default: return 0;
    }
}

uint32_t bnep_remote_role_bit(uint16_t role) {
    switch (role) {
    case BNEP_ROLE_NAP: return BNEP_FLAG_REMOTE_NAP;
    case BNEP_ROLE_GN: return BNEP_FLAG_REMOTE_GN;
    case BNEP_ROLE_PANU: return BNEP_FLAG_REMOTE_PANU;
    default: return 0;
    }
}

// Called for control packets and for control extension headers alike, so p starts at the control
// type, after any packet type byte.
void bnep_control(BnepConnection *c, const uint8_t *p, uint16_t length) {
    if (bnep_control_length(p, length) == BNEP_CONTROL_UNKNOWN) {
        uint8_t bytes[3] = {BNEP_CONTROL, BNEP_CONTROL_NOT_UNDERSTOOD, p[0]};
        bnep_send_control(c, bytes, sizeof bytes);
        return;
    }
    switch (p[0]) {
    case BNEP_SETUP_REQUEST: setup_request(c, p); break;
    case BNEP_SETUP_RESPONSE: setup_response(c, p); break;
    case BNEP_FILTER_NET_TYPE_SET:
    case BNEP_FILTER_MULTI_ADDR_SET:
        // Filters are not kept: every frame is passed.
        if (bnep_phase(c) == BNEP_PHASE_CONNECTED) {
            // Each filter response type is its request type plus one: 3 is answered with 4, and 5
            // with 6.
            answer(c, static_cast<uint8_t>(p[0] + 1), BNEP_FILTER_UNSUPPORTED);
        }
        break;
    default: break;  // not understood, filter responses: taken
    }
}

// Picks one role per side from the flags, NAP before GN, with PANU as the fallback. Since we are
// the sender, dst is the remote role and src the local one, the reverse of setup_request.
void bnep_send_setup_request(BnepConnection *c) {
    uint16_t dst = (c->flags & BNEP_FLAG_REMOTE_NAP)  ? BNEP_ROLE_NAP
                   : (c->flags & BNEP_FLAG_REMOTE_GN) ? BNEP_ROLE_GN
                                                      : BNEP_ROLE_PANU;
    uint16_t src = (c->flags & BNEP_FLAG_LOCAL_NAP)  ? BNEP_ROLE_NAP
                   : (c->flags & BNEP_FLAG_LOCAL_GN) ? BNEP_ROLE_GN
                                                     : BNEP_ROLE_PANU;
    bnep_state.rem_role = dst;
    bnep_state.loc_role = src;
    // Uses 2-byte UUIDs: a PANU calling a NAP sends 01 01 02 11 16 11 15.
    uint8_t bytes[7] = {BNEP_CONTROL, BNEP_SETUP_REQUEST, 2, static_cast<uint8_t>(dst >> 8), static_cast<uint8_t>(dst),
                        static_cast<uint8_t>(src >> 8), static_cast<uint8_t>(src)};
    bnep_send_control(c, bytes, sizeof bytes);
}
