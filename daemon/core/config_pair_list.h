#pragma once
// Pair list storage in [PAIRSTLIST]: "name%d" and "addr%d" for entries 0 to 8.

#include <stdint.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

// Output sizes of get_name_addr_by_index.
#define PAIR_NAME_OUT_SIZE 256
#define PAIR_ADDR_OUT_SIZE 20

int get_addr_by_index(int32_t index, BdAddr *out);
int get_name_addr_by_index(int32_t index, char *name, char *addr_text);
int write_name_addr_to_index(int32_t index, const char *addr_text, const char *name);
int32_t get_index_by_addr(const BdAddr *addr);
// name holds at least CONFIG_TEXT_MAX + 1 bytes.
int get_name_by_addr(const BdAddr *addr, char *name);
// uap_nap: NAP in bits 16-31, UAP in bits 0-7.
int move_addr_to_first(uint32_t lap, uint32_t uap_nap);
int write_last_obd_addr_to_config(const char *addr_text);
int is_obd_name(const char *name);

#ifdef __cplusplus
}
#endif
