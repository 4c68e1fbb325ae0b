// libFuzzer target: ACL reassembly over a stream of received ACL packets.
// Input: records of {u16 length, packet bytes}; handles 1 to 7 are links.
#include <stddef.h>
#include <stdint.h>

#include "hci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    hci_register_upper(2);
    HCI_ACL_SLOT_T *slots = hci_acl_slots();
    for (uint16_t i = 0; i < MAX_NO_OF_ACL_CONNECTIONS; i++) {
        slots[i].in_use = 1;
        slots[i].handle = (uint16_t)(i + 1);
    }
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t n = (size_t)(data[pos] | data[pos + 1] << 8) % 1100;
        pos += 2;
        if (n > size - pos) {
            n = size - pos;
        }
        hci_acl_receive(data + pos, (uint32_t)n);
        pos += n;
    }
    hci_release_acl_slots();
    return 0;
}
