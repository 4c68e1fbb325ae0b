/*
 * Runs the pairing task's life: init resets the shared state, reads the PINs and asks the security
 * controller for bondable mode, security mode and activation. The handler then takes one message
 * per call, passes controller primitives to handleScPrim and other threads' requests to
 * sc_app_handle_self, and frees the message itself. Deinit drains the queue and frees the
 * instance. g_sc_app_ready brackets this: entry points post only between the end of init and the
 * start of deinit.
 */
#include <string.h>

#include "trelk_log.h"

#include "sc_app_priv.h"
#include "startup.h"
#include "tasks.h"

ScAppInst *g_sc_app = nullptr;
std::atomic<bool> g_sc_app_ready{false};
ScAppState g_sc_app_state = {};
char g_obd_passkey[CONFIG_PIN_MAX + 1] = "";

void sc_app_post(void *primitive) {
    // Null is dropped, so builder results can be passed straight in.
    if (primitive != nullptr) sched_post(SC_QUEUE, SC_PRIM, primitive);
}

void sc_app_reset_obd_passkey(void) { trelk_read_obd_pin(g_obd_passkey); }

void ScAppInit(void **instance) {
    auto *app = static_cast<ScAppInst *>(sched_zalloc(sizeof(ScAppInst)));
    *instance = app;
    g_sc_app = app;
    g_sc_app_state = ScAppState{};
    g_sc_app_state.obd_flag = 0;
    sc_app_reset_obd_passkey();

    app->own_queue = SC_APP_QUEUE;
    app->security_mode = get_default_security_mode();
    app->requested_mode = app->security_mode;
    app->flag = 1;
    trelk_read_default_pin(app->ssp_passkey);

    // Ask before re-bonding and about IO-capability requests.
    sc_app_post(ScBondableModeReqBuild(3));
    sc_app_post(ScSetSecurityModeReqBuild(app->own_queue, app->requested_mode));
    sc_app_post(ScActivateReqBuild(app->own_queue));
    // Set last, so that no other thread posts to a half-filled instance.
    g_sc_app_ready = true;
}

void ScAppHandler(void **instance) {
    auto *app = static_cast<ScAppInst *>(*instance);
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(SC_APP_QUEUE, &event_class, &payload)) return;
    if (payload == nullptr) return;
    app->msg = static_cast<Primitive *>(payload);
    if (event_class == SC_PRIM) {
        handleScPrim(app, app->msg);
        // The out-of-band data the instance now keeps is not freed with the message.
        ScFreePrimitiveBuffers(app->msg);
    } else if (event_class == SC_APP_SELF_CLASS) {
        sc_app_handle_self(app, static_cast<ScAppSelfMsg *>(payload));
    } else {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: Unknown scAppHandler primitive received: 0x%04x,\n",
                            "ScAppHandler", static_cast<unsigned>(app->msg->type));
    }
    pfree(app->msg);
    app->msg = nullptr;
}

void ScAppDeinit(void **instance) {
    auto *app = static_cast<ScAppInst *>(*instance);
    // Cleared before the drain, so later requests are turned away while queued ones are freed.
    g_sc_app_ready = false;
    if (app == nullptr) return;
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(SC_APP_QUEUE, &event_class, &payload)) {
        if (event_class == SC_PRIM) ScFreePrimitiveBuffers(payload);
        pfree(payload);
    }
    // A timer left armed would fire after the instance is gone.
    if (g_sc_app_state.delayed_bond_timer != 0) sched_timer_cancel(g_sc_app_state.delayed_bond_timer, nullptr, nullptr);
    pfree(app->oob_hash);
    pfree(app->oob_rand);
    pfree(app);
    g_sc_app = nullptr;
    g_sc_app_state = ScAppState{};
    *instance = nullptr;
}
