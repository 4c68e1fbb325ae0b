#pragma once
// Serial-port application: the daemon's user of the serial-port manager. It
// offers two instances to phones ("iphone", "android"), connects out on
// command, carries data between the phones and the head unit and activates
// an instance again after every link. What its files and tests share.

#include <stdint.h>

#include <mutex>

#include "cmn.h"
#include "scheduler.h"
#include "spp_prim.h"

#define SPP_APP_RECORDS 3u
#define SPP_APP_NAME_BYTES 10u
#define SPP_LOST_DATA_BYTES 1012u
#define SPP_INDEX_NONE 0xFFu
#define SPP_ACK_WAIT_BUDGET 100u
#define SPP_ACK_WAIT_STEP_US 10000u
#define SPP_LOST_DATA_DELAY_US 500000u
#define SPP_BUSY_WAIT_US 1000000u
#define SPP_BUSY_WAIT_TRIES 10u

enum SppAppState : uint32_t {
    SPP_APP_READY = 1,  // activated, or waiting to be activated
    SPP_APP_CONNECTED = 2,
    SPP_APP_BUSY = 4,
    SPP_APP_CONNECTING = 10,
    SPP_APP_TO_DEACTIVATE = 11,  // also: activation requested
    SPP_APP_DEACTIVATING = 12,
};

struct SppAppRecord {
    uint32_t state;
    uint16_t queue;  // SPP_NO_QUEUE until known
    uint8_t channel;  // SPP_INDEX_NONE until connected
    uint16_t max_frame_size;
    uint8_t originator;  // 1 this side connected out
    char name[SPP_APP_NAME_BYTES];
    uint8_t activated_channel;
    BdAddr peer;
    // The phone of the last link, kept after the link went: data that could
    // not be sent to it is meant for it alone.
    BdAddr last_peer;
};

struct SppAppInstance {
    uint8_t instance_count;
    SppAppRecord records[SPP_APP_RECORDS];
    uint16_t queues[SPP_APP_RECORDS + 1];
    uint16_t app_queue;
    BdAddr last_peer;
};

extern SppAppInstance *g_spp_app;

#include <atomic>
// Current connection: its record index (SPP_INDEX_NONE none) and the flag
// spp_IsConnected reads; the address is spp_connected_addr.
extern std::atomic<uint8_t> g_spp_CurIndex;
extern std::atomic<uint8_t> g_spp_link_up;

// Data kept for a phone whose link was down when it was sent; a zero
// address is for whichever phone comes first.
struct SppLostData {
    uint8_t bytes[SPP_LOST_DATA_BYTES + 1];  // NUL after the data for the log
    uint32_t length;
    BdAddr peer;
};

// Shared with the sending threads (command reader, socket bridge).
struct SppAppShared {
    std::mutex lock;  // lost data and the sends waiting on the scheduler thread
    SppLostData lost;
    uint8_t socket_index = SPP_INDEX_NONE;
    TimerId lost_timer = 0;
};
SppAppShared &spp_app_shared();

// Sends bytes on a record's link now (a copy goes in SPP_DATA_REQ).
void spp_app_send_now(uint8_t index, uint32_t length, const uint8_t *bytes);
// Upstream primitives of the manager (spp_app.cpp).
void handleSppPrim(void *prim);
void sppActivate(SppAppRecord *record);
void startDeactivate(SppAppRecord *record);
// Forgets pending sends and connects and their timers (task end, tests).
void spp_app_reset_waits(void);
