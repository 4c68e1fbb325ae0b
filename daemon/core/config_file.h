#pragma once
// The ini table behind "/data/kvt/bt_conf.ini": 40 rows of section, key and
// value, loaded once at start and written back whole on every change.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CONFIG_SECTION_NONE 0
#define CONFIG_SECTION_CONFIGURE 1
#define CONFIG_SECTION_PAIRLIST 2
#define CONFIG_TABLE_ROWS 40
#define CONFIG_TEXT_MAX 100

typedef struct ConfigEntry {
    uint8_t section;
    char key[CONFIG_TEXT_MAX + 1];
    char value[CONFIG_TEXT_MAX + 1];
} ConfigEntry;

void trelk_config_init(void);
// First row of the section whose key contains the needle.
uint32_t trelk_config_read(uint8_t section, const char *needle, char *out, uint32_t size);
// The row whose key is exactly key, for keys that other keys contain.
uint32_t trelk_config_read_key(uint8_t section, const char *key, char *out, uint32_t size);
int trelk_config_write(uint8_t section, const char *key, const char *value);
uint32_t trelk_config_read_int(uint8_t section, const char *key, uint32_t default_value);
int trelk_config_write_int(uint8_t section, const char *key, int32_t value);
// TRUE when the file now holds the table.
int update_config_file(void);

#ifdef __cplusplus
}
#endif
