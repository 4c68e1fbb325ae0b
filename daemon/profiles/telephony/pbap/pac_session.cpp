// The phone-book client's OBEX session: CONNECT with optional
// authentication, the pulls and their continues, set-path, abort and
// disconnect, and the server's answers to each.
#include <string.h>

#include "cm_prim.h"
#include "obex_text.h"
#include "pac_instance.h"
#include "stack_util.h"
#include "trelk_log.h"

namespace {

// Tracks one OBEX exchange at a time, with pac->pending naming the request that waits for an
// answer. A request enters at pacSessionRequest, is built into a packet, noted in pending and
// sent; the answer enters at pacSessionResponse, which picks its path by pending and posts an
// indication or a confirm upward. A pull alternates: each body part goes up, and the application's
// continue request fetches the next part or collects the confirm. The connect phase has its own
// pair, pacSendObexConnect and pacConnectResponse, with pacAuthenticateRes between two CONNECTs
// when the server challenges.
constexpr const char *kPhonebookType = "x-bt/phonebook";
constexpr const char *kListingType = "x-bt/vcard-listing";
constexpr const char *kEntryType = "x-bt/vcard";
// One header id byte and the four bytes of the connection id.
constexpr uint16_t kConnectionIdSize = 5;
// A header id, two length bytes and the UUID; this has to match what ObexPutTarget writes.
constexpr uint16_t kTargetSize = 3 + OBEX_UUID_BYTES;
constexpr uint16_t kAppParamsLimit = 255;

// Index of the confirm record and the upstream types of one pull kind.
struct PullKind {
    // Also the value pending holds while a pull of this kind runs, which is how an answer finds
    // its row.
    uint8_t request;
    uint8_t confirm_index;
    uint16_t ind_type;
    uint16_t cfm_type;
};
// The builders name the rows by position, kPulls[0] to kPulls[2], and confirm_index equals that
// position, so the order must stay.
constexpr PullKind kPulls[] = {
    {PAC_PULL_PB_REQ, 0, PAC_PULL_PB_IND, PAC_PULL_PB_CFM},
    {PAC_PULL_VCARD_LIST_REQ, 1, PAC_PULL_VCARD_LIST_IND, PAC_PULL_VCARD_LIST_CFM},
    {PAC_PULL_VCARD_ENTRY_REQ, 2, PAC_PULL_VCARD_ENTRY_IND, PAC_PULL_VCARD_ENTRY_CFM},
};

// Returns null for pending values that are no pull, such as a set-path or a disconnect;
// pacSessionResponse tells the two groups apart by that.
const PullKind *pull_of(uint8_t request) {
    for (const PullKind &k : kPulls) {
        if (k.request == request) return &k;
    }
    return nullptr;
}

// Expects one of the three continue types: anything that is not the first two counts as an entry
// pull, so the result has a row in kPulls.
uint8_t pull_of_continue(uint16_t type) {
    switch (type) {
    case PAC_PULL_PB_CONTINUE_REQ: return PAC_PULL_PB_REQ;
    case PAC_PULL_VCARD_LIST_CONTINUE_REQ: return PAC_PULL_VCARD_LIST_REQ;
    default: return PAC_PULL_VCARD_ENTRY_REQ;
    }
}

// Leaves pending alone, so a caller that ends a running exchange has to clear it first.
void response_cfm(PAC_INSTANCE_T *pac, uint16_t type, uint8_t response) {
    auto *cfm = new_prim<PAC_RESPONSE_CFM_T>(type);
    cfm->response = response;
    pacPostUp(pac, cfm);
}

// The confirm of a pull kind; the exchange is over.
void pull_cfm(PAC_INSTANCE_T *pac, const PullKind &k, uint8_t response) {
    pac->pending = PAC_PENDING_NONE;
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "PacHandler: pull confirm 0x%02X, phone book size %u",
                        static_cast<unsigned>(response),
                        static_cast<unsigned>(pac->confirms[k.confirm_index].phonebook_size));
    // The entry confirm has no size fields, so it goes up in the short form.
    if (k.request == PAC_PULL_VCARD_ENTRY_REQ) {
        response_cfm(pac, k.cfm_type, response);
        return;
    }
    auto *cfm = new_prim<PAC_PULL_CFM_T>(k.cfm_type);
    cfm->response = response;
    cfm->phonebook_size = pac->confirms[k.confirm_index].phonebook_size;
    cfm->new_missed_calls = pac->confirms[k.confirm_index].new_missed_calls;
    pacPostUp(pac, cfm);
}

// The confirm of whatever is pending, with a response code.
void pending_cfm(PAC_INSTANCE_T *pac, uint8_t response) {
    const PullKind *k = pull_of(pac->pending);
    if (k != nullptr) {
        pull_cfm(pac, *k, response);
        return;
    }
    uint16_t type = 0;
    switch (pac->pending) {
    case PAC_SET_FOLDER_REQ: type = PAC_SET_FOLDER_CFM; break;
    case PAC_SET_BACK_FOLDER_REQ: type = PAC_SET_BACK_FOLDER_CFM; break;
    case PAC_SET_ROOT_FOLDER_REQ: type = PAC_SET_ROOT_FOLDER_CFM; break;
    // For abort, disconnect, connect and none there is no confirm here, and pending stays as it
    // is.
    default: return;
    }
    pac->pending = PAC_PENDING_NONE;
    response_cfm(pac, type, response);
}

// Allocates exactly length bytes and writes the code and length at once, before the headers exist.
// The caller's sum must therefore equal what it writes afterwards: too small a sum overruns the
// buffer, and either error makes the prefix disagree with the packet.
uint8_t *start_packet(uint16_t length, uint8_t code, uint8_t **at) {
    auto *packet = static_cast<uint8_t *>(sched_alloc(length));
    *at = ObexPutLengthPrefix(packet, code, length);
    return packet;
}

// The length sent is measured from the write position, not taken from the prefix. Callers neither
// free nor touch the packet after this call.
void send(PAC_INSTANCE_T *pac, uint8_t *packet, uint8_t *end) {
    ObexSend(&pac->obex, static_cast<uint16_t>(end - packet), packet);
}

// Only the connection id goes along: the name, type and parameters were given in the first GET of
// the pull.
void send_continue_get(PAC_INSTANCE_T *pac) {
    uint8_t *at = nullptr;
    uint8_t *packet = start_packet(3 + kConnectionIdSize, OBEX_GET_FINAL, &at);
    send(pac, packet, ObexPutConnectionId(at, pac->connection_id));
}

// Builds the full path from the storage and the requested name. A missing name is confirmed as not
// found without sending anything, and pending is set only once the packet is built.
void pull_phonebook(PAC_INSTANCE_T *pac, PAC_PULL_PB_REQ_T *req) {
    if (req->name == nullptr) {
        pull_cfm(pac, kPulls[0], PAC_RESULT_NOT_FOUND);
        return;
    }
    // Room for the 8 and 5 characters plus a terminator each.
    uint16_t telecom[9], sim[6];
    obexAsciiToUtf16(telecom, "telecom/");
    obexAsciiToUtf16(sim, "SIM1/");
    uint16_t *tail = obexUtf16Join(telecom, req->name);
    // A SIM pull of "pb.vcf" becomes "SIM1/telecom/pb.vcf", a phone pull "telecom/pb.vcf". The
    // phone case is joined with no prefix so that name is a separate allocation either way and
    // tail can be freed at once.
    uint16_t *name = req->storage == PAC_STORAGE_SIM ? obexUtf16Join(sim, tail) : obexUtf16Join(nullptr, tail);
    pfree(tail);
    if (ObexNameSize(name) > pac->packet_size) {
        pfree(name);
        pull_cfm(pac, kPulls[0], PAC_RESULT_TOO_LARGE);
        return;
    }
    // Header start 3, filter 10, format 3, list count 4, and 4 more for a non-zero offset: 20 or
    // 24 bytes. The condition must stay the same as the one that writes the offset below.
    uint16_t params = 3 + 10 + 3 + 4 + (req->list_start_offset != 0 ? 4 : 0);
    uint16_t length = static_cast<uint16_t>(3 + kConnectionIdSize + ObexNameSize(name) + ObexTypeSize(kPhonebookType) +
                                            params);
    uint8_t *at = nullptr;
    uint8_t *packet = start_packet(length, OBEX_GET_FINAL, &at);
    at = ObexPutConnectionId(at, pac->connection_id);
    at = ObexPutName(at, name);
    at = ObexPutType(at, kPhonebookType);
    uint8_t *ap = at;
    at = ObexPutAppParamsStart(at);
    at = ObexPutFilter(ap, at, req->filter);
    at = ObexPutFormat(ap, at, req->format);
    at = ObexPutMaxListCount(ap, at, req->max_list_count);
    if (req->list_start_offset != 0) at = ObexPutListStartOffset(ap, at, req->list_start_offset);
    pfree(name);
    pac->pending = PAC_PULL_PB_REQ;
    pac->object_complete = 0;
    pac->empty_continues = 0;
    // Clears the sizes of the previous pull of this kind, which the next confirm would otherwise
    // report again.
    pac->confirms[0] = PacPullConfirm{};
    send(pac, packet, at);
}

void pull_listing(PAC_INSTANCE_T *pac, PAC_PULL_VCARD_LIST_REQ_T *req) {
    // Counts the terminator too. A null value leaves the search out, while an empty string counts
    // as 1 and still sends the search triple.
    size_t search = req->search_value != nullptr ? strlen(req->search_value) + 1 : 0;
    // Without a search this is 17. A search for "Ann" counts 4 bytes, plus 2 for tag and length,
    // giving 23. The limit of 255 is reached at 236 bytes, a value of 235 characters.
    size_t params = 3 + 3 + (search != 0 ? search + 2 : 0) + 3 + 4 + 4;
    size_t length = 3 + kConnectionIdSize + ObexTypeSize(kListingType) + ObexNameSize(req->name) + params;
    // A search value over 254 bytes fits no triple.
    if (length > pac->packet_size || params > kAppParamsLimit) {
        pull_cfm(pac, kPulls[1], PAC_RESULT_TOO_LARGE);
        return;
    }
    uint8_t *at = nullptr;
    uint8_t *packet = start_packet(static_cast<uint16_t>(length), OBEX_GET_FINAL, &at);
    at = ObexPutConnectionId(at, pac->connection_id);
    at = ObexPutType(at, kListingType);
    at = ObexPutName(at, req->name);
    // Keeps the start of the parameter header, which each triple writer takes along with the
    // current write position.
    uint8_t *ap = at;
    at = ObexPutAppParamsStart(at);
    at = ObexPutOrder(ap, at, req->order);
    if (search != 0) at = ObexPutSearchValue(ap, at, req->search_value);
    at = ObexPutSearchAttribute(ap, at, req->search_attribute);
    at = ObexPutMaxListCount(ap, at, req->max_list_count);
    at = ObexPutListStartOffset(ap, at, req->list_start_offset);
    pac->pending = PAC_PULL_VCARD_LIST_REQ;
    pac->object_complete = 0;
    pac->empty_continues = 0;
    pac->confirms[1] = PacPullConfirm{};
    send(pac, packet, at);
}

// Works like the other two pulls but sends only the filter and the format, so its parameters are a
// fixed 16 bytes.
void pull_entry(PAC_INSTANCE_T *pac, PAC_PULL_VCARD_ENTRY_REQ_T *req) {
    uint16_t length = static_cast<uint16_t>(3 + kConnectionIdSize + ObexTypeSize(kEntryType) + ObexNameSize(req->name) +
                                            3 + 10 + 3);
    if (length > pac->packet_size) {
        pull_cfm(pac, kPulls[2], PAC_RESULT_TOO_LARGE);
        return;
    }
    uint8_t *at = nullptr;
    uint8_t *packet = start_packet(length, OBEX_GET_FINAL, &at);
    at = ObexPutConnectionId(at, pac->connection_id);
    at = ObexPutType(at, kEntryType);
    at = ObexPutName(at, req->name);
    uint8_t *ap = at;
    at = ObexPutAppParamsStart(at);
    at = ObexPutFilter(ap, at, req->filter);
    at = ObexPutFormat(ap, at, req->format);
    pac->pending = PAC_PULL_VCARD_ENTRY_REQ;
    pac->object_complete = 0;
    pac->empty_continues = 0;
    pac->confirms[2] = PacPullConfirm{};
    send(pac, packet, at);
}

void continue_pull(PAC_INSTANCE_T *pac, uint16_t type) {
    const PullKind &k = *pull_of(pull_of_continue(type));
    // The last part has already gone up and the server has nothing left to give, so the confirm is
    // produced here and no further GET is sent.
    if (pac->object_complete) {
        pull_cfm(pac, k, PAC_RESULT_SUCCESS);
        return;
    }
    pac->pending = k.request;
    send_continue_get(pac);
}

// Serves three moves. A name enters that folder, the back flag without a Name header goes up one
// level, and with_name with a null name sends an empty Name header, which OBEX takes as the root.
void set_path(PAC_INSTANCE_T *pac, uint8_t request, uint8_t flags, const uint16_t *name, bool with_name) {
    // SETPATH has 5 fixed bytes where the other requests here have 3, as flags and constants
    // follow the length.
    uint16_t length = static_cast<uint16_t>(5 + kConnectionIdSize + (with_name ? ObexNameSize(name) : 0));
    uint8_t *at = nullptr;
    uint8_t *packet = start_packet(length, OBEX_SETPATH, &at);
    at = ObexPutSetpathFields(at, flags);
    at = ObexPutConnectionId(at, pac->connection_id);
    if (with_name) at = ObexPutName(at, name);
    pac->pending = request;
    send(pac, packet, at);
}

// The timer callback gets no instance, so it uses the global one, which may be gone by then. The
// server did not settle the abort in time, and the channel is closed.
void abort_timeout(uint16_t, void *) {
    PAC_INSTANCE_T *pac = g_pac;
    if (pac == nullptr) return;
    // The timer has fired, so its handle is dropped before any later code could try to cancel it.
    pac->abort.timer = 0;
    pac->abort.timer_armed = 0;
    pacCloseChannel(pac);
}

void abort_confirm(PAC_INSTANCE_T *pac) {
    // Either timer may still run: a second answer can arrive before the delayed confirm is due,
    // and the overall timeout runs until the abort is settled.
    pacCancelTimer(&pac->abort.confirm_timer);
    pacCancelTimer(&pac->abort.timer);
    pac->abort = PacAbortState{};
    pac->pending = PAC_PENDING_NONE;
    pacPostUp(pac, new_prim<PAC_TYPE_ONLY_T>(PAC_ABORT_CFM));
}

void deferred_abort_confirm(uint16_t, void *) {
    PAC_INSTANCE_T *pac = g_pac;
    if (pac == nullptr) return;
    // Forgets the fired timer first, since abort_confirm cancels whatever handle it finds.
    pac->abort.confirm_timer = 0;
    abort_confirm(pac);
}

void send_abort(PAC_INSTANCE_T *pac) {
    // Cleared before sending, so later data confirms do not send the ABORT again.
    pac->abort.waiting = 0;
    uint8_t *at = nullptr;
    uint8_t *packet = start_packet(3 + kConnectionIdSize, OBEX_ABORT, &at);
    send(pac, packet, ObexPutConnectionId(at, pac->connection_id));
}

void abort(PAC_INSTANCE_T *pac) {
    // A repeated abort starts over. The timers go before the state is wiped, because the wipe
    // loses their handles.
    pacCancelTimer(&pac->abort.confirm_timer);
    pacCancelTimer(&pac->abort.timer);
    pac->abort = PacAbortState{};
    // Replaces the pull or set-path that was pending, so its late answer goes to abort_answer and
    // it gets no confirm of its own.
    pac->pending = PAC_ABORT_REQ;
    // The time counts from the request, including any wait for the packet that is still going out.
    pac->abort.timer = sched_timer_add(PAC_ABORT_TIMEOUT_US, abort_timeout, 0, nullptr);
    pac->abort.timer_armed = 1;
    if (pac->obex.pending.packet != nullptr || !pac->obex.ready) {
        pac->abort.waiting = 1;  // goes at the next data confirm
        return;
    }
    send_abort(pac);
}

// Up to two answers can follow an abort: the one ending the interrupted exchange and the one to
// the ABORT itself, and their codes do not tell which is which. Continue then Success confirms at
// the second answer; Success alone confirms after a delay; two answers without a success close the
// channel.
void abort_answer(PAC_INSTANCE_T *pac, uint8_t code) {
    bool success = code == OBEX_RSP_SUCCESS;
    PacAbortState &a = pac->abort;
    if (!a.success_seen && !a.failure_seen) {
        if (success) {
            a.success_seen = 1;
            // This success may belong to the aborted exchange, so the confirm waits a while for a
            // second answer.
            a.confirm_timer = sched_timer_add(PAC_ABORT_CFM_DELAY_US, deferred_abort_confirm, 0, nullptr);
        } else {
            a.failure_seen = 1;  // the end of the aborted exchange
        }
        return;
    }
    // After an earlier success, a second answer of whatever code ends the abort; after an earlier
    // failure, only a success does.
    if (a.success_seen || success) {
        abort_confirm(pac);
        return;
    }
    pacCancelTimer(&a.timer);
    a.timer_armed = 0;
    pacCloseChannel(pac);
}

void disconnect(PAC_INSTANCE_T *pac, PAC_DISCONNECT_REQ_T *req) {
    // An OBEX DISCONNECT is sent only when asked for and when nothing is still going out;
    // otherwise the channel is closed directly. When it is sent, the server's answer closes the
    // channel, whatever its code.
    if (!req->normal || pac->obex.pending.packet != nullptr || !pac->obex.ready) {
        pacCloseChannel(pac);
        return;
    }
    uint8_t *at = nullptr;
    uint8_t *packet = start_packet(3 + kConnectionIdSize, OBEX_DISCONNECT, &at);
    pac->pending = PAC_DISCONNECT_REQ;
    send(pac, packet, ObexPutConnectionId(at, pac->connection_id));
}

// A challenge of the server in any answer: the application is asked for
// the password.
bool take_challenge(PAC_INSTANCE_T *pac, uint8_t kind, const uint8_t *packet) {
    // The nonce and options are kept in the instance because the password arrives later, in
    // pacAuthenticateRes. On false nothing is posted, and the caller decides how to go on.
    if (!ObexParseAuthChallenge(kind, packet, pac->server_nonce, &pac->server_options, nullptr, nullptr)) return false;
    auto *ind = new_prim<PAC_AUTHENTICATE_IND_T>(PAC_AUTHENTICATE_IND);
    ind->server = pac->server;
    ind->one = 1;
    pacPostUp(pac, ind);
    return true;
}

bool connect_response_sound(PAC_INSTANCE_T *pac, const uint8_t *packet, uint16_t *capped) {
    // Comes first because the fixed fields and the headers are read from the packet below.
    if (obexPacketLength(packet) < OBEX_CONNECT_HEADERS) return false;
    if (ObexFindConnectionId(OBEX_KIND_CONNECT, packet, &pac->connection_id) == 0) return false;
    // The server's packet limit follows the code, two length bytes, the version and the flags,
    // hence offset 5.
    uint16_t announced = obexGet16(packet + 5);
    *capped = announced > PAC_MAX_PACKET_CAP ? PAC_MAX_PACKET_CAP : announced;
    if (*capped < PAC_MIN_SERVER_PACKET) return false;
    if (!ObexWhoMatches(OBEX_KIND_CONNECT, packet, kObexPbapUuid, OBEX_UUID_BYTES)) return false;
    // Without our own challenge there is no digest to check and the answer is accepted here.
    if (!pac->authenticate) return true;
    uint8_t digest[OBEX_DIGEST_BYTES], nonce[OBEX_NONCE_BYTES], user[OBEX_USER_ID_BYTES];
    uint8_t has_nonce = 0, user_length = 0;
    if (!ObexParseAuthResponse(OBEX_KIND_CONNECT, packet, digest, nonce, &has_nonce, user, &user_length) ||
        !ObexDigestCheck(pac->nonce, reinterpret_cast<const uint8_t *>(pac->password),
                         static_cast<uint16_t>(strlen(pac->password)), digest)) {
        // Only this failure leaves a reason behind; the other checks just return false.
        pac->last_refusal = PAC_RESULT_UNAUTHORIZED;
        return false;
    }
    return true;
}

}  // namespace

// Sends the first CONNECT as well as the repeat that answers a challenge. The same conditions
// decide the length and the headers written, so they must change together.
extern "C" void pacSendObexConnect(PAC_INSTANCE_T *pac) {
    // Bit 0 of the server's options asks for a user id; without it none is sent, even if the
    // application gave one.
    uint8_t user_length = (pac->server_options & 1) ? pac->response_user_length : 0;
    uint16_t length = static_cast<uint16_t>(OBEX_CONNECT_HEADERS + kTargetSize +
                                            (pac->authenticate ? ObexAuthChallengeSize(0, 0) : 0) +
                                            (pac->answering_challenge ? ObexAuthResponseSize(0, user_length) : 0));
    uint8_t *at = nullptr;
    uint8_t *packet = start_packet(length, OBEX_CONNECT, &at);
    at = ObexPutConnectFields(at, pac->obex.receive_limit);
    at = ObexPutTarget(at);
    if (pac->authenticate) {
        // Each CONNECT gets a fresh nonce, and connect_response_sound checks the digest against
        // the latest one.
        ObexMakeNonce(pac->nonce);
        at = ObexPutAuthChallenge(at, pac->nonce, 0, 0, nullptr, 0);
    }
    if (pac->answering_challenge) {
        at = ObexPutAuthResponse(at, pac->response_digest, pac->response_user, user_length, nullptr);
    }
    send(pac, packet, at);
}

// Owns the packet and frees it at the end on each path. A challenge leaves the session connecting,
// waiting for the application's password; the other unsuccessful outcomes close the channel.
extern "C" void pacConnectResponse(PAC_INSTANCE_T *pac, uint8_t *packet) {
    uint8_t code = packet[0];
    uint16_t capped = 0;
    if (code == OBEX_RSP_UNAUTHORIZED) {
        if (!take_challenge(pac, OBEX_KIND_CONNECT, packet)) pacCloseChannel(pac);
    } else if (code != OBEX_RSP_SUCCESS) {
        // Drops the final bit: 0xC3 is kept as 0x43.
        pac->last_refusal = static_cast<uint8_t>(code & ~OBEX_FINAL);
        pacCloseChannel(pac);
    } else if (!connect_response_sound(pac, packet, &capped)) {
        pacCloseChannel(pac);
    } else {
        pac->state = PAC_ST_CONNECTED;
        pac->phase = PAC_PHASE_CONNECTED;
        pac->was_connected = 1;
        pac->answering_challenge = 0;
        // This reduced size is what the pulls later measure their requests against.
        pac->packet_size = static_cast<uint16_t>(capped - PAC_PACKET_RESERVE);
        pac->activity = 0;
        pacStartInactivity(pac);
        pacConnectCfm(pac, PAC_RESULT_SUCCESS, pac->packet_size);
    }
    pfree(packet);
}

extern "C" void pacAuthenticateRes(PAC_INSTANCE_T *pac, void *request) {
    auto *res = static_cast<PAC_AUTHENTICATE_RES_T *>(request);
    // A password is of use only while a CONNECT is open; at another time the channel is closed.
    if (pac->state != PAC_ST_CONNECTING || pac->pending != PAC_CONNECT_REQ || pac->phase != PAC_PHASE_OBEX) {
        pacCloseChannel(pac);
        return;
    }
    uint16_t length = res->password_length <= PAC_AUTH_PASSWORD_BYTES ? res->password_length : PAC_AUTH_PASSWORD_BYTES;
    // Only the digest is kept in the instance, and the password in the request is zeroed below.
    ObexDigest(pac->server_nonce, res->password, length, pac->response_digest);
    // The user id may fill its field without a terminator, so the scan is bounded.
    pac->response_user_length = static_cast<uint8_t>(strnlen(res->user_id, OBEX_USER_ID_BYTES));
    memcpy(pac->response_user, res->user_id, pac->response_user_length);
    pac->answering_challenge = 1;
    memset(res->password, 0, sizeof res->password);
    pacSendObexConnect(pac);
}

extern "C" void pacSessionRequest(PAC_INSTANCE_T *pac, void *request) {
    // Asks for link mode 0 before the request goes out, whatever the request is.
    if (pac->link_mode != 0) pacPostCm(CmModeChangeReqBuild(pac->obex.mux, pac->obex.server_channel, 0));
    uint16_t type = static_cast<Primitive *>(request)->type;
    switch (type) {
    case PAC_PULL_PB_REQ: pull_phonebook(pac, static_cast<PAC_PULL_PB_REQ_T *>(request)); break;
    case PAC_PULL_VCARD_LIST_REQ: pull_listing(pac, static_cast<PAC_PULL_VCARD_LIST_REQ_T *>(request)); break;
    case PAC_PULL_VCARD_ENTRY_REQ: pull_entry(pac, static_cast<PAC_PULL_VCARD_ENTRY_REQ_T *>(request)); break;
    case PAC_PULL_PB_CONTINUE_REQ:
    case PAC_PULL_VCARD_LIST_CONTINUE_REQ:
    case PAC_PULL_VCARD_ENTRY_CONTINUE_REQ: continue_pull(pac, type); break;
    case PAC_SET_FOLDER_REQ: {
        auto *req = static_cast<PAC_SET_FOLDER_REQ_T *>(request);
        if (obexUtf16ByteLen(req->name) > pac->packet_size) {
            // Nothing was sent and pending was not set, so only the confirm is posted.
            response_cfm(pac, PAC_SET_FOLDER_CFM, PAC_RESULT_TOO_LARGE);
            break;
        }
        set_path(pac, PAC_SET_FOLDER_REQ, OBEX_SETPATH_NO_CREATE, req->name, true);
        break;
    }
    case PAC_SET_BACK_FOLDER_REQ:
        set_path(pac, PAC_SET_BACK_FOLDER_REQ, OBEX_SETPATH_BACK | OBEX_SETPATH_NO_CREATE, nullptr, false);
        break;
    case PAC_SET_ROOT_FOLDER_REQ: set_path(pac, PAC_SET_ROOT_FOLDER_REQ, OBEX_SETPATH_NO_CREATE, nullptr, true); break;
    case PAC_ABORT_REQ: abort(pac); break;
    case PAC_DISCONNECT_REQ: disconnect(pac, static_cast<PAC_DISCONNECT_REQ_T *>(request)); break;
    default: break;
    }
}

// Owns the packet: each path frees it, except the one that hands it up inside a body indication.
// The checks run from the widest to the narrowest: abort, challenge, plain requests, then pulls.
extern "C" void pacSessionResponse(PAC_INSTANCE_T *pac, uint8_t *packet) {
    uint8_t code = packet[0];
    if (pac->pending == PAC_ABORT_REQ) {
        abort_answer(pac, code);
        pfree(packet);
        return;
    }
    // Disconnect is left out because its answer closes the channel whatever the code.
    if (code == OBEX_RSP_UNAUTHORIZED && pac->pending != PAC_PENDING_NONE && pac->pending != PAC_DISCONNECT_REQ) {
        if (!take_challenge(pac, OBEX_KIND_RESPONSE, packet)) pending_cfm(pac, PAC_RESULT_UNAUTHORIZED);
        pfree(packet);
        return;
    }
    const PullKind *k = pull_of(pac->pending);
    if (k == nullptr) {
        if (pac->pending == PAC_PENDING_NONE) {
            pfree(packet);  // an answer to nothing asked
            return;
        }
        if (pac->pending == PAC_DISCONNECT_REQ) {
            pac->pending = PAC_PENDING_NONE;
            pacCloseChannel(pac);
        } else {
            pending_cfm(pac, static_cast<uint8_t>(code & ~OBEX_FINAL));
        }
        pfree(packet);
        return;
    }
    // An answer naming another session is not ours to take.
    uint32_t id = 0;
    if (ObexFindConnectionId(OBEX_KIND_RESPONSE, packet, &id) != 0 && id != pac->connection_id) {
        __android_log_print(ANDROID_LOG_WARN, TRELK_TAG, "PacHandler: answer for connection 0x%08X, ours 0x%08X",
                            static_cast<unsigned>(id), static_cast<unsigned>(pac->connection_id));
        pfree(packet);
        pacCloseChannel(pac);
        return;
    }
    // The sizes are read before the code is judged, since the confirm that reports them may follow
    // in this same call.
    PacPullConfirm &sizes = pac->confirms[k->confirm_index];
    ObexGetPhonebookSize(packet, &sizes.phonebook_size);
    ObexGetNewMissedCalls(packet, &sizes.new_missed_calls);
    uint16_t body_length = 0;
    uint16_t body = ObexFindBody(OBEX_KIND_RESPONSE, packet, &body_length);
    // The length includes the 3-byte header, so a body header with nothing in it counts as no
    // body.
    bool has_body = body != 0 && body_length > 3;
    if (code != OBEX_RSP_SUCCESS && code != OBEX_RSP_CONTINUE) {
        pac->object_complete = 1;
        pull_cfm(pac, *k, static_cast<uint8_t>(code & ~OBEX_FINAL));
        pfree(packet);
        return;
    }
    // Set before the part goes up, so the application's next continue request gets the confirm and
    // not another GET.
    if (code == OBEX_RSP_SUCCESS) pac->object_complete = 1;
    if (has_body) {
        pac->empty_continues = 0;
        auto *ind = new_prim<PAC_PULL_IND_T>(k->ind_type);
        // With a body header at offset 3 and length 103, the application gets 100 bytes at offset
        // 6.
        ind->body_length = static_cast<uint16_t>(body_length - 3);
        ind->body_offset = body + 3u;
        // The packet now belongs to the indication, which is why this path does not free it.
        ind->packet = packet;
        ind->packet_length = obexPacketLength(packet);
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "PacHandler: part of %u bytes%s",
                            static_cast<unsigned>(ind->body_length), code == OBEX_RSP_SUCCESS ? ", the last" : "");
        pacPostUp(pac, ind);
        return;
    }
    pfree(packet);
    if (code == OBEX_RSP_SUCCESS) {
        pull_cfm(pac, *k, PAC_RESULT_SUCCESS);
        return;
    }
    // A server that keeps answering Continue without a body would keep the
    // client asking for ever.
    if (++pac->empty_continues > PAC_EMPTY_CONTINUES_MAX) {
        pacCloseChannel(pac);
        return;
    }
    send_continue_get(pac);
}

// The rest of the current packet goes first. A waiting ABORT follows only when no packet is left,
// as it would otherwise land in the middle of one.
extern "C" void pacSessionDataSent(PAC_INSTANCE_T *pac) {
    ObexSendNext(&pac->obex);
    if (pac->abort.waiting && pac->obex.ready && pac->obex.pending.packet == nullptr) send_abort(pac);
}

extern "C" void pacSessionReset(PAC_INSTANCE_T *pac) {
    // The timers are cancelled while their handles are still known; left running, they would fire
    // into the next session.
    pacCancelTimer(&pac->abort.timer);
    pacCancelTimer(&pac->abort.confirm_timer);
    pac->abort = PacAbortState{};
    pac->pending = PAC_PENDING_NONE;
    pac->object_complete = 0;
    pac->empty_continues = 0;
    pac->answering_challenge = 0;
    pac->server_options = 0;
}
