/*
 * Plays a hands-free application that drives itself: a message from the connection manager leads
 * to the next request, from registration through search, connect, AT lines and synchronous link to
 * the disconnect. hf_user_task fetches the messages, handle picks the next step by type, and
 * send_next_line decides what follows a finished line. Progress is kept in the global hf_user and
 * in next_line, so only one walk can run at a time. The task has to be registered before the walk
 * is started.
 */
#include "cm_hf_user.h"

#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cm_prim.h"
#include "tasks.h"

HfUser hf_user;

namespace {

const char kTag[] = "hf_test_user";
constexpr uint32_t kHandsFree = 0x111E;
constexpr uint32_t kHandsFreeGateway = 0x111F;
// Index of the next entry in at_lines. hf_user_start resets it but leaves hf_user as it is, so
// results of an earlier walk remain unless the caller clears them.
size_t next_line = 0;

// The attribute lets the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it there on a definition.
void step(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void step(const char *fmt, ...) {
    char line[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    hf_user.walk.push_back(line);
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s", line);
}

void request(void *r) { sched_post(CM_QUEUE, CM_PRIM, r); }

// Sends one line per call, which keeps a single command outstanding. With the lines used up, it
// opens the synchronous link or, if none is wanted, goes straight to the disconnect; with no lines
// at all this happens right after the connect.
void send_next_line() {
    if (next_line < hf_user.at_lines.size()) {
        hf_user_send_line(hf_user.at_lines[next_line++]);
        return;
    }
    if (hf_user.open_sco) {
        uint8_t *list = nullptr;
        uint16_t used = 0, size = 0;
        CmScoParamListAlloc(&list, &used, &size, 1);
        CmScoParamListAdd(list, &used, 0x0388, 8000, 8000, 10, 0x0060, 2);
        request(CmScoConnectReqBuild(HF_QUEUE, 0, 0, list, used, hf_user.mux, hf_user.server_channel));
        return;
    }
    request(CmDisconnectReqBuild(hf_user.mux, hf_user.server_channel));
}

void handle(uint16_t type, void *p) {
    switch (type) {
    case CM_REGISTER_CFM: {
        auto *cfm = static_cast<CM_REGISTER_CFM_T *>(p);
        hf_user.local_channel = cfm->server_channel;
        step("register_cfm %u channel %u", cfm->result, cfm->server_channel);
        // A failed registration ends the walk here: no request follows and done stays false.
        if (cfm->result != 0) break;
        const uint32_t uuids[] = {kHandsFreeGateway};
        step("search %04X", kHandsFreeGateway);
        request(CmSdcSearchReqBuild(HF_QUEUE, &hf_user.phone, uuids, 1, 1));
        break;
    }
    case CM_SDC_SEARCH_IND: {
        auto *ind = static_cast<CM_SDC_SEARCH_IND_T *>(p);
        // An indication without handles leaves an earlier handle in place, so an empty one cannot
        // erase a record already found.
        if (ind->count > 0) hf_user.record_handle = ind->handles[0];
        step("search_ind %04X %08X", ind->uuid, hf_user.record_handle);
        break;
    }
    case CM_SDC_SEARCH_CFM:
        step("search_cfm");
        request(CmSdcCloseReqBuild(HF_QUEUE));
        break;
    case CM_SDC_CLOSE_IND: {
        auto *ind = static_cast<CM_SDC_CLOSE_IND_T *>(p);
        step("close_ind %u", ind->result);
        // Handle 0 means that no record was found. The connect waits for this indication rather
        // than for the search confirm, because the search has to be closed first.
        if (ind->result != 0 || hf_user.record_handle == 0) break;
        RfcPortParams params;
        cmnPortParDefault(&params);
        request(CmConnectReqBuild(HF_QUEUE, hf_user.local_channel, hf_user.record_handle, hf_user.max_frame_size, 0, 0, &params, 0, 0,
                                  &hf_user.phone));
        break;
    }
    case CM_CONNECT_CFM: {
        auto *cfm = static_cast<CM_CONNECT_CFM_T *>(p);
        // This pair names the connection in all later data, synchronous link and disconnect
        // requests, so it is stored before anything is sent.
        hf_user.mux = cfm->mux;
        hf_user.server_channel = cfm->local_server_channel;
        step("connect_cfm %u mux %u channel %u frame %u", cfm->result, cfm->mux, cfm->local_server_channel,
             cfm->max_frame_size);
        // The search kept its result and the link for this connect only.
        request(CmSdcReleaseResourcesReqBuild(HF_QUEUE, &hf_user.phone, 0));
        if (cfm->result == 0 && hf_user.walk_on) send_next_line();
        break;
    }
    case CM_SDC_RELEASE_RESOURCES_CFM: step("release_resources_cfm"); break;
    case CM_DATA_CFM: hf_user.data_cfms++; break;
    case CM_DATA_IND: {
        auto *ind = static_cast<CM_DATA_IND_T *>(p);
        std::string text(reinterpret_cast<const char *>(ind->payload), ind->length);
        hf_user.answers.push_back(text);
        // Each indication gets its response, even one that holds only part of an answer. A lone
        // "+BRSF: 0\r\n" is acknowledged, but the next line waits until an "OK\r\n" or "ERROR\r\n"
        // comes.
        request(CmDataResBuild(ind->mux, ind->server_channel));
        // The phone's answer ends with its final result code.
        if (text.find("OK\r\n") == std::string::npos && text.find("ERROR\r\n") == std::string::npos) break;
        hf_user.lines_answered++;
        if (hf_user.walk_on) send_next_line();
        break;
    }
    case CM_SCO_CONNECT_CFM: {
        auto *cfm = static_cast<CM_SCO_CONNECT_CFM_T *>(p);
        step("sco_connect_cfm %u handle %04X", cfm->result, cfm->sco_handle);
        // A link that was set up is released first, and its disconnect indication then ends the
        // RFCOMM connection. A failed one brings no such indication, so the RFCOMM disconnect is
        // sent at once.
        if (cfm->result == 0)
            request(CmScoDisconnectReqBuild(HF_QUEUE, hf_user.mux, hf_user.server_channel));
        else
            request(CmDisconnectReqBuild(hf_user.mux, hf_user.server_channel));
        break;
    }
    case CM_SCO_DISCONNECT_IND: {
        auto *ind = static_cast<CM_SCO_DISCONNECT_IND_T *>(p);
        step("sco_disconnect_ind %u", ind->result);
        request(CmDisconnectReqBuild(hf_user.mux, hf_user.server_channel));
        break;
    }
    case CM_DISCONNECT_IND: {
        auto *ind = static_cast<CM_DISCONNECT_IND_T *>(p);
        step("disconnect_ind %u", ind->result);
        hf_user.done = true;
        break;
    }
    // Unexpected types become part of the walk, so a test that compares the walk notices them.
    default: step("other %04X", type); break;
    }
}

void hf_user_task(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    // Empties the queue on each run. Messages of other classes are not handled but are still
    // freed.
    while (sched_fetch(HF_QUEUE, &event_class, &payload)) {
        if (event_class == CM_PRIM) handle(static_cast<Primitive *>(payload)->type, payload);
        // Must come before pfree, as it still needs the message to find what hangs on it. Both run
        // after handle returns, so a handler has to copy what it keeps, as the data case does with
        // its string.
        CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
    }
}

}  // namespace

void hf_user_register(Scheduler *s) { sched_register_task(&HF_QUEUE, nullptr, nullptr, hf_user_task, s, 0); }

void hf_user_start() {
    next_line = 0;
    const uint32_t services[] = {kHandsFree};
    request(CmRegisterReqBuild(HF_QUEUE, services, 1));
}

void hf_user_send_bytes(uint16_t length, uint8_t fill) {
    auto *payload = static_cast<uint8_t *>(sched_alloc(length));
    memset(payload, fill, length);
    request(CmDataReqBuild(hf_user.mux, hf_user.server_channel, length, payload));
}

void hf_user_send_line(const std::string &line) {
    // Only a carriage return is added, and the string's terminating zero is not sent: "AT" goes
    // out as three bytes.
    std::string text = line + "\r";
    auto *payload = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(text.size())));
    memcpy(payload, text.data(), text.size());
    request(CmDataReqBuild(hf_user.mux, hf_user.server_channel, static_cast<uint16_t>(text.size()), payload));
}
