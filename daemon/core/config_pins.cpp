/*
 * Both PINs come from the ini file through one helper, which turns an unusable setting into the
 * built-in default.
 */
#include "config_pins.h"

#include <string.h>

#include "config_file.h"

namespace {

void read_pin(const char *key, const char *fallback, char out[CONFIG_PIN_MAX + 1]) {
    char value[CONFIG_TEXT_MAX + 1] = "";
    // The zero fill supplies the terminator, since neither copy below writes one; a 16-character
    // PIN leaves just out[16] as zero.
    memset(out, 0, CONFIG_PIN_MAX + 1);
    // Exact key: "passkey" is searched by containment and must not meet these.
    uint32_t length = trelk_config_read_key(CONFIG_SECTION_CONFIGURE, key, value, sizeof value);
    if (length == 0 || strlen(value) == 0 || strlen(value) > CONFIG_PIN_MAX) {
        memcpy(out, fallback, strlen(fallback));
        return;
    }
    memcpy(out, value, strlen(value));
}

}  // namespace

extern "C" void trelk_read_default_pin(char out[CONFIG_PIN_MAX + 1]) {
    read_pin("defaultpin", CONFIG_DEFAULT_PIN, out);
}

extern "C" void trelk_read_obd_pin(char out[CONFIG_PIN_MAX + 1]) { read_pin("obdpin", CONFIG_DEFAULT_OBD_PIN, out); }
