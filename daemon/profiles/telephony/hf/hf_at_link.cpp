// AT text both ways on a connection's RFCOMM link: the writer that cuts
// text into frames with one data request outstanding, and the receiver that
// returns a credit per indication, collects bytes into whole responses and
// cuts them apart for the recogniser.
#include <android/log.h>
#include <string.h>

#include "cm_prim.h"
#include "config_text_codec.h"
#include "hf_at_link.h"
#include "tasks.h"

namespace {

const char kTag[] = "hf_at";

struct LinkRef {
    AtLink *link;
    uint8_t link_id;
    uint8_t server_channel;
    uint8_t selector;
};

bool of_selector(HfManagerInstance *mgr, uint8_t selector, LinkRef *out) {
    if (selector == 0 && mgr->hf != nullptr && mgr->hf->at != nullptr) {
        *out = {mgr->hf->at, mgr->hf->link_id, mgr->hf->server_channel, 0};
        return true;
    }
    if (selector == 1 && mgr->hs != nullptr && mgr->hs->at != nullptr) {
        *out = {mgr->hs->at, mgr->hs->link_id, mgr->hs->server_channel, 1};
        return true;
    }
    return false;
}

// HF first, then HS, as the connection manager names the link.
bool of_link(HfManagerInstance *mgr, uint8_t link_id, uint8_t server_channel, LinkRef *out) {
    for (uint8_t selector = 0; selector < 2; selector++) {
        LinkRef r;
        if (of_selector(mgr, selector, &r) && r.link_id == link_id && r.server_channel == server_channel) {
            *out = r;
            return true;
        }
    }
    return false;
}

void post_cm(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

// CR LF pairs count, lone LF and NUL bytes are skipped, the rest is text.
bool is_pair(const uint8_t *b, uint32_t n, uint32_t i) { return b[i] == '\r' && i + 1 < n && b[i + 1] == '\n'; }

// Whole when every text run so far is closed: no text after an even number
// of pairs, or text and the buffer ending with CR LF.
bool is_whole(const uint8_t *b, uint32_t n) {
    uint32_t pairs = 0, text = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (is_pair(b, n, i)) {
            pairs++;
            i++;
            if (pairs % 2 == 0) text = 0;
        } else if (b[i] != 0 && b[i] != '\n') {
            text++;
        }
    }
    if (text == 0) return pairs % 2 == 0;
    return n >= 2 && b[n - 2] == '\r' && b[n - 1] == '\n';
}

void cut_responses(HfManagerInstance *mgr, uint8_t selector, uint8_t *b, uint32_t n) {
    log_at_line("<", reinterpret_cast<const char *>(b), n);
    uint32_t pairs = 0, start = 0;
    bool text_since_cut = false;
    for (uint32_t i = 0; i < n; i++) {
        if (!is_pair(b, n, i)) {
            if (b[i] != 0 && b[i] != '\n') text_since_cut = true;
            continue;
        }
        pairs++;
        i++;
        if (pairs % 2 == 1 && !text_since_cut) {
            start = i + 1;  // a leading separator
            continue;
        }
        const uint32_t length = i + 1 - start;
        auto *copy = static_cast<char *>(sched_alloc(length + 1));
        memcpy(copy, b + start, length);
        copy[length] = '\0';
        HfAtDispatch(mgr, copy, static_cast<uint16_t>(length), selector);
        start = i + 1;
        text_since_cut = false;
    }
}

}  // namespace

extern "C" void HfAtLinkReset(AtLink *link) {
    if (link == nullptr) return;
    link->ready = 1;
    link->expected_ok = 0;
    link->activity = 0;
    uint16_t event_class = 0;
    void *saved = nullptr;
    while (cmnRestoreMessage(&link->queue, &event_class, &saved)) {
        pfree(static_cast<CM_DATA_REQ_T *>(saved)->payload);
        pfree(saved);
    }
    pfree(link->rx_buffer);
    link->rx_buffer = nullptr;
    link->rx_length = 0;
}

extern "C" void HfAtWrite(HfManagerInstance *mgr, uint16_t length, char *text, uint8_t selector) {
    log_at_line(">", text, length);
    LinkRef r;
    if (!of_selector(mgr, selector, &r)) {
        pfree(text);
        return;
    }
    // A link that gave no frame size takes the text whole.
    const uint16_t frame = r.link->max_frame_size != 0 ? r.link->max_frame_size : length;
    for (uint32_t at = 0; at < length; at += frame) {
        const uint16_t n = static_cast<uint16_t>(length - at < frame ? length - at : frame);
        auto *piece = static_cast<uint8_t *>(sched_alloc(n));
        memcpy(piece, text + at, n);
        CM_DATA_REQ_T *req = CmDataReqBuild(r.link_id, r.server_channel, n, piece);
        if (r.link->ready) {
            post_cm(req);
            r.link->ready = 0;
        } else {
            cmnSaveMessage(&r.link->queue, CM_PRIM, req);
        }
    }
    pfree(text);
}

extern "C" void HfAtWriteText(HfManagerInstance *mgr, const char *text, uint8_t selector) {
    HfAtWrite(mgr, static_cast<uint16_t>(strlen(text)), cmnStrDup(text), selector);
}

extern "C" void HfAtDataCfm(HfManagerInstance *mgr, uint8_t link_id, uint8_t server_channel) {
    LinkRef r;
    if (!of_link(mgr, link_id, server_channel, &r)) return;
    uint16_t event_class = 0;
    void *next = nullptr;
    if (cmnRestoreMessage(&r.link->queue, &event_class, &next))
        sched_post(CM_QUEUE, event_class, next);
    else
        r.link->ready = 1;
}

extern "C" void HfAtDataInd(HfManagerInstance *mgr, uint8_t link_id, uint8_t server_channel, uint16_t length,
                            uint8_t *payload) {
    post_cm(CmDataResBuild(link_id, server_channel));
    LinkRef r;
    if (!of_link(mgr, link_id, server_channel, &r) || length == 0) {
        pfree(payload);
        return;
    }
    AtLink *link = r.link;
    link->activity = 1;
    const uint32_t total = static_cast<uint32_t>(link->rx_length) + length;
    uint8_t *buffer = payload;
    if (link->rx_length != 0) {
        buffer = static_cast<uint8_t *>(sched_alloc(total));
        memcpy(buffer, link->rx_buffer, link->rx_length);
        memcpy(buffer + link->rx_length, payload, length);
        pfree(link->rx_buffer);
        pfree(payload);
    }
    link->rx_buffer = nullptr;
    link->rx_length = 0;
    if (total > 0xFFFFu || !is_whole(buffer, total)) {
        // A phone that never ends its line must not grow the buffer without end.
        if (total > HF_AT_RX_LIMIT) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "AT receive buffer of %u bytes holds no whole response: dropped", total);
            pfree(buffer);
            return;
        }
        link->rx_buffer = buffer;
        link->rx_length = static_cast<uint16_t>(total);
        return;
    }
    cut_responses(mgr, r.selector, buffer, total);
    pfree(buffer);
}
