// libFuzzer target: any byte string as a received HCI event packet.
#include <stddef.h>
#include <stdint.h>

#include "hci_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 300) {
        return 0;
    }
    void *record = hci_event_unpack(data, (uint32_t)size);
    hci_event_free(record);
    return 0;
}
