/*
 * Builds the bench that the RFCOMM data, release and synchronous-link tests share. Set-up starts
 * the rig and gives the first ACL entry a phone with a multiplexer; a test then places connection
 * records on it directly, without running a connection set-up. Stimuli enter as profile requests
 * or as RFCOMM messages, and the helpers that send them run the scheduler before they return, so a
 * test can check the result on the next line. Checks read the rig's message log from a movable
 * starting point, or look straight at the connection manager's own data.
 */
#pragma once
// A connected RFCOMM connection on the rig: requests from the profile,
// RFCOMM's upstream messages and what reached the profile and RFCOMM.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "cm_rfc.h"
#include "cm_rfc_data.h"
#include "cm_rig.h"
#include "dm_prim.h"
#include "rfcomm_prim.h"
#include "tasks.h"

namespace cm_rfc_data_fixture {

const BdAddr kPhone = {0x563412, 0x78, 0x9ABC};
constexpr uint8_t kMux = 1;
constexpr uint8_t kChannel = 3;
constexpr uint8_t kRemoteChannel = 5;

// Copies the bytes without a terminator, so the length has to travel beside the pointer. The block
// comes from the scheduler's allocator because it is handed on inside a message.
inline uint8_t *heap_text(const std::string &text) {
    auto *b = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(text.size())));
    memcpy(b, text.data(), text.size());
    return b;
}

// Joins a chain of blocks into one string, so a test need not know how a line was split. A null
// chain, as in a write that carries only credits, gives an empty string.
inline std::string block_text(const MBLK_T *b) {
    std::string s;
    for (; b != nullptr; b = b->next) s.append(reinterpret_cast<const char *>(b->data), b->length);
    return s;
}

class CmRfcData : public ::testing::Test {
protected:
    // The log position and the timer count are taken last, after the rig has started and the
    // connection manager is idle. Start-up messages therefore stay out of the checks, and the
    // timer count is a baseline for finding leaked timers.
    void SetUp() override {
        s = cm_rig_start();
        cm_rig_cm_ready(s, 4);
        ASSERT_EQ(cmData->globalState, static_cast<uint32_t>(idle_s));
        CmAclEntry &e = cmData->aclVar[0];
        e.bd_addr = kPhone;
        e.rfc_mux = kMux;
        e.rfc_closing_channel = CM_RFC_NO_CHANNEL;
        e.frame_size = 127;
        from = cm_rig.log.size();
        timers_at_start = cm_rig_timers(s);
    }
    void TearDown() override { cm_rig_stop(s); }
    void run() { cm_rig_run(s); }

    // A connection as the set-up handlers leave it once connected.
    CmRfcConnection &connected(bool credit_flow, uint16_t send_credits, uint8_t index = 0,
                               uint8_t channel = kChannel) {
        // The fields below are written after the record's own set-up call, so the test's values
        // stand whatever that call stored. The index picks the record, and a second connection on
        // the same multiplexer needs its own index and channel.
        CmRfcConnection &r = cmData->rfcVar.connectionVar[index];
        cmRfcSetUpRecord(cmData, &r, cm_rig_user_a(), channel, kRemoteChannel, &kPhone, 128);
        r.mux = kMux;
        r.frame_size = 127;
        r.credit_flow = credit_flow;
        r.send_credits = send_credits;
        r.state = connected_s;
        return r;
    }
    std::vector<const CmRigMessage *> at(uint16_t queue) { return cm_rig_at(queue, from); }
    std::vector<const CmRigMessage *> user() { return at(cm_rig_user_a()); }
    std::vector<const CmRigMessage *> rfc() { return at(RFC_QUEUE); }
    void mark() { from = cm_rig.log.size(); }

    // Posts and then runs the scheduler, so the handlers have acted on the request by the time
    // this returns.
    void request(void *r) {
        cm_rig_post_request(r);
        run();
    }
    void send_line(const std::string &line, uint8_t channel = kChannel) {
        request(CmDataReqBuild(kMux, channel, static_cast<uint16_t>(line.size()), heap_text(line)));
    }
    void data_res() { request(CmDataResBuild(kMux, kChannel)); }
    template <typename T>
    T *up(uint16_t type) {
        // Zeroed memory means a field that a test leaves out reads as 0, for example the credits
        // or the result.
        auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
        p->type = type;
        p->phandle = CM_QUEUE;
        return p;
    }
    void rfc_up(void *p) {
        cm_rig_post(RFCOMM_PRIM, p);
        run();
    }
    // Data and/or credits from the peer, as the interface task gives them.
    void peer_data(const std::string &text, uint16_t credits = 0, uint8_t channel = kChannel) {
        // Empty text gives a null buffer and length 0, which is how a test grants credits without
        // any data.
        auto *ind = up<RFC_DATAREAD_IND_T>(RFC_DATAREAD_IND);
        ind->mux = kMux;
        ind->server_channel = channel;
        ind->credits = credits;
        ind->length = static_cast<uint16_t>(text.size());
        ind->buffer = text.empty() ? nullptr : heap_text(text);
        rfc_up(ind);
    }
    void dlc_ind(uint16_t type, uint8_t result, uint8_t channel = kChannel) {
        auto *ind = up<RFC_DLC_IND_T>(type);
        ind->mux = kMux;
        ind->server_channel = channel;
        ind->result = result;
        rfc_up(ind);
    }
    void write_cfm() { dlc_ind(RFC_DATAWRITE_CFM, 0); }
    void mux_ind(uint16_t type, uint8_t reason = 0) {
        auto *ind = up<RFC_MUX_IND_T>(type);
        ind->mux = kMux;
        ind->reason = reason;
        rfc_up(ind);
    }
    // The data lines sent down, in order.
    std::vector<std::string> sent() {
        // Only RFC_DATASEND_REQ counts here. A write that just returns credits has the type
        // RFC_DATAWRITE_REQ and is left out, though both are read through the same structure.
        std::vector<std::string> out;
        for (const CmRigMessage *m : rfc()) {
            if (m->type == RFC_DATASEND_REQ) out.push_back(block_text(m->as<RFC_DATAWRITE_REQ_T>()->data));
        }
        return out;
    }
    std::vector<std::string> delivered() {
        std::vector<std::string> out;
        for (const CmRigMessage *m : user()) {
            if (m->type != CM_DATA_IND) continue;
            const auto *ind = m->as<CM_DATA_IND_T>();
            out.emplace_back(reinterpret_cast<const char *>(ind->payload), ind->length);
        }
        return out;
    }
    size_t count(const std::vector<const CmRigMessage *> &ms, uint16_t type) {
        size_t n = 0;
        for (const CmRigMessage *m : ms) n += m->type == type;
        return n;
    }
    const CM_DISCONNECT_IND_T *disconnect_ind() {
        // Finds the first one since the last mark, so a test that releases several times must call
        // mark() before each release.
        for (const CmRigMessage *m : user()) {
            if (m->type == CM_DISCONNECT_IND) return m->as<CM_DISCONNECT_IND_T>();
        }
        return nullptr;
    }
    // A record is free only when its channel and state are back at their idle values, no request
    // or modem status is held, and every ring slot is empty. A leftover pointer in an otherwise
    // idle record fails the check.
    bool all_records_free() {
        for (const CmRfcConnection &r : cmData->rfcVar.connectionVar) {
            if (r.server_channel != CM_RFC_NO_CHANNEL || r.state != idle_s || r.held_data_req != nullptr ||
                r.queued_data_reqs != nullptr || r.held_control_ind != nullptr) {
                return false;
            }
            for (const RFC_DATAREAD_IND_T *slot : r.ring) {
                if (slot != nullptr) return false;
            }
        }
        return true;
    }

    Scheduler *s = nullptr;
    // Index into the rig's log where the checks begin; mark() moves it to the end to forget what
    // came before.
    size_t from = 0;
    uint32_t timers_at_start = 0;
};

}  // namespace cm_rfc_data_fixture
