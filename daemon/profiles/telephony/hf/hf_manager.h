#pragma once
// The hands-free manager task (HfInit, HfHandler, HfDeinit in tasks.h): what
// it offers the headset connection, and what it calls of the hands-free
// connection (hf_connection.h), the AT data path (hf_at_link.h) and the
// headset connection.
//
// Ownership: a message handed to a connection stays the manager's, which
// frees it (with the buffers still attached) when the handler returns. A
// handler that keeps a buffer clears its pointer; one that keeps the record
// itself calls HfSaveCurrent (into the save queue) or HfTakeCurrent.

#include <stdint.h>

#include "cm_prim.h"
#include "hf_at_link.h"
#include "hf_connection.h"
#include "hf_instance.h"
#include "hf_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HF_CHANNEL_NONE 0xFFu
#define HF_SDC_SERVER_CHANNEL_RFC 255u  // search results of a connected peer's record
#define HF_SERVICE_HEADSET 0x1108u
#define HF_SERVICE_HEADSET_GATEWAY 0x1112u
#define HF_REGISTER_TRIES 3u    // of one record registration in a row
#define HF_UNREGISTER_TRIES 3u  // of one record removal

// Link status as the connection manager reports link modes.
enum HfLinkStatus {
    HF_LINK_ACTIVE = 0,
    HF_LINK_HOLD = 1,
    HF_LINK_SNIFF = 2,
    HF_LINK_PARK = 3,
};

enum HsConnState {
    HS_ST_IDLE = 0,
    HS_ST_AUDIO = 1,
    HS_ST_CONNECTING = 2,  // record being withdrawn, or outgoing set-up
    HS_ST_CONNECTED = 3,   // without audio
    HS_ST_PARK = 4,
};

// What the manager keeps beside the shared instance.
typedef struct HfManagerLocal {
    uint8_t register_failures;  // in a row, of the registration running
    uint8_t restore_left;       // saved messages the running restore still takes
    uint8_t teardown_done[2];   // by selector
    uint8_t hs_withdraw_tries;  // of the headset record while a link comes up
    uint8_t hs_silent_register; // the headset record comes back with nothing to report
} HfManagerLocal;
extern HfManagerLocal g_hfLocal;

// ---- offered by the manager ----

void HfPostCm(void *request);
// The message being handled goes into the save queue / stays alive.
void HfSaveCurrent(HfManagerInstance *mgr);
void HfTakeCurrent(HfManagerInstance *mgr);
// Drops every saved message with what it carries.
void HfFlushSaved(HfManagerInstance *mgr);
// Frees a message with the buffers it carries, by its class.
void HfFreeMessage(uint16_t event_class, void *message);
// HF_SERVICE_CONNECT_IND with fields of the caller's choosing (the headset
// connection and a failed search have no gateway record).
void hfReportServiceConnect(HfManagerInstance *mgr, uint8_t result, const char *service_name, const BdAddr *addr,
                            uint8_t selector);

// ---- implemented by the headset connection ----

void HsConnectionHandler(HfManagerInstance *mgr, uint16_t event_class, void *message);
void HsConnectionReset(HfManagerInstance *mgr);
// Arms the narrow-band (e)SCO accept on the headset link.
void HsArmAudioAccept(HfManagerInstance *mgr);
// CM_CONNECT_ACCEPT_REQ for the headset server channel.
void hsOfferChannel(HfManagerInstance *mgr);
// The connection manager kept refusing the headset record: the headset goes
// on without it.
void hsRecordGivenUp(HfManagerInstance *mgr);

#ifdef __cplusplus
}
#endif
