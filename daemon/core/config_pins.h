#pragma once
// The PINs the pairing application falls back on, kept in the ini file
// ("defaultpin", "obdpin" in [CONFIGURE]) instead of being built in.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A PIN as the security controller takes it: 1 to 16 characters.
#define CONFIG_PIN_MAX 16
#define CONFIG_DEFAULT_PIN "5917"
#define CONFIG_DEFAULT_OBD_PIN "6039"

// Copy the setting into out (CONFIG_PIN_MAX + 1 bytes, zero-padded); a
// missing, empty or longer value gives the default.
void trelk_read_default_pin(char out[CONFIG_PIN_MAX + 1]);
void trelk_read_obd_pin(char out[CONFIG_PIN_MAX + 1]);

#ifdef __cplusplus
}
#endif
