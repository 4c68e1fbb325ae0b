#pragma once
// Numbered configuration items: 1 success, 255 failure.

#include <stdint.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ConfigItem {
    e_lastdev_addr = 1,
    e_lastdev_name = 2,
    e_passkey = 3,
    e_com = 4,
    e_baudrate = 5,
    e_localname = 6,
    e_autoconnect = 7,
    e_autoanswer = 8,
    e_pairlist = 9,
    e_pairlisttotal = 10,
    e_parity = 11,
} ConfigItem;

#define CONFIG_ITEM_OK 1
#define CONFIG_ITEM_FAIL 255
#define CONFIG_PAIR_MAX 9
// name of a pair entry read back: at most 127 characters and NUL
#define CONFIG_PAIR_NAME_SIZE 128

typedef struct PairEntry {
    uint8_t index;
    BdAddr addr;
    char *name;
} PairEntry;

uint8_t trelk_read_configure(ConfigItem item, void *out, uint32_t size);
uint8_t trelk_write_configure(ConfigItem item, const void *in, int32_t length);

#ifdef __cplusplus
}
#endif
