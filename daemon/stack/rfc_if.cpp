// RFCOMM interface task: passes RFCOMM's upstream primitives to the one
// registered user, flattening data indications into one buffer.
#include <string.h>

#include "rfc_if.h"
#include "rfcomm_prim.h"
#include "tasks.h"

namespace {

struct RfcIfInstance {
    // Zero until an RFC_INIT_REQ arrives; to_user takes zero to mean that nobody has registered.
    QueueId user_queue;
};

// Upstream primitives that need no conversion. One that is neither listed here nor
// RFC_DATAREAD_IND is freed by the handler and does not reach the user.
constexpr uint16_t kPassed[] = {RFC_INIT_CFM,        RFC_REGISTER_CFM,    RFC_START_IND,       RFC_START_CFM,
                                RFC_START_COMPLETE_IND, RFC_RELEASE_IND,  RFC_ESTABLISH_IND,   RFC_ESTABLISH_CFM,
                                RFC_DLC_RELEASE_IND, RFC_FCON_IND,        RFC_FCON_CFM,        RFC_FCOFF_IND,
                                RFC_FCOFF_CFM,       RFC_DATAWRITE_CFM,   RFC_CONTROL_IND,     RFC_LINESTATUS_IND,
                                RFC_PARNEG_IND,      RFC_PARNEG_CFM,      RFC_PORTNEG_IND,     RFC_PORTNEG_CFM,
                                RFC_TEST_CFM,        RFC_NSC_IND};

bool passed_unchanged(uint16_t type) {
    for (uint16_t t : kPassed) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

// Takes over prim, which is either posted or freed. The cast needs the primitives passed here to
// begin with the layout of RFC_UP_T.
void to_user(RfcIfInstance *inst, void *prim) {
    if (!inst->user_queue) {
        rfc_free_prim(prim);  // nobody registered yet
        return;
    }
    static_cast<RFC_UP_T *>(prim)->phandle = inst->user_queue;
    sched_post(inst->user_queue, RFCOMM_PRIM, prim);
}

} // namespace

extern "C" void rfc_if_init(void **instance) {
    *instance = sched_zalloc(sizeof(RfcIfInstance));
}

extern "C" void rfc_if_deinit(void **instance) {
    uint16_t cls = 0;
    void *p = nullptr;
    // Messages still queued may own payloads, so they go through rfc_free_prim rather than plain
    // pfree.
    while (sched_fetch(RFC_IF_QUEUE, &cls, &p)) {
        rfc_free_prim(p);
    }
    pfree(*instance);
    *instance = nullptr;
}

extern "C" void rfc_if_handler(void **instance) {
    auto *inst = static_cast<RfcIfInstance *>(*instance);
    uint16_t cls = 0;
    void *p = nullptr;
    if (!sched_fetch(RFC_IF_QUEUE, &cls, &p)) {
        return;
    }
    const uint16_t type = *static_cast<uint16_t *>(p);
    if (type == RFC_INIT_REQ) {
        auto *r = static_cast<RFC_INIT_REQ_T *>(p);
        inst->user_queue = r->queue;
        // RFCOMM has to answer to this task and not to the user, so the queue is swapped once the
        // user's own is stored.
        r->queue = RFC_IF_QUEUE;
        sched_post(RFC_QUEUE, RFCOMM_PRIM, r);
    } else if (passed_unchanged(type)) {
        to_user(inst, p);
    } else if (type == RFC_DATAREAD_IND) {
        auto *ind = static_cast<RFC_DATAREAD_IND_T *>(p);
        // d_data fills in length from the first block only, so the chain is measured again: blocks
        // of 100 and 27 bytes become one buffer of 127.
        const uint16_t n = mblk_length(ind->data);
        ind->buffer = n ? static_cast<uint8_t *>(sched_alloc(n)) : nullptr;
        if (n) {
            mblk_copy_out(ind->data, 0, ind->buffer, n);
        }
        mblk_free_chain(ind->data);
        // Cleared because to_user may call rfc_free_prim, which would otherwise free the chain a
        // second time.
        ind->data = nullptr;
        ind->length = n;
        to_user(inst, ind);
    } else {
        rfc_free_prim(p);
    }
}
