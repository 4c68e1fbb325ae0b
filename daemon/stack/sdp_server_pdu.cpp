// SDP server request handling: validation, record search, attribute
// collection and responses cut to the MTUs with continuation.
#include <android/log.h>
#include <string.h>

#include <array>
#include <vector>

#include "config_text_codec.h"
#include "dm_lib.h"
#include "hfp_api.h"
#include "l2ca_lib.h"
#include "sdp_elem.h"
#include "sdp_server.h"
#include "spp_api.h"

// Nonzero while a delayed disconnect is waiting. projection_rule_skips starts a timer only at
// zero, so repeated searches do not stack up disconnects.
TimerId sdp_projection_timer;

namespace {

constexpr const char *kTag = "trelk";
constexpr uint16_t kErrBadHandle = 0x0002;
constexpr uint16_t kErrSyntax = 0x0003;
constexpr uint16_t kErrPduSize = 0x0004;
constexpr uint16_t kErrContinuation = 0x0005;
constexpr uint16_t kErrResources = 0x0006;
constexpr uint32_t kListMax = 0xFF00;  // fits a 16-bit byte count with headers
constexpr uint8_t kDepthMax = 16;

// The projection app's search UUID.
constexpr uint8_t kProjectionPattern[19] = {0x35, 0x11, 0x1C, 0x4D, 0xE1, 0x7A, 0x00,
                                            0x52, 0xCB, 0x11, 0xE6, 0xBD, 0xF4, 0x08,
                                            0x00, 0x20, 0x0C, 0x9A, 0x66};

// A view of one parsed request. pattern and list point into the received PDU, so they are valid
// only until sdp_server_request frees it; fields the request kind lacks stay zero.
struct Request {
    uint8_t pdu;
    uint16_t tid;
    const uint8_t *pattern;  // whole sequence element
    uint32_t pattern_length;
    const uint8_t *list;
    uint32_t list_length;
    uint32_t handle;
    uint16_t max;
    // Length of the continuation state the peer sent: zero starts a new search, anything else asks
    // for the next part of a pending answer.
    uint8_t continuation;
};

// Carries an error out of nested walks whose return value only says found or not found. The first
// code stays, so a later error cannot hide the cause.
struct Flag {
    uint16_t code = 0;
    void set(uint16_t c) {
        if (code == 0) code = c;
    }
};

// A sequence element at `at` within the PDU; its total length in `total`.
bool read_seq(const uint8_t *pdu, uint16_t len, uint32_t at, uint32_t *total) {
    SdpElem e;
    // The mask ignores the size bits, so 0x35, 0x36 and 0x37 all pass as sequences, while an
    // alternative (0x38 and up) is refused.
    if (at >= len || (pdu[at] & 0xF8) != 0x30 || !sdp_elem_read(pdu + at, len - at, &e)) return false;
    // search and collect skip the result of sdp_elem_read on these elements and rely on this check
    // having passed.
    if (!sdp_elems_wellformed(pdu + at + e.header, e.size, 1)) return false;
    *total = e.header + e.size;
    return true;
}

// Every count and length is checked against the PDU's own length.
uint16_t parse(const uint8_t *pdu, uint16_t len, Request *r) {
    // Five header bytes plus at least one parameter byte.
    if (len < 6) return kErrPduSize;
    r->pdu = pdu[0];
    r->tid = sdp_get_u16(pdu + 1);
    // The length field counts the bytes after the header. A 13-byte PDU must say 8.
    if (sdp_get_u16(pdu + 3) != len - 5) return kErrPduSize;
    uint32_t at = 0;
    switch (r->pdu) {
    case 0x01:
        // An error response from the peer has nothing more to validate; sdp_server_request reads
        // its code itself.
        return 0;
    case 0x02:
        if (!read_seq(pdu, len, 5, &r->pattern_length)) return kErrSyntax;
        r->pattern = pdu + 5;
        at = 5 + r->pattern_length;
        // Room for the two-byte maximum and the continuation length. With a 5-byte pattern, at is
        // 10 and the PDU needs at least 13 bytes.
        if (at + 3 > len) return kErrSyntax;
        r->max = sdp_get_u16(pdu + at);
        at += 2;
        if (r->max == 0) return kErrSyntax;
        break;
    case 0x04:
        if (len < 12) return kErrSyntax;
        r->handle = sdp_get_u32(pdu + 5);
        r->max = sdp_get_u16(pdu + 9);
        if (r->max < 4 || !read_seq(pdu, len, 11, &r->list_length)) return kErrSyntax;
        r->list = pdu + 11;
        at = 11 + r->list_length;
        break;
    case 0x06:
        if (!read_seq(pdu, len, 5, &r->pattern_length)) return kErrSyntax;
        r->pattern = pdu + 5;
        at = 5 + r->pattern_length;
        if (at + 2 > len) return kErrSyntax;
        r->max = sdp_get_u16(pdu + at);
        at += 2;
        if (r->max < 7 || !read_seq(pdu, len, at, &r->list_length)) return kErrSyntax;
        r->list = pdu + at;
        at += r->list_length;
        break;
    default:
        return kErrSyntax;
    }
    // The continuation state must end exactly at the end of the PDU, so neither missing nor
    // trailing bytes are accepted.
    if (at + 1 > len || at + 1 + pdu[at] != len) return kErrSyntax;
    r->continuation = pdu[at];
    return 0;
}

// Allocates a PDU and fills in its five header bytes. params is the size after the header, so
// callers send 5 + params bytes and write from offset 5.
uint8_t *new_pdu(uint8_t id, uint16_t tid, uint16_t params) {
    auto *p = static_cast<uint8_t *>(sched_alloc(5u + params));
    p[0] = id;
    sdp_put_u16(p + 1, tid);
    sdp_put_u16(p + 3, params);
    return p;
}

void send_error(SdpServerConn *c, uint16_t tid, uint16_t code) {
    uint8_t *p = new_pdu(0x01, tid, 2);
    sdp_put_u16(p + 5, code);
    sdp_server_send(c, p, 7);
    // An error ends the exchange, so a half-sent answer cannot be continued after it.
    sdp_server_drop_pending(c);
}

void send_empty_list(SdpServerConn *c, const Request &r) {
    // A response id is the request id plus one: 0x04 is answered with 0x05, 0x06 with 0x07.
    uint8_t *p = new_pdu(static_cast<uint8_t>(r.pdu + 1), r.tid, 5);
    static constexpr uint8_t kEmpty[5] = {0x00, 0x02, 0x35, 0x00, 0x00};
    memcpy(p + 5, kEmpty, 5);
    sdp_server_send(c, p, 10);
}

// A peer MTU below the SDP minimum would underflow the limits.
uint16_t room(const SdpServerConn *c, uint16_t overhead) {
    uint16_t lm = c->local_mtu < SDP_MIN_MTU ? SDP_MIN_MTU : c->local_mtu;
    uint16_t rm = c->remote_mtu < SDP_MIN_MTU ? SDP_MIN_MTU : c->remote_mtu;
    // The smaller MTU counts, less the overhead. With both at 48 and an overhead of 12, 36 bytes
    // are left.
    return static_cast<uint16_t>((lm < rm ? lm : rm) - overhead);
}

uint16_t trimmed_limit(const SdpServerConn *c, uint8_t pdu, uint16_t max) {
    if (pdu == 0x02) {
        // Widened to 32 bits because a maximum of 65535 handles is 262140 bytes.
        uint32_t bytes = static_cast<uint32_t>(max) * 4;
        // 12 bytes are spent on the header (5), the two counts (4) and the continuation (3). A
        // room of 36 bytes therefore holds 9 handles.
        uint16_t fit = room(c, 12);
        return static_cast<uint16_t>((bytes < fit ? bytes : fit) / 4);
    }
    // 10 bytes are spent on the header (5), the byte count (2) and the continuation (3). Unlike
    // the search limit, this one counts bytes.
    uint16_t fit = room(c, 10);
    return max < fit ? max : fit;
}

// Sends the next handles from handles_sent on. Twelve handles with a limit of 9 go out as 9 and
// then 3; the first PDU takes 5 + 4 + 36 + 3 = 48 bytes, which fills an MTU of 48 exactly.
void send_search_fragment(SdpServerConn *c, uint16_t tid) {
    uint16_t left = static_cast<uint16_t>(c->handle_count - c->handles_sent);
    uint16_t n = left < c->limit ? left : c->limit;
    uint8_t cut = n < left;
    uint16_t params = static_cast<uint16_t>(4 + n * 4 + 1 + (cut ? 2 : 0));
    uint8_t *p = new_pdu(0x03, tid, params);
    // The total is repeated in every part, while the next field counts only the handles in this
    // one.
    sdp_put_u16(p + 5, c->handle_count);
    sdp_put_u16(p + 7, n);
    uint8_t *at = p + 9;
    for (uint16_t i = 0; i < n; i++, at += 4) sdp_put_u32(at, c->handles[c->handles_sent + i]);
    c->handles_sent = static_cast<uint16_t>(c->handles_sent + n);
    *at++ = cut ? 2 : 0;
    // The continuation state holds the bytes still to come, 12 in the example. The server resumes
    // from handles_sent.
    if (cut) sdp_put_u16(at, static_cast<uint16_t>((left - n) * 4));
    sdp_server_send(c, p, static_cast<uint16_t>(5 + params));
    if (cut) {
        c->continuation_pending = 1;
    } else {
        sdp_server_drop_pending(c);
    }
}

// Same scheme for attribute bytes, which may be cut in the middle of an element because the peer
// joins the parts. A list of 1500 bytes with a limit of 662 goes out as 662, 662 and 176, with 838
// and then 176 as the continuation values.
void send_list_fragment(SdpServerConn *c, uint16_t tid) {
    uint16_t left = static_cast<uint16_t>(c->list_length - c->list_sent);
    uint16_t n = left < c->limit ? left : c->limit;
    uint8_t cut = n < left;
    uint16_t params = static_cast<uint16_t>(2 + n + 1 + (cut ? 2 : 0));
    // pending_pdu must still be set here; sdp_server_drop_pending clears it after the last part.
    uint8_t *p = new_pdu(static_cast<uint8_t>(c->pending_pdu + 1), tid, params);
    sdp_put_u16(p + 5, n);
    memcpy(p + 7, c->list + c->list_sent, n);
    c->list_sent = static_cast<uint16_t>(c->list_sent + n);
    uint8_t *at = p + 7 + n;
    *at++ = cut ? 2 : 0;
    if (cut) sdp_put_u16(at, static_cast<uint16_t>(left - n));
    sdp_server_send(c, p, static_cast<uint16_t>(5 + params));
    if (cut) {
        c->continuation_pending = 1;
    } else {
        sdp_server_drop_pending(c);
    }
}

// Walks a sequence's content for the UUID, stepping into nested sequences.
bool walk_contains(const uint8_t *p, uint32_t len, const uint8_t uuid[16], uint8_t depth, Flag *f) {
    uint32_t at = 0;
    while (at < len) {
        SdpElem e;
        // The depth limit bounds the recursion, so a deeply nested record ends in an error rather
        // than exhausting the stack.
        if (!sdp_elem_read(p + at, len - at, &e) || depth > kDepthMax) {
            f->set(kErrSyntax);
            return false;
        }
        uint8_t t = p[at];
        if (e.type == SDP_DE_SEQ || e.type == SDP_DE_ALT) {
            if (walk_contains(p + at + e.header, e.size, uuid, static_cast<uint8_t>(depth + 1), f))
                return true;
            // False from the nested walk can mean absent or malformed, and only the flag tells
            // them apart.
            if (f->code) return false;
        } else if (t == 0x19 || t == 0x1A || t == 0x1C) {
            uint8_t u[16];
            // Both sides are compared in their 128-bit form, so a 16-bit UUID in the record
            // matches the same UUID sent in full.
            if (sdp_uuid128(p + at, len - at, u) && memcmp(u, uuid, 16) == 0) return true;
        } else if (t != 0x08 && t != 0x09 && t != 0x0A) {
            // Besides UUIDs and sequences only unsigned integers of 1, 2 or 4 bytes may appear;
            // they are stepped over, as with a channel number beside a protocol UUID.
            f->set(kErrSyntax);
            return false;
        }
        at += e.header + e.size;
    }
    return false;
}

bool record_has_uuid(const SdpRecord *r, const uint8_t uuid[16], Flag *f) {
    // A record is a run of pairs, a 3-byte attribute id followed by its value, and at least one
    // value byte must remain. A pair holding a 16-bit UUID advances by 3 + 1 + 2 = 6.
    for (uint32_t at = 0; at + 3 < r->length;) {
        uint16_t id = sdp_get_u16(r->data + at + 1);
        const uint8_t *v = r->data + at + 3;
        uint32_t avail = r->length - at - 3;
        SdpElem e;
        // 0x48 is the first byte value beyond the defined element types.
        if (v[0] >= 0x48 || !sdp_elem_read(v, avail, &e)) {
            f->set(kErrSyntax);
            return false;
        }
        // Only this attribute and the four below are searched; a UUID stored under any other id
        // does not make the record match.
        if (id == 0x0003 && e.type == SDP_DE_UUID) {
            uint8_t u[16];
            if (sdp_uuid128(v, avail, u) && memcmp(u, uuid, 16) == 0) return true;
        } else if ((id == 0x0001 || id == 0x0004 || id == 0x0005 || id == 0x0009) &&
                   (e.type == SDP_DE_SEQ || e.type == SDP_DE_ALT)) {
            if (walk_contains(v + e.header, e.size, uuid, 0, f)) return true;
            if (f->code) return false;
        }
        at += 3 + e.header + e.size;
    }
    return false;
}

// Records matching every UUID of the pattern, in database order.
std::vector<uint32_t> search(const Request &r, uint32_t limit, Flag *f) {
    std::vector<uint32_t> found;
    SdpElem pe;
    sdp_elem_read(r.pattern, r.pattern_length, &pe);
    const uint8_t *content = r.pattern + pe.header;
    std::vector<std::array<uint8_t, 16>> uuids;
    for (uint32_t at = 0; at < pe.size;) {
        SdpElem e;
        sdp_elem_read(content + at, pe.size - at, &e);
        std::array<uint8_t, 16> u;
        uint8_t t = content[at];
        // A pattern may hold nothing but UUIDs, so any other element refuses the whole request.
        if ((t != 0x19 && t != 0x1A && t != 0x1C) || !sdp_uuid128(content + at, pe.size - at, u.data())) {
            f->set(kErrSyntax);
            return found;
        }
        uuids.push_back(u);
        at += e.header + e.size;
    }
    // Stopping at the limit keeps a handle search within the peer's 16-bit maximum, so the count
    // fits handle_count.
    for (const SdpRecord *rec = sdp_db_first(); rec != nullptr && found.size() < limit; rec = rec->next) {
        bool all = true;
        for (const auto &u : uuids) {
            if (!record_has_uuid(rec, u.data(), f)) {
                all = false;
                break;
            }
        }
        // One malformed record fails the whole search, even when earlier records matched.
        if (f->code) return found;
        if (all) found.push_back(sdp_record_handle(rec));
    }
    return found;
}

// Appends the selected attributes of one record; false when none.
bool collect(const SdpRecord *rec, const Request &r, std::vector<uint8_t> *out, Flag *f) {
    size_t start = out->size();
    SdpElem le;
    sdp_elem_read(r.list, r.list_length, &le);
    const uint8_t *content = r.list + le.header;
    for (uint32_t at = 0; at < le.size;) {
        SdpElem e;
        sdp_elem_read(content + at, le.size - at, &e);
        uint8_t t = content[at];
        const uint8_t *v = content + at + 1;
        // Advanced before the element is judged, because the continue below would otherwise loop
        // on the same element forever.
        at += e.header + e.size;
        uint16_t lo, hi;
        // A two-byte element selects one attribute; a four-byte element holds the first id in its
        // upper half and the last in its lower half.
        if (t == 0x09 || t == 0x19) {
            lo = hi = sdp_get_u16(v);
        } else if (t == 0x0A || t == 0x1A) {
            lo = sdp_get_u16(v);
            hi = sdp_get_u16(v + 2);
        } else if (t == 0x08 || t == 0x1C) {
            continue;
        } else {
            f->set(kErrSyntax);
            return false;
        }
        // The handle is kept apart from the record's data, so it is added by hand whenever the
        // selection starts at 0. A range of 0x0000 to 0xFFFF gives these 8 bytes first, then the
        // stored pairs.
        if (lo == 0) out->insert(out->end(), rec->handle_attr, rec->handle_attr + 8);
        for (uint32_t ra = 0; ra + 3 < rec->length;) {
            uint16_t id = sdp_get_u16(rec->data + ra + 1);
            SdpElem ve;
            if (rec->data[ra + 3] >= 0x48 || !sdp_elem_read(rec->data + ra + 3, rec->length - ra - 3, &ve)) {
                f->set(kErrSyntax);
                return false;
            }
            uint32_t n = 3 + ve.header + ve.size;
            if (id >= lo && id <= hi) out->insert(out->end(), rec->data + ra, rec->data + ra + n);
            ra += n;
        }
        // Checked after each list element on the whole output, earlier records included, so the
        // 16-bit lengths written by wrap cannot overflow.
        if (out->size() > kListMax) {
            f->set(kErrResources);
            return false;
        }
    }
    // Compared with the starting size, since out may already hold other records.
    return out->size() > start;
}

// Wraps `body` in a sequence with a 16-bit length.
void wrap(std::vector<uint8_t> *body, size_t from) {
    uint8_t h[3];
    h[0] = 0x36;
    // Only the bytes from `from` on are enclosed. With 100 bytes and from at 40 the header says 60
    // and the list grows to 103.
    sdp_put_u16(h + 1, static_cast<uint16_t>(body->size() - from));
    body->insert(body->begin() + static_cast<long>(from), h, h + 3);
}

// Copies the list into scheduler memory, because the vector dies with the caller while later
// continuations still read from it. The previous pending answer must already be dropped, or its
// buffer would leak.
void keep_list(SdpServerConn *c, const Request &r, const std::vector<uint8_t> &list) {
    c->list = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(list.size())));
    memcpy(c->list, list.data(), list.size());
    c->list_length = static_cast<uint16_t>(list.size());
    c->list_sent = 0;
    c->pending_pdu = r.pdu;
    c->limit = trimmed_limit(c, r.pdu, r.max);
    send_list_fragment(c, r.tid);
}

void search_androidauto_disconnect(uint16_t, void *) {
    // Cleared first, as the timer has fired and its id is no longer valid; the next projection
    // search may then start a new one.
    sdp_projection_timer = 0;
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s start", "search_androidauto_disconnect");
    disconnect_lastspp();
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s end", "search_androidauto_disconnect");
}

// A projection search from the connected phone replaces its serial link;
// from any other device it must not touch the link.
bool projection_rule_skips(SdpServerConn *c, const Request &r) {
    log_hex("find_search_attr_match: srch_ptr", r.pattern, r.pattern_length);
    if (r.pattern_length != sizeof kProjectionPattern ||
        memcmp(r.pattern, kProjectionPattern, sizeof kProjectionPattern) != 0)
        return false;
    if (spp_IsConnected() == 1 && hfp_IsConnected() == 1 && sdp_projection_timer == 0 &&
        bd_addr_eq(&c->bd_addr, &spp_connected_addr)) {
        __android_log_print(ANDROID_LOG_INFO, kTag,
                            "%s auto is already connect, recive android auto search server, so "
                            "disconnect cur auto",
                            "find_search_attr_match");
        // The search itself is still answered in full; only the old link is dropped, once the
        // timer fires.
        sdp_projection_timer = sched_timer_add(10000, search_androidauto_disconnect, 0, nullptr);
        return false;
    }
    if (hfp_IsConnected() == 0) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s hfp disconnect, auto connecting so skip",
                            "find_search_attr_match");
        // True makes the caller answer with an empty list, so the phone finds no projection
        // service while hands-free is down.
        return true;
    }
    return false;
}

void find_search_attr_match(SdpServerConn *c, const Request &r) {
    Flag f;
    if (r.pdu == 0x02) {
        // The peer's maximum caps the search itself, so the total reported is never above it.
        std::vector<uint32_t> found = search(r, r.max, &f);
        if (f.code) return send_error(c, r.tid, f.code);
        if (found.empty()) {
            uint8_t *p = new_pdu(0x03, r.tid, 5);
            // Both counts and the continuation length are zero: a valid answer with no matches.
            memset(p + 5, 0, 5);
            return sdp_server_send(c, p, 10);
        }
        c->handles = static_cast<uint32_t *>(sched_alloc(static_cast<uint32_t>(found.size() * 4)));
        memcpy(c->handles, found.data(), found.size() * 4);
        c->handle_count = static_cast<uint16_t>(found.size());
        c->handles_sent = 0;
        c->pending_pdu = 0x02;
        c->limit = trimmed_limit(c, 0x02, r.max);
        return send_search_fragment(c, r.tid);
    }
    std::vector<uint8_t> list;
    if (r.pdu == 0x04) {
        const SdpRecord *rec = sdp_db_find(r.handle);
        if (rec == nullptr) return send_error(c, r.tid, kErrBadHandle);
        bool any = collect(rec, r, &list, &f);
        if (f.code) return send_error(c, r.tid, f.code);
        if (!any) return send_empty_list(c, r);
        wrap(&list, 0);
        return keep_list(c, r, list);
    }
    // Only the combined search applies this rule; the plain handle search above never reaches it.
    if (projection_rule_skips(c, r)) return send_empty_list(c, r);
    std::vector<uint32_t> found = search(r, 0xFFFFFFFFu, &f);
    if (f.code) return send_error(c, r.tid, f.code);
    for (uint32_t h : found) {
        size_t from = list.size();
        // Each record gets its own sequence, and one without a selected attribute adds nothing,
        // not even an empty sequence.
        if (collect(sdp_db_find(h), r, &list, &f)) wrap(&list, from);
        if (f.code) return send_error(c, r.tid, f.code);
    }
    if (list.empty()) return send_empty_list(c, r);
    // The outer sequence goes on last, once the size of all records is known.
    wrap(&list, 0);
    keep_list(c, r, list);
}

}  // namespace

// Forgets the unsent part of an answer and resets its counters, so it can be called repeatedly. A
// response already waiting in c->response is left alone and still goes out.
extern "C" void sdp_server_drop_pending(SdpServerConn *c) {
    pfree(c->handles);
    c->handles = nullptr;
    c->handle_count = c->handles_sent = 0;
    pfree(c->list);
    c->list = nullptr;
    c->list_length = c->list_sent = 0;
    c->pending_pdu = 0;
    c->continuation_pending = 0;
}

extern "C" void sdp_server_request(SdpServerConn *c, uint8_t *pdu, uint16_t len) {
    Request r{};
    uint16_t error = parse(pdu, len, &r);
    if (error != 0) {
        // The transaction id is read from the raw bytes, because parse may fail before storing it.
        // Below 3 bytes there is none, and 0 is sent.
        send_error(c, len >= 3 ? sdp_get_u16(pdu + 1) : 0, error);
    } else if (r.pdu == 0x01) {
        c->peer_error = len >= 7 ? sdp_get_u16(pdu + 5) : 0;
        sdp_server_drop_pending(c);
        // An error from the peer ends the session: its code is kept, the pending answer dropped
        // and the channel closed.
        l2ca_disconnect_req(c->cid);
    } else if (r.continuation != 0) {
        // One pending answer per connection: a continuation for another
        // request kind cannot be served.
        if (!c->continuation_pending || c->pending_pdu != r.pdu) {
            send_error(c, r.tid, kErrContinuation);
        } else {
            // Worked out again for each part, as the peer may send a different maximum with every
            // continuation.
            c->limit = trimmed_limit(c, r.pdu, r.max);
            if (r.pdu == 0x02) {
                send_search_fragment(c, r.tid);
            } else {
                send_list_fragment(c, r.tid);
            }
        }
    } else {
        // A new request replaces any unfinished answer, whose buffers must go before new ones are
        // stored.
        sdp_server_drop_pending(c);
        find_search_attr_match(c, r);
    }
    // Must stay last, since r still points into this buffer while the answer is built.
    pfree(pdu);
}
