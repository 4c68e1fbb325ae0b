// Known devices from the security controller, name look-ups, device lists,
// record registration and the information block.
#include <gtest/gtest.h>

#include <string.h>

#include "sd_rig.h"

namespace {

// The record is zeroed first and strncpy gets one byte less than the field, so a long name is cut
// and still ends in a zero. Fields not set here stay zero.
ScDeviceRecord known_record(uint32_t n, const char *name, uint8_t trusted) {
    ScDeviceRecord r;
    memset(&r, 0, sizeof r);
    r.bd_addr = sd_rig_addr(n);
    strncpy(r.name, name, sizeof r.name - 1);
    r.cod = 0x5A020C;
    r.known_services[0] = 1u << 29;
    r.trusted = trusted;
    return r;
}

// A test must set s through sd_rig_start, because TearDown hands it to sd_rig_stop. TearDown also
// runs when an ASSERT leaves the test early, so the logged payloads are freed then too.
struct SdDevices : ::testing::Test {
    void TearDown() override { sd_rig_stop(s); }
    Scheduler *s = nullptr;
};

TEST_F(SdDevices, name_lookup_during_start_up_is_answered_from_the_known_devices_once_they_arrive) {
    // With false the rig delivers no device list, so the task stays in start-up until the test
    // posts one itself.
    s = sd_rig_start(false);
    auto asks = sd_rig_at(SC_QUEUE, SC_READ_DEVICE_LIST_REQ);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0]->as<SC_READ_DEVICE_LIST_REQ_T>()->batch_bytes, 760u);
    // Read after sd_rig_start, since registering the tasks fills in the queue numbers.
    uint16_t a = sd_rig_user_a();
    BdAddr car = sd_rig_addr(5);
    sd_rig_post(SD_PRIM, sd_read_remote_name_req(a, &car));
    sd_rig_search(a);
    sd_rig_run(s);
    // Both requests were taken from the queue but must be held back: no answer to the user and no
    // inquiry to the connection manager before the list arrives.
    EXPECT_TRUE(sd_rig_at(a, SD_READ_REMOTE_NAME_CFM).empty());
    EXPECT_TRUE(sd_rig_at(CM_QUEUE, CM_INQUIRY_REQ).empty());

    sd_rig_device_list({known_record(5, "My car kit", 1)});
    sd_rig_run(s);
    auto names = sd_rig_at(a, SD_READ_REMOTE_NAME_CFM);
    ASSERT_EQ(names.size(), 1u);
    auto *cfm = names[0]->as<SD_READ_REMOTE_NAME_CFM_T>();
    EXPECT_EQ(cfm->status, SD_STATUS_OK);
    EXPECT_EQ(cfm->result_flags, SD_RESULT_KNOWN | SD_RESULT_TRUSTED);
    char *name = nullptr;
    // The returned length leaves out the terminator: "My car kit" has 10 characters. The name is a
    // separate allocation that the caller frees.
    EXPECT_EQ(sd_eir_get_name(cfm->info, cfm->info_length, &name), 10u);
    EXPECT_STREQ(name, "My car kit");
    pfree(name);
    // The postponed search starts with the end of start-up too.
    EXPECT_EQ(sd_rig_at(CM_QUEUE, CM_INQUIRY_REQ).size(), 1u);
    EXPECT_EQ(g_sd->state, SD_ST_SEARCHING);
}

TEST_F(SdDevices, known_device_with_a_new_class_is_sent_to_the_security_controller) {
    s = sd_rig_start(false);
    // The stored class is 0x5A020C. The inquiry result below brings 0x200408, and this difference
    // is what triggers the update.
    sd_rig_device_list({known_record(5, "kit", 0)});
    sd_rig_run(s);
    uint16_t a = sd_rig_user_a();
    sd_rig_search(a);
    sd_rig_run(s);
    BdAddr kit = sd_rig_addr(5);
    sd_rig_inquiry_result(kit, 0x200408, -30);
    sd_rig_run(s);
    auto updates = sd_rig_at(SC_QUEUE, SC_UPDATE_DEVICE_REQ);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]->as<SC_UPDATE_DEVICE_REQ_T>()->cod, 0x200408u);
    // Named already: reported without a name request, as a known device.
    auto r = sd_rig_at(a, SD_SEARCH_IND);
    ASSERT_EQ(r.size(), 1u);
    // The record was built with trusted 0, so the known flag stands alone, unlike in the start-up
    // test where the trusted flag joins it.
    EXPECT_EQ(r[0]->as<SD_SEARCH_IND_T>()->result_flags, SD_RESULT_KNOWN);
    EXPECT_TRUE(sd_rig_at(CM_QUEUE, CM_READ_REMOTE_NAME_REQ).empty());
}

TEST_F(SdDevices, device_list_goes_out_in_batches_and_ends_with_the_total) {
    s = sd_rig_start(false);
    sd_rig_device_list({known_record(1, "k1", 0), known_record(2, "k2", 0), known_record(3, "k3", 0)});
    sd_rig_run(s);
    uint16_t a = sd_rig_user_a();
    sd_rig_search(a);
    sd_rig_run(s);
    // Both results carry a name in their response and join the three known devices, which makes
    // five entries for the list.
    sd_rig_inquiry_result(sd_rig_addr(10), 0x5A020C, -30, eir_name("c1"));
    sd_rig_inquiry_result(sd_rig_addr(11), 0x5A020C, -30, eir_name("c2"));
    sd_rig_post(SD_PRIM, sd_cancel_search_req(a));
    sd_rig_run(s);
    auto *req = static_cast<SD_READ_DEVICE_LIST_REQ_T *>(sched_zalloc(sizeof(SD_READ_DEVICE_LIST_REQ_T)));
    req->type = SD_READ_DEVICE_LIST_REQ;
    req->queue = a;
    // Room for two entries per message, so five devices split as 2 + 2 + 1: two indications, then
    // a confirmation that carries the last entry itself.
    req->batch_bytes = 2 * SD_DEVICE_LIST_ENTRY_UNIT;
    sd_rig_post(SD_PRIM, req);
    sd_rig_run(s);
    auto batches = sd_rig_at(a, SD_DEVICE_LIST_IND);
    ASSERT_EQ(batches.size(), 2u);
    // Known devices come before cached ones, so the first entry has the known flag.
    EXPECT_EQ(batches[0]->as<SD_DEVICE_LIST_IND_T>()->entries[0].result_flags, SD_RESULT_KNOWN);
    auto ends = sd_rig_at(a, SD_DEVICE_LIST_CFM);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->as<SD_DEVICE_LIST_CFM_T>()->total, 5u);
    // count covers just the entries in this message (5 - 2 * 2 = 1), while total covers the whole
    // list.
    EXPECT_EQ(ends[0]->as<SD_DEVICE_LIST_CFM_T>()->count, 1u);
}

TEST_F(SdDevices, bonding_moves_a_cached_device_to_the_known_devices_and_debonding_back) {
    s = sd_rig_start();
    uint16_t a = sd_rig_user_a();
    sd_rig_search(a);
    sd_rig_run(s);
    BdAddr d = sd_rig_addr(3);
    // The name arrives with the inquiry result, so the cache already holds "pal" when the bond is
    // reported. The test later finds it in the known record, although the bond message set here
    // gives no name.
    sd_rig_inquiry_result(d, 0x5A020C, -30, eir_name("pal"));
    sd_rig_post(SD_PRIM, sd_cancel_search_req(a));
    sd_rig_run(s);
    auto *bond = static_cast<SC_BOND_CFM_T *>(sched_zalloc(sizeof(SC_BOND_CFM_T)));
    bond->type = SC_BOND_IND;
    bond->bd_addr = d;
    // This flag ends up as the trusted value of the known record.
    bond->flag = 1;
    sd_rig_post(SC_PRIM, bond);
    sd_rig_run(s);
    EXPECT_EQ(sd_cache_find(&d, nullptr), nullptr);
    const SdDeviceRecord *k = sd_known_find(&d, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->name, "pal");
    EXPECT_EQ(k->trusted, 1);
    // The move is also passed on to the security controller, exactly once.
    ASSERT_EQ(sd_rig_at(SC_QUEUE, SC_UPDATE_DEVICE_REQ).size(), 1u);

    auto *debond = static_cast<SC_RESULT_ADDR_T *>(sched_zalloc(sizeof(SC_RESULT_ADDR_T)));
    debond->type = SC_DEBOND_CFM;
    debond->bd_addr = d;
    sd_rig_post(SC_PRIM, debond);
    sd_rig_run(s);
    EXPECT_EQ(sd_known_find(&d, nullptr), nullptr);
    ASSERT_NE(sd_cache_find(&d, nullptr), nullptr);
    // Removing the last known device must also release the page that held it, so the count returns
    // to zero.
    EXPECT_EQ(g_sd->known_pages, 0u);
}

TEST_F(SdDevices, record_registration_is_repeated_then_given_up_after_99_failures) {
    s = sd_rig_start();
    uint16_t a = sd_rig_user_a();
    // Only posts the request; the caller decides when the scheduler runs. That lets two requests
    // queue up before the task handles either.
    auto post_register = [&]() {
        auto *req = static_cast<SD_REGISTER_RECORD_REQ_T *>(sched_zalloc(sizeof(SD_REGISTER_RECORD_REQ_T)));
        req->type = SD_REGISTER_RECORD_REQ;
        req->queue = a;
        req->length = 3;
        req->record = static_cast<uint8_t *>(sched_alloc(3));
        // The length is given explicitly because the last byte is zero and string functions would
        // drop it.
        memcpy(req->record, "\x35\x01\x00", 3);
        sd_rig_post(SD_PRIM, req);
    };
    // Plays the connection manager's answer and runs the scheduler, so a repeated request is in
    // the log on return. The unregister answer uses the same structure with another type.
    auto answer = [&](uint16_t type, uint32_t handle, uint8_t result) {
        auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(sched_zalloc(sizeof(CM_SDS_REGISTER_CFM_T)));
        cfm->type = type;
        cfm->handle = handle;
        cfm->result = result;
        sd_rig_post(CM_PRIM, cfm);
        sd_rig_run(s);
    };
    post_register();
    post_register();  // waits behind the first
    sd_rig_run(s);
    post_register();  // the same request already waits: busy
    sd_rig_run(s);
    auto busy = sd_rig_at(a, SD_REGISTER_RECORD_CFM);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0]->as<SD_REGISTER_RECORD_CFM_T>()->status, SD_STATUS_BUSY);
    // The first attempt plus one repeat for each of these 99 failures makes 100 requests. The next
    // failure brings no further repeat but the final status.
    for (int i = 0; i < 99; i++) answer(CM_SDS_REGISTER_CFM, 0, 1);
    EXPECT_EQ(sd_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), 100u);
    answer(CM_SDS_REGISTER_CFM, 0, 1);
    auto done = sd_rig_at(a, SD_REGISTER_RECORD_CFM);
    // The log is cumulative: entry 0 is still the busy answer and entry 1 is the one given up.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1]->as<SD_REGISTER_RECORD_CFM_T>()->status, SD_STATUS_REG_GAVE_UP);
    // The waiting one runs now and succeeds; its handle can then be removed once.
    EXPECT_EQ(sd_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), 101u);
    answer(CM_SDS_REGISTER_CFM, 0x10005, 0);
    auto post_unregister = [&]() {
        auto *un = static_cast<SD_UNREGISTER_RECORD_REQ_T *>(sched_zalloc(sizeof(SD_UNREGISTER_RECORD_REQ_T)));
        un->type = SD_UNREGISTER_RECORD_REQ;
        un->queue = a;
        un->handle = 0x10005;
        sd_rig_post(SD_PRIM, un);
        sd_rig_run(s);
    };
    post_unregister();
    answer(CM_SDS_UNREGISTER_CFM, 0x10005, 0);
    // The handle is gone by now, so this request is refused without an answer from the connection
    // manager.
    post_unregister();
    auto removed = sd_rig_at(a, SD_UNREGISTER_RECORD_CFM);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0]->as<SD_UNREGISTER_RECORD_CFM_T>()->status, SD_STATUS_OK);
    EXPECT_EQ(removed[1]->as<SD_UNREGISTER_RECORD_CFM_T>()->status, SD_STATUS_NOT_REGISTERED);
}

TEST(SdInfoBlock, holds_the_name_then_the_services_interleaved_by_bit) {
    SdDeviceRecord r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, "Ab");
    // Bit b of word 0 stands for 0x1101 + b. Word 3 starts at 0x1300.
    r.services[0] = 1u << 0 | 1u << 1;  // 0x1101, 0x1102
    r.services[3] = 1u << 0;            // 0x1300
    uint32_t length = 0;
    uint8_t *block = sd_info_block_build(&r, &length);
    // Each structure is a 16-bit length, low byte first, that counts the 2-byte tag and the data:
    // 2 + 2 = 4 for "Ab", 2 + 3 * 2 = 8 for the services. Bit 0 of the words comes first, giving
    // 0x1101 and 0x1300, then bit 1 gives 0x1102.
    Bytes expected = {0x04, 0x00, 0x09, 0x00, 'A', 'b', 0x08, 0x00, 0x03, 0x00,
                      0x01, 0x11, 0x00, 0x13, 0x02, 0x11};
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(Bytes(block, block + length), expected);
    pfree(block);
    memset(&r, 0, sizeof r);
    // A record with neither name nor services yields no block at all, and length is reset from its
    // earlier 16 to 0.
    EXPECT_EQ(sd_info_block_build(&r, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(SdInfoBlock, get_name_stops_at_a_block_that_claims_more_than_it_holds) {
    // The second case must step over a services structure: length 4 plus the 2 length bytes puts
    // the name structure at offset 6. The third claims 9 bytes where 4 follow.
    struct Case {
        Bytes block;
        std::string name;
    } cases[] = {
        {{0x05, 0x00, 0x09, 0x00, 'a', 'b', 'c'}, "abc"},
        {{0x04, 0x00, 0x03, 0x00, 0x01, 0x11, 0x03, 0x00, 0x09, 0x00, 'z'}, "z"},
        {{0x09, 0x00, 0x09, 0x00, 'a', 'b'}, ""},  // longer than the block
        {{0x01, 0x00, 0x09, 0x00}, ""},            // shorter than its tag
    };
    for (const Case &c : cases) {
        // Exact-size copy so a read past the block is caught.
        auto *copy = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(c.block.size())));
        memcpy(copy, c.block.data(), c.block.size());
        char *name = nullptr;
        uint32_t n = sd_eir_get_name(copy, static_cast<uint32_t>(c.block.size()), &name);
        // A null name counts as empty, so the malformed cases compare equal to "".
        EXPECT_EQ(name ? std::string(name, n) : "", c.name);
        pfree(name);
        pfree(copy);
    }
}

}  // namespace

namespace {

// Padding structures of an unknown type, n bytes in all (n >= 2).
Bytes eir_padding(size_t n) {
    Bytes b;
    while (n > 0) {
        // Pieces of at most 32 bytes: a length byte that does not count itself, the type, then
        // zeros. For 230 this gives seven pieces of 32 and one of 6.
        size_t len = n > 32 ? 32 : n;
        b.push_back(static_cast<uint8_t>(len - 1));
        b.push_back(0xFF);
        b.insert(b.end(), len - 2, 0);
        n -= len;
    }
    return b;
}

TEST(SdEirWalk, reads_only_what_the_response_holds) {
    // "fits" takes 6 bytes with its header, so after 230 bytes of padding it ends at 236, inside
    // the 240. After 240 bytes of padding "late" starts where reading must already have stopped.
    struct Case {
        Bytes eir;
        bool has_name;
        std::string name;
    } cases[] = {
        {eir_name("Dana"), true, "Dana"},
        {{0x30, 0x09, 'a', 'b'}, false, ""},                 // a structure cut off by the end
        {eir_padding(240) + eir_name("late"), false, ""},    // past the 240 bytes of a response
        {eir_padding(230) + eir_name("fits"), true, "fits"},
        {Bytes{0x00} + eir_name("after end"), false, ""},    // a zero length ends the walk
    };
    for (const Case &c : cases) {
        // Allocated at exactly the response's size, so that a read beyond it can be detected.
        auto *copy = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(c.eir.size())));
        memcpy(copy, c.eir.data(), c.eir.size());
        SdEirContent out;
        sd_eir_parse(copy, static_cast<uint32_t>(c.eir.size()), &out);
        EXPECT_EQ(out.has_name, c.has_name) << c.name;
        // Compared in the nameless cases too, so out.name must be a terminated, empty string
        // there.
        EXPECT_EQ(std::string(out.name), c.name);
        pfree(copy);
    }
}

}  // namespace

namespace {

TEST_F(SdDevices, a_name_the_connection_manager_read_for_another_task_is_kept_without_a_report) {
    s = sd_rig_start();
    uint16_t a = sd_rig_user_a();
    sd_rig_search(a);
    sd_rig_run(s);
    BdAddr d = sd_rig_addr(6);
    auto *ind = static_cast<CM_SEARCH_DEVICE_IND_T *>(sched_zalloc(sizeof(CM_SEARCH_DEVICE_IND_T)));
    ind->type = CM_SEARCH_DEVICE_IND;
    ind->bd_addr = d;
    memset(ind->name, 'n', sizeof ind->name);  // no terminator in the field
    sd_rig_post(CM_PRIM, ind);
    // Posted after the indication to the same queue, so the name is stored before the look-up is
    // handled.
    sd_rig_post(SD_PRIM, sd_read_remote_name_req(a, &d));
    sd_rig_run(s);
    EXPECT_TRUE(sd_rig_at(a, SD_SEARCH_IND).empty());
    auto names = sd_rig_at(a, SD_READ_REMOTE_NAME_CFM);
    ASSERT_EQ(names.size(), 1u);
    auto *cfm = names[0]->as<SD_READ_REMOTE_NAME_CFM_T>();
    EXPECT_EQ(cfm->status, SD_STATUS_OK);
    char *name = nullptr;
    sd_eir_get_name(cfm->info, cfm->info_length, &name);
    // The stored name is cut to 40 characters and terminated, even though the field came filled to
    // its last byte.
    EXPECT_EQ(std::string(name), std::string(40, 'n'));
    pfree(name);
}

}  // namespace
