#pragma once
// State of the pairing task shared by its files. All of it is touched on the
// scheduler thread only; other threads reach it by posting.

#include <stdint.h>

#include <atomic>

#include "config_pins.h"
#include "sc_app.h"
#include "sc_prim.h"

#define SC_APP_NAME_MAX 40

struct ScAppInst {
    QueueId own_queue;
    uint8_t security_mode;
    uint8_t requested_mode;
    uint8_t flag;
    char ssp_passkey[CONFIG_PIN_MAX + 1];
    uint8_t *oob_hash;
    uint8_t *oob_rand;
    uint32_t oob_hash_length;
    uint32_t oob_rand_length;
    Primitive *msg;
};

struct ScAppState {
    BdAddr candidate_addr;
    char candidate_name[SC_APP_NAME_MAX + 1];
    char pair_addr_text[13];
    uint8_t obd_flag;
    BdAddr current_pair_addr;
    TimerId delayed_bond_timer;
};

extern ScAppInst *g_sc_app;
// Set once the task's init ran; read by the entry points of other threads.
extern std::atomic<bool> g_sc_app_ready;
extern ScAppState g_sc_app_state;
// The OBD passkey: a 16-character PIN and its terminator.
extern char g_obd_passkey[CONFIG_PIN_MAX + 1];

void sc_app_post(void *primitive);
void sc_app_reset_obd_passkey(void);
void handleScPrim(ScAppInst *app, Primitive *prim);

// Requests of other threads, carried to the task under its own event class.
#define SC_APP_SELF_CLASS 0x5CA0
enum ScAppSelfType : uint16_t {
    SC_APP_PAIR_START = 1,
    SC_APP_DELAY_TO_PAIR = 2,
    SC_APP_OBD_PAIRING = 3,
};
struct ScAppSelfMsg {
    uint16_t type;
    BdAddr addr;
    uint8_t has_pin;
    char pin[CONFIG_PIN_MAX + 1];
    uint32_t ms;
};
void sc_app_handle_self(ScAppInst *app, ScAppSelfMsg *msg);
