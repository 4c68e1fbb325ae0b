/*
 * Files each security primitive under its type for field to read back, then answers requests at
 * once through the dm_sm and dm_hci calls. A link key notification goes into the key database and
 * a later link key request is answered from there, so a bond made in one connection serves the
 * next. The fixed key and PIN below are put into phone scripts and searched for in text.
 */
#include "sc_stand_in.h"

#include <stdio.h>
#include <string.h>

#include "dm_lib.h"
#include "sc_db.h"
#include "scheduler.h"

namespace {

// Every upstream security primitive begins so.
struct UpHead {
    uint16_t type, queue;
    BdAddr bd_addr;
};

uint8_t *key_copy(const uint8_t *key) {
    // The source is a record local to take, so the reply is given its own 16 bytes.
    auto *k = static_cast<uint8_t *>(sched_alloc(16));
    memcpy(k, key, 16);
    return k;
}

}  // namespace

void ScStandIn::take(const void *primitive) {
    const auto *h = static_cast<const UpHead *>(primitive);
    if (h->type < 0x2C00 || h->type > 0x2EFF) return;
    seen.push_back(h->type);
    const auto *bytes = static_cast<const uint8_t *>(primitive);
    // Grows only as far as needed: type 0x2C18 has index 24 and needs 25 entries. Types skipped
    // over stay empty, which field reports as -1.
    if (last_.size() <= (size_t)(h->type - 0x2C00)) last_.resize(h->type - 0x2C00 + 1u);
    // The length is the same for every type, so a primitive must have at least 24 readable bytes
    // after its head.
    last_[h->type - 0x2C00].assign(bytes, bytes + sizeof(UpHead) + 24);
    const uint8_t *after = bytes + sizeof(UpHead);
    const BdAddr a = h->bd_addr;
    switch (h->type) {
    case 0x2C16:  // link key request
    case 0x2C26: {
        ScDbRecord r;
        if (scDbRead(&a, &r) && r.valid) dm_sm_link_key_reply(&a, r.key_type, key_copy(r.link_key), nullptr);
        else dm_sm_link_key_request_rsp(&a, nullptr, nullptr);
        break;
    }
    case 0x2C17:  // PIN code request
        dm_sm_pin_request_rsp(&a, (uint8_t)pin.size(), pin.empty() ? nullptr : (const uint8_t *)pin.data(), nullptr);
        break;
    case 0x2C22:  // IO capability request
        dm_sm_io_capability_request_rsp(&a, io_capability, 0, auth_requirements, nullptr, nullptr, nullptr);
        break;
    case 0x2C24:  // user confirmation request
        // With silent neither branch runs and the request stays unanswered.
        if (confirmation == accept) dm_hci_user_confirmation_request_reply(&a, nullptr);
        else if (confirmation == refuse) dm_hci_user_confirmation_request_negative_reply(&a, nullptr);
        break;
    case 0x2C18: {  // link key notification: the bond is kept
        ScDbRecord r{};
        r.lap = a.lap;
        r.uap = a.uap;
        r.nap = a.nap;
        r.key_length = 16;
        // The key type is byte 0 after the head and the key is bytes 1 to 16.
        memcpy(r.link_key, after + 1, 16);
        r.key_type = after[0];
        scDbWrite(&a, &r);
        break;
    }
    default:
        break;
    }
}

int ScStandIn::field(uint16_t type, size_t offset) const {
    // A type below 0x2C00 wraps to a huge unsigned index and so also ends in -1.
    size_t i = type - 0x2C00u;
    if (i >= last_.size() || last_[i].empty()) return -1;
    return last_[i][sizeof(UpHead) + offset];
}

int sc_stored_key(const BdAddr &addr, uint8_t key[16]) {
    ScDbRecord r;
    if (!scDbRead(&addr, &r) || !r.valid) return -1;
    if (key != nullptr) memcpy(key, r.link_key, 16);
    return r.key_type;
}

const std::vector<uint8_t> kPairingKey = {0xC1, 0x7A, 0x05, 0x93, 0x4E, 0xB8, 0x22, 0xD6,
                                          0x61, 0x0F, 0xA9, 0x3C, 0x87, 0x5D, 0xE4, 0x12};
const std::string kPairingPin = "7395";

sim::Script with_pairing_secrets(sim::Script s) {
    for (sim::Step &step : s) {
        if (step.what == "link_key_notification" || step.what == "link_key_reply") step.data = kPairingKey;
        if (step.what == "pin_code_reply") step.data.assign(kPairingPin.begin(), kPairingPin.end());
    }
    return s;
}

std::string secret_in_text(const std::string &text) {
    for (const char *format : {"%02x", "%02X", "%02x ", "%02X ", "%02x:", "%02X:"}) {
        std::string k;
        char part[8];
        // Four bytes are enough for a match, so a key cut short in the text is found too.
        for (size_t i = 0; i < 4; i++) {
            snprintf(part, sizeof part, format, kPairingKey[i]);
            k += part;
        }
        if (text.find(k) != std::string::npos) return "key as " + std::string(format);
    }
    if (text.find(kPairingPin) != std::string::npos) return "PIN";
    return "";
}
