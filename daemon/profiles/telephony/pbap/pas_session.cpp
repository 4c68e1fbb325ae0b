// The phone-book server's OBEX session: the CONNECT check with optional
// authentication both ways, the client's place in the virtual folders, the
// classification of each GET and SETPATH into an indication, and the
// application's answers turned into responses.
#include <string.h>

#include <initializer_list>

#include "obex_text.h"
#include "pas_instance.h"
#include "stack_util.h"

namespace {

// The folder tree is kept as a table whose links are row numbers, so a walk needs no pointers and
// 0 can end it.
struct FolderNode {
    uint8_t type;
    const char *name;
    uint8_t parent, first_child, next_sibling;  // node types, 0 for none
};

// pas->folder is used directly as the index, so each row must stand at the position its
// PAS_FOLDER_ constant names. Row 0 is the "none" entry that ends every link. From telecom the
// children are reached as pb, ich, och, mch, cch, then 0.
constexpr FolderNode kFolders[] = {
    {0, nullptr, 0, 0, 0},
    {PAS_FOLDER_ROOT, "", 0, PAS_FOLDER_TELECOM, 0},
    {PAS_FOLDER_TELECOM, "telecom", PAS_FOLDER_ROOT, PAS_FOLDER_PB, 0},
    {PAS_FOLDER_PB, "pb", PAS_FOLDER_TELECOM, 0, PAS_FOLDER_ICH},
    {PAS_FOLDER_ICH, "ich", PAS_FOLDER_TELECOM, 0, PAS_FOLDER_OCH},
    {PAS_FOLDER_OCH, "och", PAS_FOLDER_TELECOM, 0, PAS_FOLDER_MCH},
    {PAS_FOLDER_MCH, "mch", PAS_FOLDER_TELECOM, 0, PAS_FOLDER_CCH},
    {PAS_FOLDER_CCH, "cch", PAS_FOLDER_TELECOM, 0, 0},
};

constexpr uint8_t kUnauthorizedConnect[] = {0xC1, 0x00, 0x1C, 0x10, 0x00, 0x40, 0x00, 0x4D, 0x00, 0x15, 0x00, 0x10};
constexpr uint8_t kUnauthorized[] = {0xC1, 0x00, 0x18, 0x4D, 0x00, 0x15, 0x00, 0x10};

// In OBEX these are Continue and Success without the final bit, the form in which the application
// gives its codes.
bool success(uint8_t code) { return code == 0x10 || code == 0x20; }

// The challenge has two forms: while a CONNECT is being answered it needs the longer head with the
// CONNECT fields, afterwards the short one. Both heads are complete up to the nonce, which must
// follow as the last bytes.
void send_unauthorized(PAS_INSTANCE_T *pas) {
    const uint8_t *head = pas->connect_form ? kUnauthorizedConnect : kUnauthorized;
    uint16_t n = pas->connect_form ? sizeof kUnauthorizedConnect : sizeof kUnauthorized;
    auto *packet = static_cast<uint8_t *>(sched_alloc(n + OBEX_NONCE_BYTES));
    memcpy(packet, head, n);
    memcpy(packet + n, pas->nonce, OBEX_NONCE_BYTES);
    ObexSend(&pas->obex, static_cast<uint16_t>(n + OBEX_NONCE_BYTES), packet);
}

// The client's answer to our challenge in the packet matches our nonce and
// password.
bool answer_matches(PAS_INSTANCE_T *pas, uint8_t kind, const uint8_t *packet) {
    // Only the digest decides. The nonce and user name are received because the parser fills them
    // in, and they are dropped. A packet without a readable answer counts as a mismatch.
    uint8_t digest[OBEX_DIGEST_BYTES], nonce[OBEX_NONCE_BYTES], user[OBEX_USER_ID_BYTES], has_nonce = 0, user_length = 0;
    return ObexParseAuthResponse(kind, packet, digest, nonce, &has_nonce, user, &user_length) &&
           ObexDigestCheck(pas->nonce, pas->password, pas->password_length, digest);
}

void send_connection_ind(PAS_INSTANCE_T *pas, uint16_t type) {
    auto *ind = new_prim<PAS_CONNECTION_IND_T>(type);
    ind->connection_id = pas->connection_id;
    pasPostUp(pas, ind);
}

// A 16-bit text of the packet in an aligned block of its own (with its
// terminator); null for none.
uint16_t *copy_name(const uint8_t *packet, uint16_t at, uint16_t length) {
    // length counts the whole header, including its 3-byte prefix, so it must be at least 3;
    // pasSessionRequest drops names shorter than 4. For "pb" with its terminator, length is 9 and
    // n is 6: 8 zeroed bytes are allocated and 6 copied. The spare unit guarantees an end even if
    // the text has none, and an odd last byte is left out.
    uint16_t n = static_cast<uint16_t>(length - 3);
    auto *text = static_cast<uint16_t *>(sched_zalloc(static_cast<uint32_t>(n / 2 + 1) * 2));
    memcpy(text, packet + at + 3, n & ~1u);
    return text;
}

// The block includes the terminator and belongs to the caller, who releases it with pfree.
uint16_t *ascii16(const char *text) {
    auto *out = static_cast<uint16_t *>(sched_alloc(static_cast<uint32_t>(strlen(text) + 1) * 2));
    obexAsciiToUtf16(out, text);
    return out;
}

// Compares only as many units as the prefix has, so "MC" accepts "MCH.vcf" and whatever else
// follows.
bool name_begins(const uint16_t *name, const char *prefix) {
    uint16_t *p = ascii16(prefix);
    bool same = obexUtf16EqualN(name, p, utf16_strlen(p));
    pfree(p);
    return same;
}

// Looks at direct children only, so a path of several levels does not match. The result 0 means no
// match, which works because no real folder has that number.
uint8_t child_named(uint8_t folder, const uint16_t *name) {
    for (uint8_t c = kFolders[folder].first_child; c != 0; c = kFolders[c].next_sibling) {
        uint16_t *n = ascii16(kFolders[c].name);
        bool same = obexUtf16Equal(n, name);
        pfree(n);
        if (same) return c;
    }
    return 0;
}

// Takes over the packet: the caller must return without touching it again.
void bad_request(PAS_INSTANCE_T *pas, uint8_t *packet) {
    ObexSendResponse(&pas->obex, OBEX_RSP_BAD_REQUEST);
    pfree(packet);
}

// Moves the client in the virtual tree and reports the step. Back is tested before the name, so a
// name sent along with it is ignored. On every way out the packet is either freed or handed to the
// indication.
void setpath(PAS_INSTANCE_T *pas, uint8_t *packet, uint16_t name_at, uint16_t name_length) {
    uint16_t length = obexPacketLength(packet);
    if (length < OBEX_SETPATH_HEADERS) {
        bad_request(pas, packet);
        return;
    }
    if (packet[3] & OBEX_SETPATH_BACK) {
        // The root has parent 0, so going back from there leaves the client at the root, yet the
        // indication is still sent.
        if (kFolders[pas->folder].parent != 0) pas->folder = kFolders[pas->folder].parent;
        send_connection_ind(pas, PAS_SET_BACK_FOLDER_IND);
        pfree(packet);
        return;
    }
    // A header of 5 bytes is the 3-byte prefix and a 2-byte terminator, that is, an empty name,
    // which like a missing one means the root.
    if (name_at == 0 || name_length <= 5) {
        pas->folder = PAS_FOLDER_ROOT;
        send_connection_ind(pas, PAS_SET_ROOT_FOLDER_IND);
        pfree(packet);
        return;
    }
    uint16_t *name = copy_name(packet, name_at, name_length);
    uint8_t child = child_named(pas->folder, name);
    pfree(name);
    // A name that matches no child leaves the folder as it was. The indication goes up either way,
    // and the application's PAS_SET_FOLDER_RES decides what the client is told.
    if (child != 0) pas->folder = child;
    auto *ind = new_prim<PAS_NAME_IND_T>(PAS_SET_FOLDER_IND);
    ind->connection_id = pas->connection_id;
    ind->name_offset = static_cast<uint16_t>(name_at + 3);
    // From here the packet belongs to the receiver of the indication, so this path must not free
    // it.
    ind->packet = packet;
    ind->packet_length = length;
    pasPostUp(pas, ind);
}

// Sorts a listing request two ways: missed calls or another folder, and entries or only their
// number. A maximum of 0 asks for the number. Only the two entry forms set get_in_progress, as a
// size is answered in one response.
void listing(PAS_INSTANCE_T *pas, uint8_t *packet, uint16_t name_at, uint16_t name_length) {
    uint8_t order = 0, attribute = 0, search_length = 0;
    uint16_t search_offset = 0, max = 0, start = 0;
    ObexGetOrder(packet, &order);
    ObexGetSearchValue(packet, &search_offset, &search_length);
    ObexGetSearchAttribute(packet, &attribute);
    ObexGetMaxListCount(packet, &max);
    ObexGetListStartOffset(packet, &start);
    bool missed = pas->folder == PAS_FOLDER_MCH;
    // Outside the mch folder the name decides. It is compared through a copy because 16-bit text
    // in the packet may start at an odd address.
    if (!missed && name_at != 0) {
        uint16_t *name = copy_name(packet, name_at, name_length);
        missed = name_begins(name, "MC");
        pfree(name);
    }
    uint16_t length = obexPacketLength(packet);
    if (missed && max == 0) {
        send_connection_ind(pas, PAS_MCH_LIST_SIZE_IND);
        pfree(packet);
        return;
    }
    if (missed) {
        auto *ind = new_prim<PAS_PULL_MCH_LIST_IND_T>(PAS_PULL_MCH_LIST_IND);
        ind->connection_id = pas->connection_id;
        ind->order = order;
        ind->search_value_length = search_length;
        ind->search_value_offset = search_offset;
        ind->search_attribute = attribute;
        ind->max_list_count = max;
        ind->list_start_offset = start;
        ind->packet = packet;
        ind->packet_length = length;
        // Set before the indication is posted, so the client's next GET is taken as a continuation
        // and not classified anew.
        pas->get_in_progress = 1;
        pasPostUp(pas, ind);
        return;
    }
    if (max == 0) {
        auto *ind = new_prim<PAS_NAME_IND_T>(PAS_VCARD_LIST_SIZE_IND);
        ind->connection_id = pas->connection_id;
        // 0 can stand for "no name" because a header never begins at the start of a packet.
        ind->name_offset = name_at != 0 ? static_cast<uint16_t>(name_at + 3) : 0;
        ind->packet = packet;
        ind->packet_length = length;
        pasPostUp(pas, ind);
        return;
    }
    auto *ind = new_prim<PAS_PULL_VCARD_LIST_IND_T>(PAS_PULL_VCARD_LIST_IND);
    ind->connection_id = pas->connection_id;
    ind->name_offset = name_at != 0 ? static_cast<uint16_t>(name_at + 3) : 0;
    ind->order = order;
    ind->search_value_offset = search_offset;
    ind->search_attribute = attribute;
    ind->search_value_length = search_length;
    ind->max_list_count = max;
    ind->list_start_offset = start;
    ind->packet = packet;
    ind->packet_length = length;
    pas->get_in_progress = 1;
    pasPostUp(pas, ind);
}

// Splits the path into an optional "SIM1/", the required "telecom/" and the file name, and picks
// the indication from the last part and the maximum count. A request without a name, or without
// "telecom/" in it, is refused.
void phonebook(PAS_INSTANCE_T *pas, uint8_t *packet, uint16_t name_at, uint16_t name_length) {
    if (name_at == 0) {
        bad_request(pas, packet);
        return;
    }
    uint8_t filter[8] = {}, format = 0;
    // Starts at the largest value because 0 means a size query below.
    uint16_t max = 0xFFFF, start = 0;
    ObexGetFilter(packet, filter);
    ObexGetFormat(packet, &format);
    ObexGetMaxListCount(packet, &max);
    ObexGetListStartOffset(packet, &start);
    uint16_t *name = copy_name(packet, name_at, name_length);
    uint16_t *telecom = ascii16("telecom/");
    uint16_t *sim = ascii16("SIM1/");
    const uint16_t *at = obexUtf16FindLast(name, telecom);
    if (at == nullptr) {
        for (uint16_t *p : {name, telecom, sim}) pfree(p);
        bad_request(pas, packet);
        return;
    }
    uint8_t on_sim = 0;
    uint32_t before = static_cast<uint32_t>(at - name);
    // Five units must exist before "telecom/" before they may be compared, otherwise the read
    // would begin ahead of the copy. In "SIM1/telecom/pb.vcf" before is 5, so the comparison
    // starts exactly at the first unit.
    if (before >= 5 && obexUtf16EqualN(at - 5, sim, 5)) on_sim = 1;
    const uint16_t *rest = at + 8;
    uint16_t *mch = ascii16("MCH.");
    bool missed = obexUtf16EqualN(rest, mch, 4);
    pfree(mch);
    // Turns the position in the copy into a byte offset in the packet, two bytes a unit. With
    // name_at 3 and "SIM1/telecom/pb.vcf", rest is unit 13 and the offset is 3 + 3 + 26 = 32. It
    // has to be worked out before the copy is freed, since rest points into it.
    uint16_t rest_offset = static_cast<uint16_t>(name_at + 3 + (rest - name) * 2);
    for (uint16_t *p : {name, telecom, sim}) pfree(p);
    uint16_t length = obexPacketLength(packet);
    if (missed) {
        if (max == 0) {
            auto *ind = new_prim<PAS_MCH_SIZE_IND_T>(PAS_MCH_SIZE_IND);
            ind->connection_id = pas->connection_id;
            ind->sim = on_sim;
            pasPostUp(pas, ind);
        } else {
            auto *ind = new_prim<PAS_PULL_MCH_IND_T>(PAS_PULL_MCH_IND);
            ind->connection_id = pas->connection_id;
            memcpy(ind->filter, filter, 8);
            ind->sim = on_sim;
            ind->format = format;
            ind->max_list_count = max;
            ind->list_start_offset = start;
            pas->get_in_progress = 1;
            pasPostUp(pas, ind);
        }
        // Neither missed-call indication refers to the packet, so it ends here. The branches below
        // pass it on instead.
        pfree(packet);
        return;
    }
    if (max == 0) {
        auto *ind = new_prim<PAS_PB_SIZE_IND_T>(PAS_PB_SIZE_IND);
        ind->connection_id = pas->connection_id;
        ind->name_offset = rest_offset;
        ind->sim = on_sim;
        ind->packet = packet;
        ind->packet_length = length;
        pasPostUp(pas, ind);
        return;
    }
    auto *ind = new_prim<PAS_PULL_PB_IND_T>(PAS_PULL_PB_IND);
    ind->connection_id = pas->connection_id;
    ind->name_offset = rest_offset;
    memcpy(ind->filter, filter, 8);
    ind->sim = on_sim;
    ind->format = format;
    ind->max_list_count = max;
    ind->list_start_offset = start;
    ind->packet = packet;
    ind->packet_length = length;
    pas->get_in_progress = 1;
    pasPostUp(pas, ind);
}

// While an earlier pull is unfinished, a GET only asks for the next piece, so its type and name
// are not looked at.
void get(PAS_INSTANCE_T *pas, uint8_t *packet, uint16_t name_at, uint16_t name_length) {
    if (pas->get_in_progress) {
        send_connection_ind(pas, PAS_GET_CONTINUE_IND);
        pfree(packet);
        return;
    }
    // A new GET lifts the block an ABORT has put on the application's answers; without this
    // pasApplicationAnswer would drop the reply to this request.
    pas->aborted = 0;
    switch (ObexTypeIndex(OBEX_KIND_BY_OPCODE, packet)) {
    case 20: {
        if (name_at == 0) {
            bad_request(pas, packet);
            return;
        }
        auto *ind = new_prim<PAS_PULL_VCARD_ENTRY_IND_T>(PAS_PULL_VCARD_ENTRY_IND);
        ind->connection_id = pas->connection_id;
        ind->name_offset = static_cast<uint16_t>(name_at + 3);
        ObexGetFilter(packet, ind->filter);
        ObexGetFormat(packet, &ind->format);
        ind->packet = packet;
        ind->packet_length = obexPacketLength(packet);
        pas->get_in_progress = 1;
        pasPostUp(pas, ind);
        return;
    }
    case 19: listing(pas, packet, name_at, name_length); return;
    case 18: phonebook(pas, packet, name_at, name_length); return;
    default: bad_request(pas, packet); return;
    }
}

// Sends the final response to CONNECT, either straight from PAS_CONNECT_RES or later, once the
// password for the client's challenge has arrived. Only the success path makes the session
// connected.
void connect_answer(PAS_INSTANCE_T *pas, const PAS_CONNECT_RES_T *res) {
    // The user name is returned only if the client's challenge asks for it by bit 0 of its
    // options.
    uint8_t user_length = (pas->client_options & 1) ? pas->response_user_length : 0;
    bool with_response = pas->client_challenged && pas->client_answered;
    // The exact size is needed before allocating: 7 bytes of CONNECT fields, 5 for the connection
    // id, and 3 plus the UUID for the Who header. With a 16-byte UUID that makes 31, plus the
    // authentication response if there is one.
    uint16_t length = static_cast<uint16_t>(7 + 5 + 3 + OBEX_UUID_BYTES +
                                            (with_response ? ObexAuthResponseSize(0, user_length) : 0));
    // Two refusals share this branch: the application said no (0x44), or it agreed with a
    // max_packet too small for this very response (0x4D).
    if (!success(res->response) || length > res->max_packet) {
        uint8_t code = success(res->response) ? 0x4D : 0x44;
        ObexSendConnectResponse(&pas->obex, nullptr, OBEX_UUID_BYTES, kObexPbapUuid, pas->connection_id, code);
        return;
    }
    auto *packet = static_cast<uint8_t *>(sched_alloc(length));
    uint8_t *at = ObexPutLengthPrefix(packet, OBEX_RSP_SUCCESS, length);
    at = ObexPutConnectFields(at, res->max_packet);
    at = ObexPutConnectionId(at, pas->connection_id);
    at = ObexPutWho(at, kObexPbapUuid, OBEX_UUID_BYTES);
    if (with_response) ObexPutAuthResponse(at, pas->response_digest, pas->response_user, user_length, nullptr);
    pas->obex.receive_limit = res->max_packet;
    ObexSend(&pas->obex, length, packet);
    pas->state = PAS_ST_CONNECTED;
    // Later challenges must use the short head, and a further PAS_CONNECT_RES must find no CONNECT
    // waiting.
    pas->connect_form = 0;
    pas->has_pending_connect = 0;
}

void ask_password(PAS_INSTANCE_T *pas) {
    auto *ind = new_prim<PAS_AUTHENTICATE_IND_T>(PAS_AUTHENTICATE_IND);
    ind->client = pas->client;
    ind->one = 1;
    pasPostUp(pas, ind);
}

// Builds a response with the connection id and an application-parameter header holding the size,
// the new missed calls or both.
void send_with_params(PAS_INSTANCE_T *pas, uint8_t code, bool size, uint16_t phonebook_size, bool missed,
                      uint8_t new_missed) {
    // The header prefix takes 3 bytes, the size 4 and the missed calls 3. With both, params is 10
    // and the whole packet 3 + 5 + 10 = 18 bytes.
    uint16_t params = static_cast<uint16_t>(3 + (size ? 4 : 0) + (missed ? 3 : 0));
    uint16_t length = static_cast<uint16_t>(3 + 5 + params);
    auto *packet = static_cast<uint8_t *>(sched_alloc(length));
    uint8_t *at = ObexPutLengthPrefix(packet, code, length);
    at = ObexPutConnectionId(at, pas->connection_id);
    // Keeps the start of the parameter header while at moves on, as the put calls need both
    // places.
    uint8_t *ap = at;
    at = ObexPutAppParamsStart(at);
    if (size) at = ObexPutPhonebookSize(ap, at, phonebook_size);
    if (missed) ObexPutNewMissedCalls(ap, at, new_missed);
    ObexSend(&pas->obex, length, packet);
}

void send_data(PAS_INSTANCE_T *pas, PAS_DATA_RES_T *res) {
    // Added up in 32 bits so that an oversized piece shows: 65530 data bytes give 65536, which in
    // 16 bits would become 0.
    uint32_t length = 3u + 3u + res->length;
    if (length > 0xFFFF || (res->length != 0 && res->data == nullptr)) {
        ObexSendConnIdResponse(&pas->obex, OBEX_RSP_BAD_REQUEST, res->connection_id);
        pas->get_in_progress = 0;
        return;
    }
    auto *packet = static_cast<uint8_t *>(sched_alloc(length));
    uint8_t *at = ObexPutLengthPrefix(packet, res->final ? OBEX_RSP_SUCCESS : OBEX_RSP_CONTINUE,
                                      static_cast<uint16_t>(length));
    ObexPutBody(at, res->final, res->data, res->length);
    // After the last piece the next GET starts a new request; otherwise the flag stays set and
    // that GET asks for more. The application's data is not freed here but stays with the request
    // record.
    if (res->final) pas->get_in_progress = 0;
    ObexSend(&pas->obex, static_cast<uint16_t>(length), packet);
}

}  // namespace

// Handles a packet that arrives before the session is connected. It checks the opcode, the sizes
// and the target, notes the client's challenge, and settles our own challenge before the
// application hears of the client. No response follows a good CONNECT here: that waits for
// PAS_CONNECT_RES.
extern "C" void pasConnectRequest(PAS_INSTANCE_T *pas, uint8_t *packet) {
    uint16_t length = obexPacketLength(packet);
    if (packet[0] != OBEX_CONNECT) {
        ObexSendResponse(&pas->obex, OBEX_RSP_FORBIDDEN);
        pfree(packet);
        return;
    }
    // The length test must come first, as the client's maximum is read from bytes 5 and 6.
    if (length < OBEX_CONNECT_HEADERS || obexGet16(packet + 5) < PAS_MIN_CLIENT_PACKET) {
        ObexSendConnectError(&pas->obex, OBEX_RSP_BAD_REQUEST, "INVALID max packet length");
        pfree(packet);
        return;
    }
    uint16_t target_length = 0;
    uint16_t target = ObexFindTarget(OBEX_KIND_CONNECT, packet, &target_length);
    // Without a target header the subtraction wraps to 65533. The two tests ahead of memcmp keep
    // that value from being used, so their order matters.
    uint16_t compared = target_length > 3 + OBEX_UUID_BYTES ? OBEX_UUID_BYTES : static_cast<uint16_t>(target_length - 3);
    if (target == 0 || target_length < 4 || memcmp(packet + target + 3, kObexPbapUuid, compared) != 0) {
        ObexSendConnectError(&pas->obex, OBEX_RSP_BAD_REQUEST, "Target missing");
        pfree(packet);
        return;
    }
    // The multiplexer goes in the top byte and the server channel in the low bits: mux 1 and
    // channel 19 give 0x01000013.
    pas->connection_id = static_cast<uint32_t>(pas->obex.mux) << 24 | pas->obex.server_channel;
    // Marks a CONNECT as open. It selects the CONNECT form of the challenge and lets
    // PAS_CONNECT_RES through.
    pas->connect_form = 1;
    pas->client_max = obexGet16(packet + 5);
    const uint8_t *realm = nullptr;
    uint16_t realm_length = 0;
    // An answer worked out for an earlier CONNECT belongs to another nonce and must not be reused.
    pas->client_answered = 0;
    pas->client_challenged =
        ObexParseAuthChallenge(OBEX_KIND_CONNECT, packet, pas->client_nonce, &pas->client_options, &realm, &realm_length);
    pas->client_nonce_length = pas->client_challenged ? OBEX_NONCE_BYTES : 0;
    if (pas->auth_required) {
        // A first CONNECT without an answer ends here as well: the client gets the challenge and
        // is expected to repeat the CONNECT with the digest.
        if (!answer_matches(pas, OBEX_KIND_CONNECT, packet)) {
            send_unauthorized(pas);
            pfree(packet);
            return;
        }
        // Cleared on success, so later requests need no digest until pasAuthenticateReq asks
        // again. The application learns of the authentication before it gets the connect
        // indication.
        pas->auth_required = 0;
        pas->authenticated = 1;
        pasPostUp(pas, new_prim<PAS_TYPE_ONLY_T>(PAS_AUTHENTICATED_IND));
    }
    pfree(packet);
    auto *ind = new_prim<PAS_CONNECT_IND_T>(PAS_CONNECT_IND);
    ind->connection_id = pas->connection_id;
    // A client offering 65535 is capped to 16384, and after the reserve of 16 the application is
    // told 16368.
    uint16_t capped = pas->client_max > PAS_PACKET_CAP ? PAS_PACKET_CAP : pas->client_max;
    ind->packet_size = static_cast<uint16_t>(capped - PAS_PACKET_RESERVE);
    ind->client = pas->client;
    pasPostUp(pas, ind);
}

// Handles the requests of a connected client. DISCONNECT and ABORT are dealt with first, so they
// need no authentication and no name; only SETPATH and GET go through the header checks further
// down.
extern "C" void pasSessionRequest(PAS_INSTANCE_T *pas, uint8_t *packet) {
    uint8_t opcode = packet[0];
    if (opcode == OBEX_DISCONNECT) {
        auto *ind = new_prim<PAS_DISCONNECT_IND_T>(PAS_DISCONNECT_IND);
        ind->connection_id = pas->connection_id;
        ind->client = pas->client;
        pasPostUp(pas, ind);
        ObexSendResponse(&pas->obex, OBEX_RSP_SUCCESS);
        pas->get_in_progress = 0;
        // Back to the state in which a PAS_CONNECT_RES is accepted, as the channel itself stays
        // up.
        pas->state = PAS_ST_CHANNEL;
        pfree(packet);
        return;
    }
    if (opcode == OBEX_ABORT) {
        // Answers the application has already sent for the dropped operation are ignored until the
        // next SETPATH or new GET clears this.
        pas->aborted = 1;
        pas->get_in_progress = 0;
        auto *ind = new_prim<PAS_ABORT_IND_T>(PAS_ABORT_IND);
        ind->connection_id = pas->connection_id;
        uint16_t length = 0;
        uint16_t at = ObexFindDescription(OBEX_KIND_BY_OPCODE, packet, &length);
        if (at != 0 && length >= 4) {
            // Ends the text in place, since the application gets only an offset. A header at 3
            // with length 9 has its byte 11 zeroed, and gives offset 6 and length 6. The test for
            // 4 bytes makes sure the zero falls in the text and not in the prefix.
            packet[at + length - 1] = 0;
            ind->description_offset = static_cast<uint16_t>(at + 3);
            ind->description_length = static_cast<uint16_t>(length - 3);
            ind->packet = packet;
            ind->packet_length = obexPacketLength(packet);
        } else {
            pfree(packet);
        }
        pasPostUp(pas, ind);
        // The response to the ABORT must not overtake a packet still waiting to go out, so it is
        // left to pasSessionDataSent.
        if (pas->obex.pending.packet != nullptr || !pas->obex.ready) {
            pas->success_after_pending = 1;
        } else {
            ObexSendResponse(&pas->obex, OBEX_RSP_SUCCESS);
        }
        return;
    }
    if (opcode != OBEX_SETPATH && opcode != OBEX_GET_FINAL && opcode != OBEX_GET) {
        bad_request(pas, packet);
        return;
    }
    if (pas->auth_required && !answer_matches(pas, OBEX_KIND_BY_OPCODE, packet)) {
        send_unauthorized(pas);
        pfree(packet);
        return;
    }
    uint32_t id = pas->connection_id;
    if (ObexFindConnectionId(OBEX_KIND_BY_OPCODE, packet, &id) != 0) pas->connection_id = id;
    uint16_t name_length = 0;
    uint16_t name_at = ObexFindName(OBEX_KIND_BY_OPCODE, packet, &name_length);
    if (name_at != 0 && name_length < 4) name_at = 0;
    // The name must end in a zero byte because later code and the application read it up to its
    // terminator. Names under 4 bytes hold no text and were set to absent just above, which also
    // keeps this index inside the header.
    if (name_at != 0 && packet[name_at + name_length - 1] != 0) {
        bad_request(pas, packet);
        return;
    }
    if (opcode == OBEX_SETPATH) {
        pas->aborted = 0;
        setpath(pas, packet, name_at, name_length);
    } else {
        get(pas, packet, name_at, name_length);
    }
}

// Makes authentication a condition and prepares the nonce that answer_matches later checks
// against. A new nonce each time means a digest for an earlier challenge no longer fits.
extern "C" void pasAuthenticateReq(PAS_INSTANCE_T *pas, void *request) {
    auto *req = static_cast<PAS_AUTHENTICATE_REQ_T *>(request);
    pas->password_length = req->password_length <= PAS_PASSWORD_BYTES ? req->password_length : PAS_PASSWORD_BYTES;
    memcpy(pas->password, req->password, pas->password_length);
    memset(req->password, 0, sizeof req->password);
    ObexMakeNonce(pas->nonce);
    pas->auth_required = 1;
    // With a channel up the client is challenged at once. Otherwise the flag waits, and the
    // client's CONNECT brings out the challenge.
    if (pas->state == PAS_ST_CHANNEL || pas->state == PAS_ST_CONNECTED) send_unauthorized(pas);
}

// Turns the application's answers into responses. The password and connect answers are taken
// before the state check, since they arrive while the session is not yet connected; the rest need
// a connected session and an operation that was not aborted.
extern "C" void pasApplicationAnswer(PAS_INSTANCE_T *pas, void *request) {
    uint16_t type = static_cast<Primitive *>(request)->type;
    if (type == PAS_AUTHENTICATE_RES) {
        auto *res = static_cast<PAS_AUTHENTICATE_RES_T *>(request);
        if (!pas->client_challenged) return;
        uint16_t n = res->password_length <= sizeof res->password ? res->password_length : sizeof res->password;
        // Only the digest is kept for the response; the password is wiped from the request a few
        // lines down.
        ObexDigest(pas->client_nonce, res->password, n, pas->response_digest);
        // Bounded because a user id that fills its field has no terminator.
        pas->response_user_length = static_cast<uint8_t>(strnlen(res->user_id, OBEX_USER_ID_BYTES));
        memcpy(pas->response_user, res->user_id, pas->response_user_length);
        pas->client_answered = 1;
        memset(res->password, 0, sizeof res->password);
        // The connect answer was held back for this password and can now be sent with the digest
        // in it.
        if (pas->has_pending_connect) connect_answer(pas, &pas->pending_connect);
        return;
    }
    if (type == PAS_CONNECT_RES) {
        if (pas->state != PAS_ST_CHANNEL || !pas->connect_form) return;
        auto *res = static_cast<PAS_CONNECT_RES_T *>(request);
        if (pas->client_challenged && !pas->client_answered) {
            // Copied by value, since the request record belongs to the caller and the password
            // comes in a later call.
            pas->pending_connect = *res;
            pas->has_pending_connect = 1;
            ask_password(pas);
            return;
        }
        connect_answer(pas, res);
        return;
    }
    if (pas->state != PAS_ST_CONNECTED || pas->aborted) return;
    if (pas->client_challenged && !pas->client_answered) {
        ask_password(pas);
        return;
    }
    if (type == PAS_DATA_RES) {
        send_data(pas, static_cast<PAS_DATA_RES_T *>(request));
        return;
    }
    // Every answer but the data carries the connection id and its code next.
    uint32_t id = static_cast<PAS_RESPONSE_RES_T *>(request)->connection_id;
    uint8_t code = 0;
    switch (type) {
    case PAS_PULL_PB_RES:
    case PAS_PULL_VCARD_LIST_RES:
    case PAS_SET_FOLDER_RES:
    case PAS_PULL_VCARD_ENTRY_RES: code = static_cast<PAS_RESPONSE_RES_T *>(request)->response; break;
    case PAS_PB_SIZE_RES:
    case PAS_VCARD_LIST_SIZE_RES: code = static_cast<PAS_SIZE_RES_T *>(request)->response; break;
    case PAS_PULL_MCH_RES:
    case PAS_PULL_MCH_LIST_RES: code = static_cast<PAS_MCH_RES_T *>(request)->response; break;
    case PAS_MCH_SIZE_RES:
    case PAS_MCH_LIST_SIZE_RES: code = static_cast<PAS_MCH_SIZE_RES_T *>(request)->response; break;
    default: return;
    }
    // An error ends the GET as well, so the next one is classified afresh. A code of 0x44 goes out
    // as 0xC4.
    if (!success(code)) {
        ObexSendConnIdResponse(&pas->obex, static_cast<uint8_t>(code | OBEX_FINAL), id);
        pas->get_in_progress = 0;
        return;
    }
    // A successful pull is answered with Continue, as its body follows in PAS_DATA_RES. A size is
    // the whole answer, so it goes out as Success.
    switch (type) {
    case PAS_PULL_PB_RES:
    case PAS_PULL_VCARD_LIST_RES: ObexSendConnIdResponse(&pas->obex, OBEX_RSP_CONTINUE, id); break;
    case PAS_PB_SIZE_RES:
    case PAS_VCARD_LIST_SIZE_RES:
        send_with_params(pas, OBEX_RSP_SUCCESS, true, static_cast<PAS_SIZE_RES_T *>(request)->phonebook_size, false, 0);
        break;
    case PAS_PULL_MCH_RES:
    case PAS_PULL_MCH_LIST_RES:
        send_with_params(pas, OBEX_RSP_CONTINUE, false, 0, true, static_cast<PAS_MCH_RES_T *>(request)->new_missed_calls);
        break;
    case PAS_MCH_SIZE_RES:
    case PAS_MCH_LIST_SIZE_RES: {
        auto *res = static_cast<PAS_MCH_SIZE_RES_T *>(request);
        send_with_params(pas, OBEX_RSP_SUCCESS, true, res->phonebook_size, true, res->new_missed_calls);
        break;
    }
    case PAS_SET_FOLDER_RES: ObexSendConnIdResponse(&pas->obex, static_cast<uint8_t>(code | OBEX_FINAL), id); break;
    case PAS_PULL_VCARD_ENTRY_RES: ObexSendResponse(&pas->obex, OBEX_RSP_CONTINUE); break;
    default: break;
    }
}

// Sends the next waiting packet first, and the response to an ABORT only when nothing is left and
// the channel is ready again. The flag is cleared before sending so that the response goes out
// once.
extern "C" void pasSessionDataSent(PAS_INSTANCE_T *pas) {
    ObexSendNext(&pas->obex);
    if (pas->success_after_pending && pas->obex.ready && pas->obex.pending.packet == nullptr) {
        pas->success_after_pending = 0;
        ObexSendResponse(&pas->obex, OBEX_RSP_SUCCESS);
    }
}

// Drops what belongs to one client's session, so the next one starts at the root with no open GET
// or CONNECT. The password, its nonce and auth_required are left alone, so a demand for
// authentication outlasts the reset.
extern "C" void pasSessionReset(PAS_INSTANCE_T *pas) {
    pas->connect_form = 0;
    pas->client_challenged = 0;
    pas->client_answered = 0;
    pas->get_in_progress = 0;
    pas->aborted = 0;
    pas->success_after_pending = 0;
    pas->has_pending_connect = 0;
    pas->folder = PAS_FOLDER_ROOT;
}
