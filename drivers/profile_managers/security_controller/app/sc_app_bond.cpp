// Bonding entry points of the head-unit commands and the service API.
#include <string.h>

#include "trelk_log.h"

#include "config_text_codec.h"
#include "sc_app_priv.h"

namespace {

ScAppState &st() { return g_sc_app_state; }

// Takes ownership of msg: it goes to the pairing task or, before init, is freed here, so callers
// must not touch it afterwards.
bool post_self(ScAppSelfMsg *msg) {
    if (!g_sc_app_ready) {
        pfree(msg);
        return false;
    }
    sched_post(SC_APP_QUEUE, SC_APP_SELF_CLASS, msg);
    return true;
}

ScAppSelfMsg *self_msg(uint16_t type) {
    auto *msg = static_cast<ScAppSelfMsg *>(sched_zalloc(sizeof(ScAppSelfMsg)));
    msg->type = type;
    return msg;
}

void delayed_bond_fired(uint16_t, void *) { StartPairCurrentAddr(); }

// Keeps at most one delayed request pending by cancelling the old timer first. The scheduler
// counts in microseconds, so 1500 ms becomes 1,500,000; the 32-bit product holds up to 4,294,967
// ms.
TimerId arm_delayed_bond(uint32_t ms) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s time = %d", "Delay_toPair", static_cast<int>(ms));
    if (st().delayed_bond_timer != 0) sched_timer_cancel(st().delayed_bond_timer, nullptr, nullptr);
    st().delayed_bond_timer = sched_timer_add(ms * 1000u, delayed_bond_fired, 0, nullptr);
    return st().delayed_bond_timer;
}

void start_pair(ScAppInst *app, ScAppSelfMsg *msg) {
    char text[13];
    addr_to_str(text, &msg->addr);
    if (msg->has_pin != 0) {
        memset(g_obd_passkey, 0, sizeof g_obd_passkey);
        st().obd_flag = 1;
        // The copy fills 16 of the 17 bytes; the memset above leaves the terminator.
        memcpy(g_obd_passkey, msg->pin, CONFIG_PIN_MAX);
    } else {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s error: pairStart to %s\n", "pairBt", text);
    }
    // Stored before the timer is armed: StartPairCurrentAddr and the PIN choice in on_passkey both
    // read it.
    st().current_pair_addr = msg->addr;
    // Ends a bonding with that device that is still under way.
    sc_app_post(ScLocalBondReqBuild(app->own_queue, &msg->addr));
    arm_delayed_bond(SC_APP_PAIR_DELAY_MS);
}

}  // namespace

void sc_app_handle_self(ScAppInst *app, ScAppSelfMsg *msg) {
    switch (msg->type) {
    case SC_APP_PAIR_START:
        start_pair(app, msg);
        break;
    case SC_APP_DELAY_TO_PAIR:
        arm_delayed_bond(msg->ms);
        break;
    case SC_APP_OBD_PAIRING:
        st().obd_flag = 1;
        break;
    default:
        break;
    }
    // Wipes the PIN from the message before ScAppHandler frees it.
    memset(msg->pin, 0, sizeof msg->pin);
}

extern "C" void pairBt(const BdAddr *addr, const char *pin) {
    if (addr == nullptr || !g_sc_app_ready) return;
    ScAppSelfMsg *msg = self_msg(SC_APP_PAIR_START);
    msg->addr = *addr;
    if (pin != nullptr) {
        msg->has_pin = 1;
        // The zeroed message keeps a terminator even after a full 16-character PIN.
        strncpy(msg->pin, pin, CONFIG_PIN_MAX);
    }
    post_self(msg);
}

extern "C" TimerId Delay_toPair(uint32_t ms) {
    ScAppSelfMsg *msg = self_msg(SC_APP_DELAY_TO_PAIR);
    msg->ms = ms;
    return post_self(msg) ? 1 : 0;
}

extern "C" void sc_app_set_obd_pairing(void) { post_self(self_msg(SC_APP_OBD_PAIRING)); }

extern "C" void StartPairCurrentAddr(void) {
    // The timer has fired, so its id is spent; left in place, arm_delayed_bond or ScAppDeinit
    // would try to cancel it.
    st().delayed_bond_timer = 0;
    if (g_sc_app == nullptr) return;
    char text[13];
    addr_to_str(text, &st().current_pair_addr);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s StartPairCurrentAddr to %s\n", "StartPairCurrentAddr", text);
    sc_app_post(ScBondReqBuild(g_sc_app->own_queue, &st().current_pair_addr));
}

extern "C" int unpairBt(const BdAddr *addr) {
    if (addr == nullptr || !g_sc_app_ready) return -1;
    char text[13];
    addr_to_str(text, addr);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s %s", "unpairBt", text);
    // Runs on the caller's thread, so it names the queue by constant instead of reading g_sc_app,
    // which belongs to the scheduler thread. A return of 1 means posted, no more; the result
    // reaches on_debond later.
    sc_app_post(ScDebondReqBuild(SC_APP_QUEUE, addr));
    return 1;
}

extern "C" void handleScSecLevelPrim(const void *header) {
    if (header == nullptr) return;
    const auto *bytes = static_cast<const uint8_t *>(header);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Security level set with result: %d\n", "handleScSecLevelPrim",
                        static_cast<int>(bytes[2]));
}
