// Encryption of a link; a device without a stored key is authenticated
// (and paired) first.
#include "cm_sc_prim.h"
#include "dm_sm.h"
#include "sc_task.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_encrypt";

// Layout laid over the current message by scEncryptCfm, so the order and width of the fields must
// match what the sender posts.
struct UpAddrU8U8 {
    uint16_t type, queue;
    BdAddr bd_addr;
    uint8_t a, b;
};

void send_cfm(ScInstance *sc, uint8_t result, uint8_t encrypted) {
    auto *c = static_cast<SC_ENCRYPTION_CFM_T *>(sched_zalloc(sizeof(SC_ENCRYPTION_CFM_T)));
    c->type = SC_ENCRYPTION_CFM;
    c->result = result;
    c->encrypted = encrypted;
    c->bd_addr = sc->peer_addr;
    sched_post(sc->requester, SC_PRIM, c);
}

void encrypt_now(ScInstance *sc) { CmSmEncryptReqSend(sc->requester, sc->encrypt_mode, &sc->peer_addr); }

}  // namespace

// Requester, address and mode are kept in the instance because the later confirms arrive as
// separate messages: encrypt_now and send_cfm read them from there. The 32-bit mode is cut to its
// low byte.
extern "C" void scEncryptReq(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_ENCRYPT_REQ_T);
    sc->requester = r->queue;
    sc->procedure = SC_PROC_ENCRYPT;
    sc->peer_addr = r->bd_addr;
    sc->encrypt_mode = static_cast<uint8_t>(r->mode);
    SC_SET_STATE(kModule, sc->state, SC_ST_ENCRYPT);
    SC_SET_STATE(kModule, sc->sc_state, SC_ACTIVE);
    ScDbRecord rec;
    // Only the presence of a record matters here; its contents are not read.
    if (scStoredRecord(&r->bd_addr, &rec)) {
        encrypt_now(sc);
    } else {
        CmSmAuthenticateReqSend(&r->bd_addr);
    }
}

extern "C" void scEncryptBondAccepted(ScInstance *sc) {
    // The bond is written before the encryption request goes out, and only when the answer asked
    // for the device to be added.
    if (sc->add_device) scWriteBond(sc);
    encrypt_now(sc);
}

extern "C" void scEncryptAuthenticateCfm(ScInstance *sc) {
    auto *e = SC_MSG(sc, DM_SM_UP_ADDR_U8_T);
    if (!scIsPeer(sc, &e->bd_addr)) return;
    // Zero means authentication failed: the requester gets result 2, unencrypted. The confirm must
    // precede scReset, since send_cfm still needs the requester and peer address.
    if (e->value == 0) {
        send_cfm(sc, 2, 0);
        scReset(sc);
        return;
    }
    // A just-works question still open is answered first.
    if (sc->msg_type == MSG_TYPE_JUSTWORKS && sc->app_state == APP_RESPOND) return;
    if (sc->user_accepted) {
        scEncryptBondAccepted(sc);
        return;
    }
    encrypt_now(sc);
}

extern "C" void scEncryptCfm(ScInstance *sc) {
    auto *e = SC_MSG(sc, UpAddrU8U8);
    if (!scIsPeer(sc, &e->bd_addr)) return;
    // A non-zero first byte is success and becomes result 0; zero becomes 31. The second byte
    // passes through as the encrypted flag.
    send_cfm(sc, e->a ? 0 : 31, e->b);
    scReset(sc);
}
