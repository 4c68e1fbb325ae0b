// The release of what phone-book server primitives carry.
#include "pas_prim.h"
#include "scheduler.h"

namespace {

// Releases the packet or data buffer hanging off a phone-book server primitive and clears the
// pointer, leaving the primitive itself to the caller. The type field decides which structure the
// pointer is read from.
template <typename T>
void free_packet(void *prim) {
    auto *p = static_cast<T *>(prim);
    pfree(p->packet);
    p->packet = nullptr;
}

}  // namespace

// Types not listed pass through untouched, so a caller need not know whether a primitive carries a
// buffer.
extern "C" void PasFreePrimBuffers(void *prim) {
    if (prim == nullptr) return;
    switch (static_cast<Primitive *>(prim)->type) {
    case PAS_DATA_RES: {
        auto *r = static_cast<PAS_DATA_RES_T *>(prim);
        pfree(r->data);
        r->data = nullptr;
        break;
    }
    case PAS_PULL_PB_IND: free_packet<PAS_PULL_PB_IND_T>(prim); break;
    case PAS_PB_SIZE_IND: free_packet<PAS_PB_SIZE_IND_T>(prim); break;
    case PAS_SET_FOLDER_IND:
    case PAS_VCARD_LIST_SIZE_IND: free_packet<PAS_NAME_IND_T>(prim); break;
    case PAS_PULL_VCARD_LIST_IND: free_packet<PAS_PULL_VCARD_LIST_IND_T>(prim); break;
    case PAS_PULL_MCH_LIST_IND: free_packet<PAS_PULL_MCH_LIST_IND_T>(prim); break;
    case PAS_PULL_VCARD_ENTRY_IND: free_packet<PAS_PULL_VCARD_ENTRY_IND_T>(prim); break;
    case PAS_ABORT_IND: free_packet<PAS_ABORT_IND_T>(prim); break;
    default: break;
    }
}
