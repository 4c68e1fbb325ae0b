// Service-security table: the service identifier of each registered
// channel, in chunks of 20 per list; every change goes on to the device
// manager through the connection manager.
#include "cm_sc_prim.h"
#include "sc_task.h"

namespace {

// Holds service identifiers by channel in two linked lists of the instance, index 1 for protocol 1
// and index 0 for the rest. Register and unregister requests change the list first, then send the
// protocol and channel on. Lookup and chunk count take no instance but go through scData, so they
// answer 0 while no controller runs. Slots freed by a removal are reused, and a chunk is released
// with its last entry.
ScSecurityChunk **list_of(ScInstance *sc, uint32_t protocol) { return &sc->security[protocol == 1 ? 1 : 0]; }

void add_entry(ScSecurityChunk **list, uint16_t service_id, uint32_t channel) {
    ScSecurityChunk *chunk = *list;
    ScSecurityChunk **tail = list;
    // Full chunks are passed over: with 20 and 19 entries in use, the second chunk takes the new
    // entry in its free slot. Channels are not compared, so registering one twice stores two
    // entries.
    for (; chunk != nullptr && chunk->in_use >= SC_SECURITY_CHUNK_ENTRIES; chunk = chunk->next) {
        tail = &chunk->next;
    }
    if (chunk == nullptr) {
        chunk = static_cast<ScSecurityChunk *>(sched_zalloc(sizeof(ScSecurityChunk)));
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = chunk;
    }
    for (ScSecurityEntry &e : chunk->entries) {
        if (!e.in_use) {
            e = ScSecurityEntry{1, service_id, channel};
            chunk->in_use++;
            return;
        }
    }
}

void remove_entry(ScSecurityChunk **list, uint32_t channel) {
    for (ScSecurityChunk **link = list; *link != nullptr; link = &(*link)->next) {
        ScSecurityChunk *chunk = *link;
        for (ScSecurityEntry &e : chunk->entries) {
            if (e.in_use && e.channel == channel) {
                e = ScSecurityEntry{};
                // Unlinking goes through link, so the head chunk needs no case of its own; the
                // return below keeps the loop from stepping through the freed chunk.
                if (--chunk->in_use == 0) {
                    *link = chunk->next;
                    pfree(chunk);
                }
                return;
            }
        }
    }
}

}  // namespace

extern "C" void scRegisterReq(ScInstance *sc) {
    auto *r = static_cast<const SC_REGISTER_REQ_T *>(sc->current);
    add_entry(list_of(sc, r->protocol), r->service_id, r->channel);
    CmSmRegisterReqSend(r->protocol, r->channel, static_cast<uint8_t>(r->value_a),
                        static_cast<uint16_t>(r->value_b), 0);
}

extern "C" void scUnregisterReq(ScInstance *sc) {
    auto *r = static_cast<const SC_UNREGISTER_REQ_T *>(sc->current);
    remove_entry(list_of(sc, r->protocol), r->channel);
    CmSmUnregisterReqSend(r->protocol, r->channel);
}

extern "C" void scSecurityClear(ScInstance *sc) {
    for (ScSecurityChunk *&head : sc->security) {
        while (head != nullptr) {
            // Read before the free, because the chunk's own link is gone afterwards.
            ScSecurityChunk *next = head->next;
            pfree(head);
            head = next;
        }
    }
}

extern "C" uint16_t scSecurityLookup(uint32_t protocol, uint32_t channel) {
    if (scData == nullptr) return 0;
    for (const ScSecurityChunk *c = *list_of(scData, protocol); c != nullptr; c = c->next) {
        for (const ScSecurityEntry &e : c->entries) {
            if (e.in_use && e.channel == channel) return e.service_id;
        }
    }
    return 0;
}

extern "C" uint32_t scSecurityChunkCount(uint32_t protocol) {
    uint32_t n = 0;
    if (scData == nullptr) return 0;
    for (const ScSecurityChunk *c = *list_of(scData, protocol); c != nullptr; c = c->next) n++;
    return n;
}
