#include "pbap_phone.h"

#include <stdio.h>
#include <string.h>

#include "bringup.h"
#include "cm_data.h"
#include "dm_core.h"
#include "hfp_api.h"
#include "pac_instance.h"
#include "spp_api.h"
#include "stack_layers.h"
#include "startup.h"
#include "tasks.h"

// The hands-free and serial-port services the connection manager and the
// SDP server ask about are not here: nothing is connected through them.
uint8_t ack_flag = 0;
uint8_t spp_link_kind = 2;
extern "C" uint32_t hfp_GetConnectState(void) { return 0; }
extern "C" uint8_t hfp_connect(uint32_t, uint32_t, uint8_t) { return 1; }
extern "C" void set_current_addr(uint32_t lap, uint32_t uap_nap) {
    fake_current_addr = BdAddr{lap, static_cast<uint8_t>(uap_nap), static_cast<uint16_t>(uap_nap >> 16)};
}
uint8_t spp_IsConnected(void) { return 0; }
uint8_t disconnect_lastspp(void) { return 0; }

BookUser book_user;

namespace {

const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

void to_client(void *request) { sched_post(PAC_QUEUE, PAC_PRIM, request); }

void step(const std::string &line) { book_user.walk.push_back(line); }

std::string hex(unsigned v) {
    char s[16];
    snprintf(s, sizeof s, "%X", v);
    return s;
}

void handle(void *p) {
    switch (static_cast<Primitive *>(p)->type) {
    case PAC_CONNECT_CFM: {
        auto *cfm = static_cast<PAC_CONNECT_CFM_T *>(p);
        step("connect_cfm " + hex(cfm->result) + " size " + std::to_string(cfm->packet_size));
        if (cfm->result != PAC_RESULT_SUCCESS) {
            book_user.done = true;
            break;
        }
        const uint8_t filter[8] = {};
        to_client(PacPullPbReqBuild(PacUtf8ToUnicode(book_user.name.c_str()), book_user.storage, filter, 0, 0xFFFF, 0));
        break;
    }
    case PAC_AUTHENTICATE_IND:
        step("authenticate_ind");
        to_client(PacAuthenticateResBuild(book_user.password.c_str(), book_user.user_id.c_str()));
        break;
    case PAC_PULL_PB_IND: {
        auto *ind = static_cast<PAC_PULL_IND_T *>(p);
        book_user.body.append(reinterpret_cast<const char *>(ind->packet + ind->body_offset), ind->body_length);
        book_user.parts++;
        auto *next = static_cast<PAC_TYPE_ONLY_T *>(sched_zalloc(sizeof(PAC_TYPE_ONLY_T)));
        next->type = PAC_PULL_PB_CONTINUE_REQ;
        to_client(next);
        break;
    }
    case PAC_PULL_PB_CFM: {
        auto *cfm = static_cast<PAC_PULL_CFM_T *>(p);
        step("pull_cfm " + hex(cfm->response) + " size " + std::to_string(cfm->phonebook_size));
        if (book_user.disconnect_after) to_client(PacDisconnectReqBuild(1));
        break;
    }
    case PAC_DISCONNECT_IND:
        step("disconnect_ind");
        book_user.done = true;
        break;
    default: step("other " + hex(static_cast<Primitive *>(p)->type)); break;
    }
}

void book_task(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(PBAP_APP_QUEUE, &event_class, &payload)) {
        if (event_class == PAC_PRIM) handle(payload);
        PacFreeUpstreamPrim(event_class, payload);
        if (event_class == CM_PRIM) CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
    }
}

// Queues the connection manager tells that nothing here stands behind.
void sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        if (event_class == CM_PRIM) CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
    }
}

void register_stack(Scheduler *s) {
    sched_register_task(&CM_QUEUE, cmDeinit, cmInit, cmHandler, s, 0);
    stack_register_link_layers(s);
    for (uint16_t *q : {&SC_QUEUE, &SD_QUEUE, &BNEP_QUEUE, &AV_QUEUE, &HF_QUEUE})
        sched_register_task(q, nullptr, nullptr, sink, s, 0);
    sched_register_task(&PAC_QUEUE, PacDeinit, PacInit, PacHandler, s, 0);
    sched_register_task(&PBAP_APP_QUEUE, nullptr, nullptr, book_task, s, 0);
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

bool PbapPhone::up() {
    bringup_reset();
    BookUser fresh;
    book_user = fresh;
    book_user.phone = kPhone;
    h = std::make_unique<StackHarness>(false, register_stack, true);
    wire = std::make_unique<SimPhoneWire>(*h, kPhoneAddr);
    bt_patch_state = 2;
    for (int i = 0; i < 50 && (!dm_state.dm_ready || cmData == nullptr || cmData->globalState != idle_s ||
                                g_pac == nullptr || g_pac->state != PAC_ST_IDLE);
         i++) {
        h->advance_us(10000);
        if (!wire->pump()) return false;
    }
    return g_pac != nullptr && g_pac->state == PAC_ST_IDLE;
}

PbapPhone::~PbapPhone() {
    wire.reset();
    h.reset();
}

void PbapPhone::play(const sim::Script &script) { wire->phone->play(script); }

void PbapPhone::start() {
    to_client(PacConnectReqBuild(PBAP_APP_QUEUE, book_user.max_packet, &book_user.phone, book_user.authenticate,
                                 book_user.connect_password.c_str()));
}

bool PbapPhone::run_until_done(int tenths) {
    for (int i = 0; i < tenths * 10 && !book_user.done; i++) {
        h->advance_us(10000);
        if (!wire->pump()) return false;
    }
    return book_user.done;
}

bool PbapPhone::run_until_played(int tenths) {
    for (int i = 0; i < tenths * 10 && !wire->phone->finished(); i++) {
        h->advance_us(10000);
        if (!wire->pump()) return false;
    }
    return wire->phone->finished();
}

std::vector<uint8_t> pbap_fixture(const std::string &file) {
    std::vector<uint8_t> out;
    FILE *f = fopen((std::string(PBAP_FIXTURES) + "/" + file).c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

std::string pbap_tshark(const std::string &cap, const std::string &filter, const std::string &fields) {
    // The server's channel 19 carries OBEX.
    return run("tshark -o btrfcomm.rfcomm.decode_by.enabled:TRUE -o 'uat:rfcomm_channels:\"19\",\"obex\"' -r " + cap +
               " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null");
}
