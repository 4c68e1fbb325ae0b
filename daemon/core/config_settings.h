#pragma once
// Profile switches, gains, link mode and echo cancellation, whitelist, debug capture.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BdAddr BdAddr;

// ProfileSwitch rows
#define PROFILE_HF 0
#define PROFILE_A2DP 1
#define PROFILE_SPP 2
#define PROFILE_HID 3
#define PROFILE_OPP 4
#define PROFILE_PAN 5
#define PROFILE_SWITCH_ROWS 6
#define PROFILE_NOT_READ 238

uint32_t get_has_profile(uint32_t index);
void set_has_profile(uint32_t index, uint32_t value);
// Forgets the cached switches, so the next read goes to the table (tests).
void reset_has_profile_cache(void);

// Levels and the factors the call-audio path reads.
extern uint32_t g_mic_gain_level;
extern uint32_t g_spk_gain_level;
extern float g_mic_gain_factor;
extern float g_spk_gain_factor;

uint32_t trelk_read_micgain(void);
uint32_t trelk_read_spkgain(void);
int trelk_write_micgain(int32_t level);
int trelk_write_spkgain(int32_t level);
// Sets the levels and their factors; a level without a factor keeps the previous one.
void trelk_apply_gains(uint32_t mic_level, uint32_t spk_level);

// LinkMode from persist.sys.hn.link: 0, 1 or 2, read on the first call.
uint32_t trelk_read_link_mode(void);
// Makes the next call read the property again (tests).
void trelk_forget_link_mode(void);
// persist.hn.noaec: 2 when echo cancellation is off, else 0.
uint8_t trelk_read_noaec(void);

// The controller's own address, twelve hex digits under this exact key
// ("obdaddr" holds an adapter's). Without a usable one, a random locally
// administered address is made and stored, so no two units share one.
#define CONFIG_LOCAL_ADDR_KEY "bdaddr"
void trelk_read_local_bdaddr(BdAddr *out);

int is_switch_whitelist(const char *addr_text);
// uap_nap carries UAP in bits 0-7 and NAP in bits 16-31.
// Class of device kept for the address in the link-key database, or -1.
int32_t get_remote_device_cod_fromfile(uint32_t lap, uint32_t uap_nap);
// Asks the phone for its name; the answer comes as an event. Returns 0.
int request_remote_name(uint32_t lap, uint32_t uap_nap);
void trelk_debug_enable(void);

#ifdef __cplusplus
}
#endif
