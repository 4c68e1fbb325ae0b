#pragma once
// A stand-in for the security controller above the device manager, for the
// pairing tests: it answers the device manager's pairing questions as that
// controller would and keeps bonded keys in the key database "sc_db.db".
#include <stdint.h>

#include <string>
#include <vector>

#include "cmn.h"

struct ScStandIn {
    uint8_t io_capability = 1;  // DisplayYesNo
    uint8_t auth_requirements = 1;  // protection wanted, no bonding asked
    std::string pin = "1234";   // empty: the PIN request is refused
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
