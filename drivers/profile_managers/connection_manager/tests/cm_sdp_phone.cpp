/*
 * Plays the remote phone's SDP server for tests by turning logged requests into the confirms the
 * connection manager waits for. SdpPhone::serve runs the rig, reads the log entries it has not yet
 * seen, builds each answer from the phone's records and posts it, then repeats because an answer
 * can trigger further requests. The sdp_post functions build the messages for CM_QUEUE and can be
 * called without a phone when a test wants to script an answer by hand. Numbers inside SDP data
 * are written high byte first, while message fields keep the host's order.
 */
#include "cm_sdp_phone.h"

#include <string.h>

#include "dm_acl.h"
#include "dm_prim.h"
#include "sdp_prim.h"

namespace {

constexpr uint8_t kBaseUuid[16] = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

void put16(Bytes &b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A channel of 0 gives the L2CAP entry alone. Otherwise the outer length 0x0C is the 5-byte L2CAP
// entry plus the 7-byte RFCOMM entry that carries the channel.
Bytes rfcomm_stack(uint8_t channel) {
    if (channel == 0) return {0x35, 0x05, 0x35, 0x03, 0x19, 0x01, 0x00};
    return {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, channel};
}

bool has_class(const PhoneRecord &r, uint16_t uuid) {
    for (uint16_t c : r.classes) {
        if (c == uuid) return true;
    }
    return false;
}

// The 16-bit UUIDs of a search pattern (16- and 32-bit elements; 128-bit
// ones of the base UUID).
std::vector<uint16_t> pattern_uuids(const uint8_t *p, uint16_t n) {
    std::vector<uint16_t> out;
    // Skips the pattern's sequence descriptor and one length byte, so the pattern must use the
    // 1-byte length form.
    uint16_t at = 2;
    while (at < n) {
        if (p[at] == 0x19 && at + 3 <= n) {
            out.push_back(uint16_t(p[at + 1] << 8 | p[at + 2]));
            at += 3;
        } else if (p[at] == 0x1A && at + 5 <= n) {
            out.push_back(uint16_t(p[at + 3] << 8 | p[at + 4]));
            at += 5;
        } else if (p[at] == 0x1C && at + 17 <= n) {
            // The short value sits in UUID bytes 2 and 3, so bytes 0 and 1 must be zero and bytes
            // 4 to 15 must equal the base UUID's tail.
            if (memcmp(p + at + 5, kBaseUuid + 4, 12) == 0 && p[at + 1] == 0 && p[at + 2] == 0) {
                out.push_back(uint16_t(p[at + 3] << 8 | p[at + 4]));
            }
            at += 17;
        } else {
            // An unknown or cut element has no known length to step over, so the walk ends and
            // keeps what it found.
            break;
        }
    }
    return out;
}

void post_sdp(void *p) { cm_rig_post(SDP_PRIM, p); }

// Empty data becomes a null pointer, which goes with the zero length in the message. Other data is
// copied into scheduler memory because the caller's vector is gone by the time the message is
// read.
uint8_t *copy(const Bytes &b) {
    if (b.empty()) return nullptr;
    auto *out = static_cast<uint8_t *>(sched_alloc(uint32_t(b.size())));
    memcpy(out, b.data(), b.size());
    return out;
}

}  // namespace

// An unknown attribute, or 0x000D on a record without an additional channel, gives no bytes at
// all, not even the ID element.
Bytes SdpPhone::attribute(const PhoneRecord &r, uint16_t id) const {
    Bytes b = {0x09};
    put16(b, id);
    if (id == 0x0001) {
        b.push_back(0x35);
        // Each class takes three bytes, so two classes give a length of 6. The 1-byte length
        // leaves room for 85 classes.
        b.push_back(uint8_t(3 * r.classes.size()));
        for (uint16_t c : r.classes) {
            b.push_back(0x19);
            put16(b, c);
        }
    } else if (id == 0x0004) {
        Bytes v = rfcomm_stack(r.channel);
        b.insert(b.end(), v.begin(), v.end());
    } else if (id == 0x000D && r.additional_channel != 0) {
        Bytes v = rfcomm_stack(r.additional_channel);
        // The additional lists need one more sequence around the protocol stack: a 14-byte stack
        // is wrapped as 0x35 0x0E.
        b.push_back(0x35);
        b.push_back(uint8_t(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    } else if (id == 0x0100) {
        const char name[] = "Phone";
        b.push_back(0x25);
        b.push_back(uint8_t(sizeof name - 1));
        b.insert(b.end(), name, name + sizeof name - 1);
    } else {
        return {};
    }
    return b;
}

void SdpPhone::serve(Scheduler *s) {
    for (;;) {
        cm_rig_run(s);
        if (seen >= cm_rig.log.size()) return;
        // The end is fixed before answering, so entries added meanwhile wait for the next round,
        // after the rig has run again.
        const size_t end = cm_rig.log.size();
        for (; seen < end; seen++) {
            const CmRigMessage &m = cm_rig.log[seen];
            // A held request is still counted as seen. Taking its type out of `hold` later does
            // not answer it; the test has to post that answer itself.
            if (m.queue == DM_QUEUE && !hold.count(m.type)) {
                if (m.type == DM_CLEAR_PARAM_CACHE_REQ) cm_rig_dm_status(0x280A, 0);
                if (m.type == DM_WRITE_CACHED_CLOCK_OFFSET_REQ) cm_rig_dm_status(0x2809, 0);
                if (m.type == DM_WRITE_CACHED_PAGE_MODE_REQ) cm_rig_dm_status(0x2808, 0);
                if (m.type == DM_HCI_READ_CLOCK_OFFSET) {
                    Bytes f(12, 0);  // status, address at 8, clock offset at 16
                    memcpy(f.data() + 4, &m.as<DM_HANDLE_ADDR_T>()->bd_addr, sizeof(BdAddr));
                    cm_rig_dm_up(0x042C, f);
                }
                if (m.type == DM_ACL_OPEN_REQ) {
                    auto *cfm = static_cast<DM_ACL_OPEN_CFM_T *>(sched_zalloc(sizeof(DM_ACL_OPEN_CFM_T)));
                    cfm->type = 0x280C;
                    cfm->phandle = CM_QUEUE;
                    cfm->bd_addr = m.as<DM_ADDR_T>()->bd_addr;
                    cfm->success = 1;
                    cm_rig_post(DM_PRIM, cfm);
                }
                continue;
            }
            if (m.queue != SDC_QUEUE || hold.count(m.type)) continue;
            if (m.type == SDC_OPEN_SEARCH_REQ) {
                sdp_post_open_cfm(open_result);
            } else if (m.type == SDC_SERVICE_SEARCH_REQ) {
                const auto *r = m.as<SDC_SERVICE_SEARCH_REQ_T>();
                std::vector<uint32_t> found;
                for (const PhoneRecord &rec : records) {
                    bool all = true;
                    // A record matches when it has all the UUIDs of the pattern. On the standard
                    // phone, 0x111F with 0x1203 finds handle 0x00010003, while 0x111F with 0x1101
                    // finds nothing.
                    for (uint16_t u : pattern_uuids(r->pattern, r->pattern_length)) all = all && has_class(rec, u);
                    if (all && found.size() < r->max_records) found.push_back(rec.handle);
                }
                sdp_post_search_cfm(found, 0);
            } else if (m.type == SDC_SERVICE_ATTRIBUTE_REQ) {
                const auto *r = m.as<SDC_SERVICE_ATTRIBUTE_REQ_T>();
                Bytes list;
                for (const PhoneRecord &rec : records) {
                    // A list of 5 bytes is a sequence header, the 0x09 descriptor and one 16-bit
                    // ID at bytes 3 and 4. Other shapes, such as ranges, get an empty list with
                    // result 0.
                    if (rec.handle == r->handle && r->list_length == 5) {
                        list = attribute(rec, uint16_t(r->list[3] << 8 | r->list[4]));
                    }
                }
                if (list.size() > r->max_bytes) list.resize(r->max_bytes);
                sdp_post_attribute_cfm(list, 0);
            } else if (m.type == SDC_CLOSE_SEARCH_REQ) {
                sdp_post_close_ind();
            }
        }
    }
}

SdpPhone sdp_phone_standard() {
    SdpPhone p;
    p.records = {
        {0x00010003, {0x111F, 0x1203}, 3, 0},
        {0x00010005, {0x1101}, 5, 0},
        {0x00010006, {0x110A}, 0, 0},
    };
    return p;
}

void sdp_post_open_cfm(uint8_t result) {
    auto *c = static_cast<SDC_QUEUE_RESULT_T *>(sched_zalloc(sizeof(SDC_QUEUE_RESULT_T)));
    c->type = SDC_OPEN_SEARCH_CFM;
    c->queue = CM_QUEUE;
    c->result = result;
    post_sdp(c);
}

void sdp_post_search_cfm(const std::vector<uint32_t> &handles, uint16_t result) {
    auto *c = static_cast<SDC_SERVICE_SEARCH_CFM_T *>(sched_zalloc(sizeof(SDC_SERVICE_SEARCH_CFM_T)));
    c->type = SDC_SERVICE_SEARCH_CFM;
    c->queue = CM_QUEUE;
    Bytes be;
    for (uint32_t h : handles) {
        // Handles travel as four bytes, high byte first: 0x00010003 becomes 00 01 00 03. The
        // length is therefore four times the record count.
        put16(be, uint16_t(h >> 16));
        put16(be, uint16_t(h));
    }
    c->records = uint16_t(handles.size());
    c->length = uint16_t(be.size());
    c->handles = copy(be);
    c->result = result;
    post_sdp(c);
}

void sdp_post_attribute_cfm(const Bytes &list, uint16_t result) {
    auto *c = static_cast<SDC_SERVICE_ATTRIBUTE_CFM_T *>(sched_zalloc(sizeof(SDC_SERVICE_ATTRIBUTE_CFM_T)));
    c->type = SDC_SERVICE_ATTRIBUTE_CFM;
    c->queue = CM_QUEUE;
    c->length = uint16_t(list.size());
    c->list = copy(list);
    c->result = result;
    post_sdp(c);
}

void sdp_post_close_ind() {
    auto *c = static_cast<SDC_QUEUE_RESULT_T *>(sched_zalloc(sizeof(SDC_QUEUE_RESULT_T)));
    c->type = SDC_CLOSE_SEARCH_IND;
    c->queue = CM_QUEUE;
    c->result = 1;
    post_sdp(c);
}

std::vector<uint8_t> sdp_uuid128_of(uint16_t uuid16) {
    std::vector<uint8_t> u(kBaseUuid, kBaseUuid + 16);
    // The short value goes into bytes 2 and 3, so 0x111E starts the result with 00 00 11 1E.
    u[2] = uint8_t(uuid16 >> 8);
    u[3] = uint8_t(uuid16);
    return u;
}
