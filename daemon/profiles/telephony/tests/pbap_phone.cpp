/*
 * Runs one phone-book session from the application's side. PbapPhone::start posts the connect
 * request to PAC_QUEUE, the answers come back on PBAP_APP_QUEUE, and handle notes each one and
 * posts the request that follows from it. What a test chose and what it reads afterwards both live
 * in the global book_user, which PbapPhone::up resets, so options belong between up() and start().
 * The clock stands still unless up() or one of the run functions advances it.
 */
#include "pbap_phone.h"

#include <stdio.h>
#include <string.h>

#include "pac_instance.h"
#include "sim_run_command.h"
#include "tasks.h"

BookUser book_user;

namespace {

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
            // A refused connect gets no pull and so no later event to finish on, which is why done
            // is set here.
            book_user.done = true;
            break;
        }
        const uint8_t filter[8] = {};
        // The new name block travels inside the request and is released with the request's
        // buffers, not here. The last three arguments are format 0, up to 65535 entries, from
        // offset 0.
        to_client(PacPullPbReqBuild(PacUtf8ToUnicode(book_user.name.c_str()), book_user.storage, filter, 0, 0xFFFF, 0));
        break;
    }
    case PAC_AUTHENTICATE_IND:
        step("authenticate_ind");
        to_client(PacAuthenticateResBuild(book_user.password.c_str(), book_user.user_id.c_str()));
        break;
    case PAC_PULL_PB_IND: {
        auto *ind = static_cast<PAC_PULL_IND_T *>(p);
        // The body is copied now because book_task releases the packet as soon as handle returns.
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
        // What the primitive points to goes first, then the record itself. The call passes over
        // records of other classes, so it needs no check before it.
        PacFreeUpstreamPrim(event_class, payload);
        if (event_class == CM_PRIM) CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
    }
}

// The hands-free queue hears of nothing here.
void hands_free_sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(HF_QUEUE, &event_class, &payload)) {
        if (event_class == CM_PRIM) CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
    }
}

void register_phone_book(Scheduler *s) {
    sched_register_task(&HF_QUEUE, nullptr, nullptr, hands_free_sink, s, 0);
    sched_register_task(&PAC_QUEUE, PacDeinit, PacInit, PacHandler, s, 0);
    sched_register_task(&PBAP_APP_QUEUE, nullptr, nullptr, book_task, s, 0);
}


}  // namespace

bool PbapPhone::up() {
    // Options set before this point are lost.
    BookUser fresh;
    book_user = fresh;
    book_user.phone = kPhone;
    if (!stack.up(register_phone_book)) return false;
    h = stack.h.get();
    wire = stack.wire.get();
    // Waits at most 50 turns of 10 ms, half a second of driven time, for the client to reach idle.
    for (int i = 0; i < 50 && (g_pac == nullptr || g_pac->state != PAC_ST_IDLE); i++) {
        h->advance_us(10000);
        if (!wire->pump()) return false;
    }
    return g_pac != nullptr && g_pac->state == PAC_ST_IDLE;
}

void PbapPhone::start() {
    to_client(PacConnectReqBuild(PBAP_APP_QUEUE, book_user.max_packet, &book_user.phone, book_user.authenticate,
                                 book_user.connect_password.c_str()));
}

bool PbapPhone::run_until_done(int tenths) {
    // Ten turns of 10 ms make a tenth, so 50 tenths are 500 turns or 5 s of driven time.
    for (int i = 0; i < tenths * 10 && !book_user.done; i++) {
        h->advance_us(10000);
        if (!wire->pump()) return false;
    }
    return book_user.done;
}

std::vector<uint8_t> pbap_fixture(const std::string &file) {
    std::vector<uint8_t> out;
    FILE *f = fopen((std::string(PBAP_FIXTURES) + "/" + file).c_str(), "rb");
    // A fixture that cannot be opened gives an empty vector.
    if (f == nullptr) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

std::string pbap_tshark(const std::string &cap, const std::string &filter, const std::string &fields) {
    // The server's channel 19 carries OBEX.
    return sim_run_command("tshark -o btrfcomm.rfcomm.decode_by.enabled:TRUE -o 'uat:rfcomm_channels:\"19\",\"obex\"' -r " + cap +
               " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null");
}
