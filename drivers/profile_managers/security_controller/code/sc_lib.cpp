// Security-controller request builders, the release of upstream buffers
// and the level words derived from a profile's security setting.
#include <string.h>

#include "sc_prim.h"
#include "stack_util.h"

namespace {

SC_QUEUE_ADDR_REQ_T *queue_addr(uint16_t type, uint16_t queue, const BdAddr *addr) {
    auto *r = new_prim<SC_QUEUE_ADDR_REQ_T>(type);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    return r;
}

SC_ACCEPT_ADDR_T *accept_addr(uint16_t type, uint16_t accept, const BdAddr *addr) {
    auto *r = new_prim<SC_ACCEPT_ADDR_T>(type);
    r->accept = accept;
    cmnBdAddrSet(&r->bd_addr, addr);
    return r;
}

// Shared by the four simple-pairing answers that carry no passkey; their builders differ only in
// the type they pass, which is how the receiver tells them apart.
SC_SSP_RES_T *ssp_res(uint16_t type, uint16_t accept, const BdAddr *addr, uint8_t trusted, uint8_t add_device) {
    auto *r = new_prim<SC_SSP_RES_T>(type);
    r->accept = accept;
    cmnBdAddrSet(&r->bd_addr, addr);
    r->trusted = trusted;
    r->add_device = add_device;
    return r;
}

SC_QUEUE_REQ_T *queue_only(uint16_t type, uint16_t queue) {
    auto *r = new_prim<SC_QUEUE_REQ_T>(type);
    r->queue = queue;
    return r;
}

// The level a setting asks for: bits 0-2 pick default, mandatory or the
// setting itself (only when it holds every mandatory bit).
uint8_t level_of(uint8_t setting, uint8_t mandatory, uint8_t default_level, uint8_t *level) {
    // Exactly one of the low three bits must be set. A setting of 3, for example, matches no case
    // and falls to the mandatory level with 0x3E, as does 0.
    switch (setting & 7) {
    case 1:
        *level = default_level;
        return 0;
    case 2:
        *level = mandatory;
        return 0;
    case 4:
        // Every bit of the mandatory level must also be in the setting. With mandatory 0x30,
        // setting 0x34 passes, while 0x14 lacks 0x20 and falls through to the mandatory level.
        if ((mandatory & setting) == mandatory) {
            *level = setting;
            return 0;
        }
        break;
    default:
        break;
    }
    *level = mandatory;
    // The caller still gets a usable level here; 0x3E only tells it that its own setting was not
    // the one applied.
    return 0x3E;
}

}  // namespace

// The argument order follows the record, with channel before protocol, whereas
// ScUnregisterReqBuild takes protocol first. Both are uint32_t, so the compiler will not catch a
// swap.
extern "C" SC_REGISTER_REQ_T *ScRegisterReqBuild(uint16_t service_id, uint32_t channel, uint32_t value_a,
                                                 uint32_t protocol, uint32_t value_b) {
    auto *r = new_prim<SC_REGISTER_REQ_T>(SC_REGISTER_REQ);
    r->service_id = service_id;
    r->channel = channel;
    r->value_a = value_a;
    r->protocol = protocol;
    r->value_b = value_b;
    return r;
}

extern "C" SC_QUEUE_ADDR_REQ_T *ScBondReqBuild(uint16_t queue, const BdAddr *addr) {
    return queue_addr(SC_BOND_REQ, queue, addr);
}

extern "C" SC_QUEUE_ADDR_REQ_T *ScDebondReqBuild(uint16_t queue, const BdAddr *addr) {
    return queue_addr(SC_DEBOND_REQ, queue, addr);
}

// The address and both flags are filled in whatever the answer, so a refusal still names the
// device it belongs to.
extern "C" SC_PASSKEY_RES_T *ScPasskeyResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted,
                                               uint8_t add_device, uint32_t pin_length, const uint8_t *pin) {
    auto *r = new_prim<SC_PASSKEY_RES_T>(SC_PASSKEY_RES);
    cmnBdAddrSet(&r->bd_addr, addr);
    r->trusted = trusted;
    r->add_device = add_device;
    // Accept, length and PIN are written only when all conditions hold. An accept with 17 bytes,
    // or with a null pin and a non-zero length, is therefore turned into a refusal, while an
    // accept with length 0 goes through and leaves the PIN bytes alone.
    if (accept != 0 && pin_length <= SC_PIN_BYTES && (pin != nullptr || pin_length == 0)) {
        // Any non-zero accept is stored as exactly 1.
        r->accept = 1;
        r->pin_length = static_cast<uint8_t>(pin_length);
        // The guard keeps memcpy from being called with a null pointer when the PIN is empty.
        if (pin_length != 0) memcpy(r->pin, pin, pin_length);
    }
    return r;
}

extern "C" SC_SET_SECURITY_MODE_REQ_T *ScSetSecurityModeReqBuild(uint16_t queue, uint16_t mode) {
    auto *r = new_prim<SC_SET_SECURITY_MODE_REQ_T>(SC_SET_SECURITY_MODE_REQ);
    r->queue = queue;
    r->mode = mode;
    return r;
}

extern "C" SC_ACCEPT_ADDR_T *ScAuthoriseResBuild(uint16_t accept, const BdAddr *addr) {
    return accept_addr(SC_AUTHORISE_RES, accept, addr);
}

extern "C" SC_UNREGISTER_REQ_T *ScUnregisterReqBuild(uint32_t protocol, uint32_t channel) {
    auto *r = new_prim<SC_UNREGISTER_REQ_T>(SC_UNREGISTER_REQ);
    r->protocol = protocol;
    r->channel = channel;
    return r;
}

extern "C" SC_QUEUE_REQ_T *ScActivateReqBuild(uint16_t queue) { return queue_only(SC_ACTIVATE_REQ, queue); }

extern "C" SC_READ_DEVICE_LIST_REQ_T *ScReadDeviceListReqBuild(uint16_t queue, uint32_t batch_bytes) {
    auto *r = new_prim<SC_READ_DEVICE_LIST_REQ_T>(SC_READ_DEVICE_LIST_REQ);
    r->queue = queue;
    r->batch_bytes = batch_bytes;
    return r;
}

// Name and services are optional: a null pointer skips the copy and leaves the field as new_prim
// delivered it. The other values are always written.
extern "C" SC_UPDATE_DEVICE_REQ_T *ScUpdateDeviceReqBuild(uint16_t queue, const BdAddr *addr, const char *name,
                                                          uint32_t cod, const uint32_t known_services[4],
                                                          uint32_t trusted) {
    auto *r = new_prim<SC_UPDATE_DEVICE_REQ_T>(SC_UPDATE_DEVICE_REQ);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    if (name != nullptr) {
        // At most 40 characters are copied, so the last byte of the 41-byte field is never
        // touched. A longer name is cut, and strncpy adds no terminator itself in that case, so
        // the string's end rests on that last byte being zero already.
        strncpy(r->name, name, SC_NAME_BYTES - 1);
    }
    r->cod = cod;
    // The size is taken from the field because the array parameter is really a pointer; sizeof on
    // the parameter would give the pointer's size, not the 16 bytes of four words.
    if (known_services != nullptr) memcpy(r->known_services, known_services, sizeof r->known_services);
    r->trusted = trusted;
    return r;
}

// The record built is a cancel-bond request (12), not a bond request (1), in spite of the name.
extern "C" SC_QUEUE_ADDR_REQ_T *ScLocalBondReqBuild(uint16_t queue, const BdAddr *addr) {
    return queue_addr(SC_CANCEL_BOND_REQ, queue, addr);
}

extern "C" SC_SSP_RES_T *ScSspNotificationResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted,
                                                   uint8_t add_device) {
    return ssp_res(SC_SSP_NOTIFICATION_RES, accept, addr, trusted, add_device);
}

extern "C" SC_SSP_RES_T *ScSspCompareResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted,
                                              uint8_t add_device) {
    return ssp_res(SC_SSP_COMPARE_RES, accept, addr, trusted, add_device);
}

extern "C" SC_SSP_RES_T *ScSspJustworksResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted,
                                                uint8_t add_device) {
    return ssp_res(SC_SSP_JUSTWORKS_RES, accept, addr, trusted, add_device);
}

extern "C" SC_QUEUE_REQ_T *ScReadLocalOobDataReqBuild(uint16_t queue) {
    return queue_only(SC_READ_LOCAL_OOB_DATA_REQ, queue);
}

extern "C" SC_ACCEPT_ADDR_T *ScRebondResBuild(uint16_t accept, const BdAddr *addr) {
    return accept_addr(SC_REBOND_RES, accept, addr);
}

// This builds the pairing-questions request (25), which carries only flags; the bondable-mode
// request (20) is a different record with a duration and a mode.
extern "C" SC_SET_PAIRING_QUESTIONS_REQ_T *ScBondableModeReqBuild(uint32_t bondable_flags) {
    auto *r = new_prim<SC_SET_PAIRING_QUESTIONS_REQ_T>(SC_SET_PAIRING_QUESTIONS_REQ);
    r->bondable_flags = bondable_flags;
    return r;
}

extern "C" SC_SSP_RES_T *ScSspPairingResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted,
                                              uint8_t add_device) {
    return ssp_res(SC_SSP_PAIRING_RES, accept, addr, trusted, add_device);
}

extern "C" void ScFreePrimitiveBuffers(void *primitive) {
    if (primitive == nullptr) return;
    // The type can be read before the real record is known because it is the first field of each
    // primitive.
    if (static_cast<Primitive *>(primitive)->type == SC_READ_LOCAL_OOB_DATA_CFM) {
        auto *c = static_cast<SC_READ_LOCAL_OOB_DATA_CFM_T *>(primitive);
        pfree(c->hash);
        pfree(c->rand);
        // The pointers are cleared after the release because the record itself lives on; a later
        // reader then finds null rather than a freed buffer.
        c->hash = nullptr;
        c->rand = nullptr;
    }
}

// Level bits 4-6 move to bits 0-2 and bit 7 moves to bit 9, on a base of 0x100. Setting 0x94 with
// mandatory 0x10 is taken as it is and gives 0x100 + 1 + 0x200 = 0x301. The word is written even
// when 0x3E is returned.
extern "C" uint8_t scDeriveSecInLevel(uint16_t *out, uint8_t setting, uint8_t mandatory, uint8_t default_level) {
    uint8_t level = 0;
    const uint8_t result = level_of(setting, mandatory, default_level, &level);
    *out = static_cast<uint16_t>(0x100 + ((level >> 4) & 7) + ((level & 0x80) << 2));
    return result;
}

// The level is chosen as for the incoming word but placed elsewhere: bits 4-6 move to bits 3-5 and
// bit 7 to bit 12, on a base of 0x800. Setting 0x94 with mandatory 0x10 gives 0x800 + 8 + 0x1000 =
// 0x1808. No bit overlaps with those of the incoming word.
extern "C" uint8_t scDeriveSecOutLevel(uint16_t *out, uint8_t setting, uint8_t mandatory, uint8_t default_level) {
    uint8_t level = 0;
    const uint8_t result = level_of(setting, mandatory, default_level, &level);
    *out = static_cast<uint16_t>(0x800 + ((level >> 1) & 0x38) + ((level & 0x80) << 5));
    return result;
}
