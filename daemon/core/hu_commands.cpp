// What the head-unit command handlers share: their kept values and waits.
#include "hu_commands.h"

#include <string.h>
#include <unistd.h>

#include "hfp_api.h"
#include "service_api.h"

std::atomic<uint8_t> g_voice_dial_requested{0};
std::atomic<TimerId> g_voice_dial_guard{0};
char g_last_phone_number[HU_LAST_NUMBER_MAX + 1];
int32_t g_trelk_aecdelay;
std::atomic<uint8_t> g_music_toggle{0};
std::atomic<uint8_t> g_a2dp_volume{0};
std::atomic<uint8_t> g_bt_closed{0};
std::atomic<uint8_t> g_phonebookStatus{0};
std::atomic<uint8_t> g_phonebook_flag{0};
std::atomic<uint8_t> g_hfp_state_asked{0};

namespace {

// sleep() returns the seconds left over, so it needs this wrapper to fit CommandSleepFn; that
// result is dropped.
void default_sleep(unsigned seconds) { sleep(seconds); }
std::atomic<CommandSleepFn> s_sleep{default_sleep};

}  // namespace

// Null brings back the real sleep, so s_sleep never holds null and hu_sleep can call it unchecked.
void hu_commands_set_sleep(CommandSleepFn sleep_fn) { s_sleep = sleep_fn != nullptr ? sleep_fn : default_sleep; }

void hu_sleep(unsigned seconds) { s_sleep.load()(seconds); }

void hu_commands_reset(void) {
    g_voice_dial_requested = 0;
    g_voice_dial_guard = 0;
    memset(g_last_phone_number, 0, sizeof g_last_phone_number);
    g_trelk_aecdelay = 0;
    g_music_toggle = 0;
    g_a2dp_volume = 0;
    g_bt_closed = 0;
    g_phonebookStatus = 0;
    g_phonebook_flag = 0;
    g_hfp_state_asked = 0;
}

// The acquire load pairs with a release store of the flag, making what was written before that
// store visible here.
bool hu_stack_ready(void) { return __atomic_load_n(&g_bBtInitFlag, __ATOMIC_ACQUIRE) != 0; }

// The length comes from the caller. "+49 30" is refused because of its space.
bool hu_dialable(const char *number, size_t len) {
    if (len == 0 || len > HU_DIAL_NUMBER_MAX) return false;
    for (size_t i = 0; i < len; i++) {
        if (strchr("0123456789*#+,ABCDabcdpPwW", number[i]) == nullptr) return false;
    }
    return true;
}

void hu_hfp_connect_addr(const BdAddr *addr) {
    // Puts uap in the low bits and nap from bit 16 up: uap 0x56 and nap 0x1234 give 0x12340056.
    hfp_connect(addr->lap, static_cast<uint32_t>(addr->uap) | static_cast<uint32_t>(addr->nap) << 16, 1);
}
