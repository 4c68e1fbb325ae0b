/*
 * Lets a test play both neighbours of the security controller and then read what the controller
 * sent. request() posts as the user, the event builders post as the device manager with fields
 * laid out byte by byte, and answer_name() replies for device search. The messages recorded by the
 * rig are read back through last(), count() and types_at(), while stored_type() and scData show
 * the state behind them. SetUp brings the controller to idle, activates it and then clears the
 * record, so a test counts from zero.
 */
#pragma once
// The security controller idle on the rig with the pairing application's
// queue as its user, and the device manager's events of a pairing as
// small builders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cm_prim.h"
#include "sc_db.h"
#include "sc_rig.h"
#include "sd_prim.h"
#include "tasks.h"

const BdAddr kPhone{0x0A0B0C, 0x0D, 0x0E0F};
const BdAddr kStranger{0x00C0FF, 0xEE, 0x1234};
constexpr uint32_t kPhoneCod = 0x5A020C;

// Least significant byte first whatever the host's byte order: 0x5A020C becomes 0C 02 5A 00.
inline Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The left side is taken by value, so a chain of sums grows a copy and the operands stay as they
// were.
inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ScProcedures : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start();
        // The last argument replaces a value inherited from the environment, so log_text() reads
        // the file of this run.
        setenv("HEADUNIT_LOG", (rig.root + "/trelk.log").c_str(), 1);
        rig.to_idle(4);
        request(ScActivateReqBuild(SC_APP_QUEUE));
        rig.clear();
    }
    void TearDown() override {
        // Printed for a failing test only, and read before rig.stop() while the rig is still up.
        if (HasFailure()) fprintf(stderr, "%s", log_text().c_str());
        unsetenv("HEADUNIT_LOG");
        rig.stop();
    }

    void request(void *r) { rig.post(SC_PRIM, r); }

    // Writes a bond straight into the database, without a message to the controller. The assertion
    // leaves only this helper, so after a failed write the test itself runs on with the failure
    // recorded.
    void store(const BdAddr &a, uint8_t key_type, uint8_t trusted = 0) {
        ScDbRecord r;
        // Clears the fields that are not set below, which would otherwise reach the database as
        // stack contents.
        memset(&r, 0, sizeof r);
        r.lap = a.lap;
        r.uap = a.uap;
        r.nap = a.nap;
        r.key_length = 16;
        memset(r.link_key, 0x5C, sizeof r.link_key);
        snprintf(r.name, sizeof r.name, "stored phone");
        r.cod = kPhoneCod;
        r.trusted = trusted;
        r.key_type = key_type;
        ASSERT_TRUE(scDbWrite(&a, &r));
    }
    // The stored key type of the address, -1 without a valid record.
    int stored_type(const BdAddr &a) {
        ScDbRecord r;
        // Key type 0 is a real value, so absence needs -1. The read result is tested first because
        // r is uninitialised until a read succeeds.
        return scDbRead(&a, &r) && r.valid == 1 ? r.key_type : -1;
    }

    template <typename T>
    const T *last(uint16_t queue, uint16_t type) const {
        // The search runs on past a match, so the newest message of the type wins; null means
        // there was none.
        const T *found = nullptr;
        for (const ScRigMessage *m : rig.at(queue)) {
            if (m->type == type) found = m->as<T>();
        }
        return found;
    }
    size_t count(uint16_t queue, uint16_t type) const {
        size_t n = 0;
        for (const ScRigMessage *m : rig.at(queue)) n += m->type == type;
        return n;
    }
    std::vector<uint16_t> types_at(uint16_t queue) const {
        std::vector<uint16_t> out;
        for (const ScRigMessage *m : rig.at(queue)) out.push_back(m->type);
        return out;
    }

    // ---- what the device manager reports ----
    void acl_opened(const BdAddr &a, uint8_t status) {
        Bytes f = addr_bytes(a);
        // Makes room for the status at offset 16 and leaves the bytes between it and the address
        // zero.
        f.resize(20, 0);
        f[16] = status;
        rig.dm_up(0x3004, f);
    }
    void acl_closed(const BdAddr &a) { rig.dm_up(0x3005, addr_bytes(a)); }
    void pin_request(const BdAddr &a) { rig.dm_up(0x2C17, addr_bytes(a) + le32(kPhoneCod)); }
    void io_request(const BdAddr &a) { rig.dm_up(0x2C22, addr_bytes(a) + le32(kPhoneCod)); }
    // The message carries io, oob, auth, while the parameters run io, auth, oob so that oob can
    // have a default.
    void io_response(const BdAddr &a, uint8_t io, uint8_t auth, uint8_t oob = 0) {
        rig.dm_up(0x2C21, addr_bytes(a) + Bytes{io, oob, auth});
    }
    void user_confirmation(const BdAddr &a, uint32_t value) {
        rig.dm_up(0x2C24, addr_bytes(a) + le32(kPhoneCod) + le32(value));
    }
    void passkey_request(const BdAddr &a) { rig.dm_up(0x2C25, addr_bytes(a) + le32(kPhoneCod)); }
    // Here the number comes before the class of device; in user_confirmation() it comes after.
    void passkey_notification(const BdAddr &a, uint32_t passkey) {
        rig.dm_up(0x2C27, addr_bytes(a) + le32(passkey) + le32(kPhoneCod));
    }
    void pairing_finished(const BdAddr &a, uint8_t status) { rig.dm_up(0x2C23, addr_bytes(a) + Bytes{status}); }
    void key_notification(const BdAddr &a, uint8_t type) {
        Bytes f = addr_bytes(a) + Bytes{type};
        // The key bytes run from 0xB0 to 0xBF, so this key can be told from the repeated 0x5C that
        // store() writes.
        for (int i = 0; i < 16; i++) f.push_back(static_cast<uint8_t>(0xB0 + i));
        rig.dm_up(0x2C18, f);
    }
    void bonding_cfm(const BdAddr &a, uint8_t result) { rig.dm_up(0x2C29, addr_bytes(a) + Bytes{result}); }

    // Device search answers the newest name read with this name in its
    // information block (none: no name, the controller is asked).
    void answer_name(const char *name) {
        auto *c = static_cast<SD_READ_REMOTE_NAME_CFM_T *>(sched_zalloc(sizeof(SD_READ_REMOTE_NAME_CFM_T)));
        c->type = SD_READ_REMOTE_NAME_CFM;
        // Needs a name request already on SD_QUEUE, since last() returns null without one.
        c->bd_addr = last<SD_READ_REMOTE_NAME_REQ_T>(SD_QUEUE, SD_READ_REMOTE_NAME_REQ)->bd_addr;
        c->class_of_device = kPhoneCod;
        if (name != nullptr) {
            const size_t n = strlen(name);
            // For "Bob" n is 3: the block is 7 bytes, its first word is 5 (tag word plus name),
            // and the name starts at offset 4. The zeroed allocation supplies the high bytes of
            // both words.
            c->info_length = static_cast<uint32_t>(n + 4);
            c->info = static_cast<uint8_t *>(sched_zalloc(c->info_length));
            c->info[0] = static_cast<uint8_t>(n + 2);  // {length, tag} words, then the name
            c->info[2] = SD_TAG_NAME;
            memcpy(c->info + 4, name, n);
        }
        rig.post(SD_PRIM, c);
    }

    // Nothing of the procedure is left behind.
    void expect_idle_and_clean() {
        EXPECT_EQ(scData->state, SC_ST_IDLE);
        EXPECT_EQ(scData->msg_type, MSG_TYPE_NONE);
        EXPECT_EQ(scData->ui_timer, 0u);
        EXPECT_EQ(scData->guard_timer, 0u);
        EXPECT_EQ(scData->app_state, APP_IDLE);
        EXPECT_TRUE(cmnBdAddrIsZero(&scData->peer_addr));
    }

    std::string log_text() const {
        // Opened anew on each call, so it shows what has been written so far; a missing file gives
        // an empty string.
        std::ifstream f(rig.root + "/trelk.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    ScRig rig;
};
