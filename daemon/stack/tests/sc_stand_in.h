#pragma once
// A stand-in for the security controller above the device manager, for the
// pairing tests: it answers the device manager's pairing questions as that
// controller would and keeps bonded keys in the key database "sc_db.db".
#include <stdint.h>

#include <string>
#include <vector>

#include "cmn.h"
#include "scripted_phone.h"

// The key the phone's controller reports in the pairing tests, and a PIN
// that stands out in a log.
extern const std::vector<uint8_t> kPairingKey;
extern const std::string kPairingPin;

struct ScStandIn {
    uint8_t io_capability = 1;  // DisplayYesNo
    uint8_t auth_requirements = 1;  // protection wanted, no bonding asked
    std::string pin = kPairingPin;  // empty: the PIN request is refused
    enum Answer { accept, refuse, silent } confirmation = accept;  // to numeric comparison
    // Security primitives seen, in order (types 0x2C00 to 0x2EFF).
    std::vector<uint16_t> seen;

    // One primitive the device manager sent up; answers it by posting
    // requests to the device manager.
    void take(const void *primitive);
    // The byte at this offset after {type, queue, address} of the last
    // primitive of this type seen; -1 when none came.
    int field(uint16_t type, size_t offset) const;

private:
    std::vector<std::vector<uint8_t>> last_;
};

// The record the key database holds for the address: its key type, or -1
// without one; the key into key when given.
int sc_stored_key(const BdAddr &addr, uint8_t key[16] = nullptr);

// The script with the phone's controller reporting kPairingKey as the new
// key (and the host to offer it back), and the host to reply kPairingPin.
sim::Script with_pairing_secrets(sim::Script s);
// Where the text holds the key in a usual hex spelling or the PIN; empty
// when it holds neither.
std::string secret_in_text(const std::string &text);
