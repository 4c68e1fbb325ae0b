// libFuzzer target: the device search task's extended inquiry response walk
// and its device information blocks. The input is one response as a nearby
// device sends it; what the walk keeps is built into a block, whose name is
// read back, and the raw input is also read as a block.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "sd_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy: any read past the response is caught.
    uint8_t *eir = static_cast<uint8_t *>(sched_alloc(size ? static_cast<uint32_t>(size) : 1));
    if (size) memcpy(eir, data, size);
    SdEirContent content;
    sd_eir_parse(eir, static_cast<uint32_t>(size), &content);
    if (strnlen(content.name, sizeof content.name) > SD_NAME_MAX) __builtin_trap();

    SdDeviceRecord record;
    memset(&record, 0, sizeof record);
    memcpy(record.name, content.name, sizeof record.name);
    memcpy(record.services, content.services, sizeof record.services);
    uint32_t length = 0;
    uint8_t *block = sd_info_block_build(&record, &length);
    char *name = nullptr;
    uint32_t n = sd_eir_get_name(block, length, &name);
    if (n != strlen(content.name) || (n && strcmp(name, content.name) != 0)) __builtin_trap();
    pfree(name);
    pfree(block);

    n = sd_eir_get_name(eir, static_cast<uint32_t>(size), &name);
    if (name != nullptr && (n > SD_NAME_MAX || name[n] != '\0')) __builtin_trap();
    pfree(name);
    pfree(eir);
    return 0;
}
