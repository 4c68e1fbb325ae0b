// Phone-book client request builders and the release of what client
// primitives carry.
#include <string.h>

#include "pac_api.h"
#include "stack_util.h"

namespace {

// At most limit bytes of text; the rest of the field stays zero.
uint32_t copy_bounded(void *field, const char *text, uint32_t limit) {
    if (text == nullptr) return 0;
    // A longer text is cut at limit, and no terminator is written. A field that needs one must be
    // larger than limit and already zero behind the copied bytes.
    uint32_t n = static_cast<uint32_t>(strnlen(text, limit));
    memcpy(field, text, n);
    return n;
}

}  // namespace

extern "C" PAC_CONNECT_REQ_T *PacConnectReqBuild(uint16_t queue, uint16_t maxPacket, const BdAddr *server,
                                                 uint8_t authenticate, const char *password) {
    auto *r = new_prim<PAC_CONNECT_REQ_T>(PAC_CONNECT_REQ);
    r->queue = queue;
    r->max_packet = maxPacket;
    cmnBdAddrSet(&r->server, server);
    r->authenticate = authenticate;
    if (authenticate) copy_bounded(r->password, password, PAC_PASSWORD_CHARS);
    return r;
}

extern "C" PAC_AUTHENTICATE_RES_T *PacAuthenticateResBuild(const char *password, const char *userId) {
    auto *r = new_prim<PAC_AUTHENTICATE_RES_T>(PAC_AUTHENTICATE_RES);
    // The length sent along is that of the cut password, not of the caller's text.
    r->password_length = static_cast<uint16_t>(copy_bounded(r->password, password, PAC_AUTH_PASSWORD_BYTES));
    copy_bounded(r->user_id, userId, PAC_USER_ID_CHARS);
    return r;
}

extern "C" PAC_PULL_PB_REQ_T *PacPullPbReqBuild(uint16_t *name, uint16_t storage, const uint8_t *filter,
                                                uint8_t format, uint16_t maxListCount, uint16_t listStartOffset) {
    auto *r = new_prim<PAC_PULL_PB_REQ_T>(PAC_PULL_PB_REQ);
    // The pointer itself is stored, so the request takes over name. PacFreeRequestBuffers releases
    // it with pfree, and the caller must neither free it nor pass a constant.
    r->name = name;
    r->storage = storage;
    if (filter != nullptr) memcpy(r->filter, filter, PAC_FILTER_BYTES);
    r->format = format;
    r->max_list_count = maxListCount;
    r->list_start_offset = listStartOffset;
    return r;
}

extern "C" PAC_DISCONNECT_REQ_T *PacDisconnectReqBuild(uint16_t normal) {
    auto *r = new_prim<PAC_DISCONNECT_REQ_T>(PAC_DISCONNECT_REQ);
    r->normal = normal;
    return r;
}

extern "C" void PacFreeUpstreamPrim(uint16_t event_class, void *prim) {
    // Type numbers have a meaning only within their event class, so a message of another class
    // must not reach the switch.
    if (event_class != PAC_PRIM || prim == nullptr) return;
    switch (static_cast<Primitive *>(prim)->type) {
    case PAC_AUTHENTICATE_IND: {
        auto *ind = static_cast<PAC_AUTHENTICATE_IND_T *>(prim);
        pfree(ind->realm);
        // Clearing the pointer keeps it from being used or freed again through the primitive,
        // which itself stays with the caller.
        ind->realm = nullptr;
        break;
    }
    // The three pull indications share one layout, so a single cast reaches the packet of each.
    case PAC_PULL_PB_IND:
    case PAC_PULL_VCARD_LIST_IND:
    case PAC_PULL_VCARD_ENTRY_IND: {
        auto *ind = static_cast<PAC_PULL_IND_T *>(prim);
        pfree(ind->packet);
        ind->packet = nullptr;
        break;
    }
    default:
        break;
    }
}

// Releases what a request points to, not the request. free_message in pac_manager.cpp calls it
// just before freeing the message, so a handler that keeps one of these buffers must clear the
// field first. Types without a case have nothing released here.
extern "C" void PacFreeRequestBuffers(void *prim) {
    if (prim == nullptr) return;
    switch (static_cast<Primitive *>(prim)->type) {
    case PAC_PULL_PB_REQ: {
        auto *r = static_cast<PAC_PULL_PB_REQ_T *>(prim);
        pfree(r->name);
        r->name = nullptr;
        break;
    }
    case PAC_SET_FOLDER_REQ: {
        auto *r = static_cast<PAC_SET_FOLDER_REQ_T *>(prim);
        pfree(r->name);
        r->name = nullptr;
        break;
    }
    case PAC_PULL_VCARD_LIST_REQ: {
        auto *r = static_cast<PAC_PULL_VCARD_LIST_REQ_T *>(prim);
        pfree(r->name);
        pfree(r->search_value);
        r->name = nullptr;
        r->search_value = nullptr;
        break;
    }
    case PAC_PULL_VCARD_ENTRY_REQ: {
        auto *r = static_cast<PAC_PULL_VCARD_ENTRY_REQ_T *>(prim);
        pfree(r->name);
        r->name = nullptr;
        break;
    }
    default:
        break;
    }
}
