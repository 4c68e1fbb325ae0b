#include "rfcomm_harness.h"

#include <string.h>

#include "dm_lib.h"
#include "dm_prim.h"
#include "l2ca_lib.h"
#include "mblk.h"
#include "rfc_if.h"
#include "tasks.h"

const BdAddr RfcHarness::kPhone = {0x112233, 0x44, 0x5566};

namespace {

RfcHarness *current = nullptr;
// In microseconds; it moves only in advance_ms, so timers do not depend on how fast the test runs.
uint64_t now_us = 0;
uint64_t driven_clock() { return now_us; }

// Copies the chain without taking it over; the primitive that carries it still owns it.
Bytes chain_bytes(MBLK_T *chain) {
    Bytes b(mblk_length(chain));
    if (!b.empty()) {
        mblk_copy_out(chain, 0, b.data(), static_cast<uint16_t>(b.size()));
    }
    return b;
}

void post_up(void *prim) { sched_post(RFC_L2CA_QUEUE, L2CAP_PRIM, prim); }

// Starts from a zeroed primitive, so callers fill in just the fields their case needs.
template <typename T>
T *up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    p->phandle = RFC_L2CA_QUEUE;
    return p;
}

void write_cfm(uint16_t result) {
    auto *c = up<L2CA_DATAWRITE_CFM_T>(L2CA_DATAWRITE_CFM);
    c->cid = RfcHarness::kCid;
    c->result = result;
    post_up(c);
}

// Stand-in L2CAP interface task.
void l2cap_stand_in(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(L2CA_IF_QUEUE, &cls, &p)) {
        // Fields that do not apply to a request stay 0 in the record.
        L2capRequest r{};
        r.type = *static_cast<uint16_t *>(p);
        switch (r.type) {
        // Registration is answered here straight away; connection and configuration answers are
        // left to the test.
        case L2CA_REGISTER_REQ: {
            auto *c = up<L2CA_REGISTER_CFM_T>(L2CA_REGISTER_CFM);
            c->psm = static_cast<L2CA_REGISTER_REQ_T *>(p)->psm;
            post_up(c);
            break;
        }
        case L2CA_CONNECT_RSP: {
            auto *q = static_cast<L2CA_CONNECT_RSP_T *>(p);
            r.cid = q->cid;
            r.identifier = q->identifier;
            r.result = q->result;
            break;
        }
        case L2CA_CONFIG_REQ: {
            auto *q = static_cast<L2CA_CONFIG_REQ_T *>(p);
            r.cid = q->cid;
            r.mtu = q->mtu;
            r.options = q->options;
            break;
        }
        case L2CA_CONFIG_RSP: {
            auto *q = static_cast<L2CA_CONFIG_RSP_T *>(p);
            r.cid = q->cid;
            r.identifier = q->identifier;
            r.result = q->result;
            r.bytes.assign(q->options, q->options + q->options_length);
            break;
        }
        case L2CA_DATAWRITE_REQ: {
            auto *q = static_cast<L2CA_DATAWRITE_REQ_T *>(p);
            r.cid = q->cid;
            r.bytes = chain_bytes(static_cast<MBLK_T *>(q->data));
            // The confirmation is posted rather than called, so RFCOMM sees it when its own task
            // next runs. With confirm_writes off the write is only counted, and confirm_write
            // settles it later.
            if (current->confirm_writes) {
                write_cfm(0);
            } else {
                ++current->writes_unconfirmed;
            }
            break;
        }
        case L2CA_DISCONNECT_REQ:
            r.cid = static_cast<L2CA_DISCONNECT_REQ_T *>(p)->cid;
            break;
        case L2CA_DISCONNECT_RSP:
            r.cid = static_cast<L2CA_DISCONNECT_RSP_T *>(p)->cid;
            break;
        // Other requests are still recorded, with nothing but their type.
        default:
            break;
        }
        // The record holds copies, so the primitive can be freed right after.
        current->l2cap.push_back(r);
        l2ca_free_down_prim(p);
    }
}

void grant_access(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(DM_QUEUE, &cls, &p)) {
        auto *r = static_cast<DM_SM_ACCESS_REQ_T *>(p);
        if (r->type == DM_SM_ACCESS_REQ) {
            auto *c = static_cast<DM_SM_ACCESS_CFM_T *>(sched_zalloc(sizeof(DM_SM_ACCESS_CFM_T)));
            c->type = DM_SM_ACCESS_CFM;
            // The answer goes to the queue named in the request and repeats its address, channel
            // and context, so the requester can match the two.
            c->phandle = r->queue;
            c->bd_addr = r->bd_addr;
            c->protocol_id = r->protocol_id;
            c->channel = r->channel;
            c->incoming = static_cast<uint8_t>(r->incoming);
            c->context = r->context;
            sched_post(r->queue, DM_PRIM, c);
        }
        pfree(p);
    }
}

void user_task(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(CM_QUEUE, &cls, &p)) {
        // The primitive is kept, not freed: tests read it through take_user and the destructor
        // releases it.
        current->user.push_back(p);
    }
}

void register_tasks(Scheduler *s) {
    sched_register_task(&RFC_QUEUE, rfc_deinit, rfc_init, rfc_handler, s, 0);
    sched_register_task(&RFC_IF_QUEUE, rfc_if_deinit, rfc_if_init, rfc_if_handler, s, 0);
    sched_register_task(&RFC_L2CA_QUEUE, nullptr, nullptr, rfc_l2ca_handler, s, 0);
    sched_register_task(&RFC_L2CA_CFM_QUEUE, nullptr, nullptr, rfc_l2ca_cfm_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, nullptr, nullptr, l2cap_stand_in, s, 0);
    sched_register_task(&DM_QUEUE, nullptr, nullptr, grant_access, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, user_task, s, 0);
}

// Bitwise CRC, low bit first, starting at 0xFF and returned as its complement. It does not call
// rfc_fcs, so an error there is not repeated in the peer's frames. The bytes 0x03 0x3F 0x01 give
// 0x1C.
uint8_t fcs_of(const uint8_t *p, size_t n) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : static_cast<uint8_t>(crc >> 1);
        }
    }
    return static_cast<uint8_t>(0xFF - crc);
}

} // namespace

Bytes peer_frame(uint8_t dlci, uint8_t cr, uint8_t control, const Bytes &info, int credits) {
    Bytes f = {static_cast<uint8_t>(dlci << 2 | cr << 1 | 1), control};
    // A set low bit ends the length. 127 bytes give the single byte 0xFF, while 128 give 0x00 then
    // 0x01.
    if (info.size() < 128) {
        f.push_back(static_cast<uint8_t>(info.size() << 1 | 1));
    } else {
        f.push_back(static_cast<uint8_t>((info.size() & 0x7F) << 1));
        f.push_back(static_cast<uint8_t>(info.size() >> 7));
    }
    // The mask ignores bit 0x10, so 0xEF and 0xFF both count as UIH, whose FCS covers only address
    // and control. Other frames include the length as well. This must be computed before the
    // credit byte is appended, while f holds just the header.
    const size_t checked = (control & 0xEF) == 0xEF ? 2 : f.size();
    if (credits >= 0) {
        f.push_back(static_cast<uint8_t>(credits));
    }
    f.insert(f.end(), info.begin(), info.end());
    f.push_back(fcs_of(f.data(), checked));
    return f;
}

// type_byte comes complete with its flag bits. The one length byte allows up to 127 values; 8
// values give 0x11.
Bytes peer_command(uint8_t type_byte, const Bytes &values) {
    Bytes c = {type_byte, static_cast<uint8_t>(values.size() << 1 | 1)};
    c.insert(c.end(), values.begin(), values.end());
    return c;
}

RfcHarness::RfcHarness() {
    // The pointer and clock must be in place before the scheduler starts, because its tasks use
    // the first and its timers the second.
    current = this;
    now_us = 1000000;
    sched_set_clock_source(driven_clock);
    sched = sched_init_with_tasks(0, register_tasks);
    run();
}

RfcHarness::~RfcHarness() {
    for (void *p : user) {
        rfc_free_prim(p);
    }
    for (void *p : taken_) {
        rfc_free_prim(p);
    }
    run();
    deinit_sched(sched);
    free_sched(sched);
    sched_set_clock_source(nullptr);
    current = nullptr;
}

void RfcHarness::run() { sched_run_until_idle(sched, 100000); }

void RfcHarness::advance_ms(uint64_t ms) {
    // In steps, so that timers started by timers fire in turn.
    for (uint64_t i = 0; i < ms / 100; ++i) {
        now_us += 100000;
        run();
    }
    // The part left over from the 100 ms steps: 250 ms is two steps and then 50 ms.
    now_us += (ms % 100) * 1000;
    run();
}

void RfcHarness::start_user() {
    rfc_if_register_user(CM_QUEUE, 0x5A5A);
    run();
    rfc_if_register_req();
    run();
    // Drops the registration answers so that a test starts with an empty user list.
    take_user();
}

void RfcHarness::connect_ind(uint8_t identifier, uint16_t cid) {
    auto *p = up<L2CA_CONNECT_IND_T>(L2CA_CONNECT_IND);
    p->identifier = identifier;
    p->bd_addr = kPhone;
    p->cid = cid;
    p->psm = 3;
    post_up(p);
    run();
}

void RfcHarness::connect_cfm(uint16_t result) {
    auto *p = up<L2CA_CONNECT_CFM_T>(L2CA_CONNECT_CFM);
    p->bd_addr = kPhone;
    p->cid = kCid;
    p->psm = 3;
    p->result = result;
    post_up(p);
    run();
}

void RfcHarness::config_ind(uint8_t identifier, const Bytes &options, uint8_t continuation) {
    auto *p = up<L2CA_CONFIG_IND_T>(L2CA_CONFIG_IND);
    p->cid = kCid;
    p->identifier = identifier;
    p->options_length = static_cast<uint16_t>(options.size());
    // The primitive gets its own copy of the options, or null when there are none.
    p->options = options.empty() ? nullptr : static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(options.size())));
    if (!options.empty()) {
        memcpy(p->options, options.data(), options.size());
    }
    p->continuation = continuation;
    post_up(p);
    run();
}

void RfcHarness::config_cfm(uint16_t result, uint16_t mtu) {
    auto *p = up<L2CA_CONFIG_CFM_T>(L2CA_CONFIG_CFM);
    p->cid = kCid;
    p->result = result;
    // The mask tells RFCOMM that the MTU field is the one filled in.
    p->options = L2CA_OPTION_MTU;
    p->mtu = mtu;
    post_up(p);
    run();
}

void RfcHarness::frame(const Bytes &bytes) {
    MBLK_T *b = mblk_create(static_cast<uint16_t>(bytes.size() + 4));
    if (!bytes.empty()) {
        memcpy(b->buffer + 4, bytes.data(), bytes.size());  // behind an L2CAP header already taken off
    }
    // length counts the frame alone: a 4-byte frame sits in an 8-byte block at offset 4.
    b->offset = 4;
    b->length = static_cast<uint16_t>(bytes.size());
    auto *p = up<L2CA_DATAREAD_IND_T>(L2CA_DATAREAD_IND);
    p->cid = kCid;
    p->psm = 3;
    p->length = b->length;
    p->data = b;
    p->chain = 1;
    post_up(p);
    run();
}

// Delivers one frame split over two chained blocks, so parsing has to cope with a boundary inside
// it; length is that of the whole chain.
void RfcHarness::frame_in_blocks(const Bytes &first, const Bytes &second) {
    MBLK_T *chain = nullptr;
    for (const Bytes *part : {&first, &second}) {
        MBLK_T *b = mblk_create(static_cast<uint16_t>(part->size()));
        memcpy(b->buffer, part->data(), part->size());
        mblk_append(&chain, b);
    }
    auto *p = up<L2CA_DATAREAD_IND_T>(L2CA_DATAREAD_IND);
    p->cid = kCid;
    p->length = mblk_length(chain);
    p->data = chain;
    p->chain = 1;
    post_up(p);
    run();
}

void RfcHarness::disconnect_ind(uint8_t identifier) {
    auto *p = up<L2CA_DISCONNECT_IND_T>(L2CA_DISCONNECT_IND);
    p->cid = kCid;
    p->identifier = identifier;
    post_up(p);
    run();
}

void RfcHarness::confirm_write(uint16_t result) {
    // Does nothing when no write is waiting, so RFCOMM does not get a confirmation it has no write
    // for.
    if (writes_unconfirmed) {
        --writes_unconfirmed;
        write_cfm(result);
        run();
    }
}

std::vector<Bytes> RfcHarness::take_frames() {
    std::vector<Bytes> out;
    // The index passes over requests of other types too, and l2cap itself is left whole for
    // l2cap_types. Tests must therefore not shorten l2cap between calls.
    for (; frames_seen_ < l2cap.size(); ++frames_seen_) {
        if (l2cap[frames_seen_].type == L2CA_DATAWRITE_REQ) {
            out.push_back(l2cap[frames_seen_].bytes);
        }
    }
    return out;
}

std::vector<uint16_t> RfcHarness::l2cap_types() const {
    std::vector<uint16_t> t;
    for (const auto &r : l2cap) {
        t.push_back(r.type);
    }
    return t;
}

std::vector<void *> RfcHarness::take_user() {
    std::vector<void *> out;
    out.swap(user);
    // Remembered here so that the pointers handed out stay valid until the harness is destroyed.
    taken_.insert(taken_.end(), out.begin(), out.end());
    return out;
}

std::vector<uint16_t> RfcHarness::user_types() {
    std::vector<uint16_t> t;
    // This empties the list as take_user does, so a later take_user will not return the same
    // primitives.
    for (void *p : take_user()) {
        t.push_back(*static_cast<uint16_t *>(p));
    }
    return t;
}

void RfcHarness::open_incoming_mux() {
    start_user();
    connect_ind();
    auto ind = take_user();
    // The multiplexer number is taken from the first primitive; at() throws if none arrived.
    const uint8_t mux = static_cast<RFC_START_IND_T *>(ind.at(0))->mux;
    rfc_if_start_rsp(mux, 1, nullptr);
    run();
    config_ind(2, {0x01, 0x02, 0x84, 0x00});  // MTU 132
    take_user();
    rfc_if_start_rsp(mux, 1, nullptr);
    run();
    // An MTU of 132 holds 127 information bytes plus address, control, one length byte, credits
    // and FCS.
    config_cfm(0, 132);
    frame({0x03, 0x3F, 0x01, 0x1C});
    take_user();
    take_frames();
}

// Needs an open multiplexer numbered 1, since that number and server channel 1 are fixed below.
// Parameters are negotiated first; the SABM on DLCI 2 (channel 1 << 1) follows once the user has
// answered.
void RfcHarness::open_incoming_dlc(uint8_t credits) {
    // PN for DLCI 2 asking for credit flow, frame size 127.
    frame(peer_frame(0, 1, 0xEF, peer_command(0x83, {0x02, 0xF0, 0x00, 0x00, 0x7F, 0x00, 0x00, credits})));
    take_user();
    RfcPnParams pn{127, 1, credits};
    rfc_parneg_rsp(1, 1, &pn);
    run();
    frame(peer_frame(2, 1, 0x3F, {}));
    take_user();
    rfc_establish_rsp(1, 1, 1);
    run();
    take_frames();
}

void RfcHarness::open_outgoing_mux() {
    start_user();
    RfcStartParams params{RFC_NO_BAUD, 127};
    rfc_if_start_req(&kPhone, 3, &params);
    run();
    connect_cfm(0);
    // The same MTU option as on the incoming side, low byte first: 0x0084 is 132.
    config_ind(1, {0x01, 0x02, 0x84, 0x00});
    config_cfm(0, 132);
    // The peer's UA on DLCI 0, which completes the multiplexer once the channel is configured both
    // ways.
    frame({0x03, 0x73, 0x01, 0xD7});
    take_user();
    take_frames();
}
