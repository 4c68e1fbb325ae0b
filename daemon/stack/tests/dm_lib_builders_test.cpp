/*
 * Checks the records that the DM library's builders make, along with the address helpers and the
 * table of mapped opcodes. A builder with a keeper argument hands the record to the caller when
 * the keeper is given and posts it to the DM queue when it is null. Kept records are inspected and
 * then freed by the test. Posted ones stay queued until the scheduler runs dm_recorder, which
 * notes class and type in g_posted and frees them. g_posted is shared by the DmLib tests, so SetUp
 * clears it.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "dm_lib.h"

namespace {

const BdAddr kAddr = {0x123456, 0x78, 0x9ABC};

// Records what reaches the DM queue.
std::vector<std::pair<uint16_t, uint16_t>> g_posted;  // {class, type}

// Empties the queue in one call. The fetched record belongs to this task, so its type is read
// before dm_free_down_prim releases it.
void dm_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(DM_QUEUE, &event_class, &payload)) {
        g_posted.emplace_back(event_class, static_cast<Primitive *>(payload)->type);
        dm_free_down_prim(payload);
    }
}

// Passed to the scheduler's setup. It installs dm_recorder as the DM queue's handler in place of
// the device manager core, so posted requests are noted and not acted on.
void register_dm(Scheduler *s) {
    sched_register_task(&DM_QUEUE, nullptr, nullptr, dm_recorder, s, 0);
}

class DmLib : public ::testing::Test {
protected:
    void SetUp() override {
        g_posted.clear();
        s_ = sched_init_with_tasks(0, register_dm);
    }
    // The order matters: running the scheduler first lets dm_recorder fetch and free what a test
    // left in the queue, then the scheduler is shut down, and its memory goes last.
    void TearDown() override {
        sched_run_until_idle(s_, 10);
        deinit_sched(s_);
        free_sched(s_);
    }
    // Returns a copy of everything recorded since SetUp. It does not clear g_posted, so a second
    // call would repeat the earlier records.
    std::vector<std::pair<uint16_t, uint16_t>> drain() {
        sched_run_until_idle(s_, 10);
        return g_posted;
    }
    Scheduler *s_ = nullptr;
};

bool same_addr(const BdAddr &a) { return bd_addr_eq(&a, &kAddr) == 1; }

// One builder call and its expected result. `build` returns the kept record as a plain Primitive,
// `check` casts it back to its own layout, and the loop in the test compares the type and frees
// it.
struct BuilderRow {
    const char *name;
    uint16_t type;
    std::function<Primitive *()> build;
    std::function<void(Primitive *)> check;
};

// Nothing compares T with the record's type, so a row's type, builder and cast have to be changed
// together.
template <typename T>
T *as(Primitive *p) {
    return reinterpret_cast<T *>(p);
}

TEST_F(DmLib, builders_fill_the_layout_of_each_family_and_keep_the_record_when_asked) {
    const BuilderRow rows[] = {
        {"pass_through_with_handle_slot", 0x0803,
         [] {
             DM_HCI_SNIFF_MODE_T *r = nullptr;
             dm_hci_sniff_mode(&kAddr, 800, 400, 4, 1, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_HCI_SNIFF_MODE_T>(p);
             // The builder knows just the address. The handle slot stays 0 for the core to fill
             // once it has looked up the link.
             EXPECT_EQ(r->handle, 0);
             EXPECT_TRUE(same_addr(r->bd_addr));
             EXPECT_EQ(r->max_interval, 800);
             EXPECT_EQ(r->min_interval, 400);
             EXPECT_EQ(r->attempt, 4);
             EXPECT_EQ(r->timeout, 1);
         }},
        {"pass_through_without_fields", 0x1009,
         [] {
             DM_TYPE_ONLY_T *r = nullptr;
             dm_hci_read_bd_addr(&r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *) {}},
        {"pass_through_plain", 0x0401,
         [] {
             DM_HCI_INQUIRY_T *r = nullptr;
             dm_hci_inquiry(0x9E8B33, 10, 5, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_HCI_INQUIRY_T>(p);
             EXPECT_EQ(r->lap, 0x9E8B33u);
             EXPECT_EQ(r->inquiry_length, 10);
             EXPECT_EQ(r->num_responses, 5);
         }},
        {"link_policy_leaves_power_state_alone", 0x080D,
         [] {
             DM_HCI_WRITE_LINK_POLICY_SETTINGS_T *r = nullptr;
             dm_hci_write_link_policy_settings(&kAddr, DM_LINK_POLICY_KEEP, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_HCI_WRITE_LINK_POLICY_SETTINGS_T>(p);
             EXPECT_TRUE(same_addr(r->bd_addr));
             // The call passes no power arguments, so the builder supplies power_mode 5 and two
             // zero parameters itself.
             EXPECT_EQ(r->link_policy_settings, 0xFFFF);
             EXPECT_EQ(r->power_mode, 5);
             EXPECT_EQ(r->power_param1, 0u);
             EXPECT_EQ(r->power_param2, 0u);
         }},
        {"delete_key_without_address_is_zero", 0x0C12,
         [] {
             DM_HCI_DELETE_STORED_LINK_KEY_T *r = nullptr;
             dm_hci_delete_stored_link_key(nullptr, 1, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_HCI_DELETE_STORED_LINK_KEY_T>(p);
             // Starts non-zero so that the comparison depends on bd_addr_zero having cleared it.
             BdAddr zero = {1, 1, 1};
             bd_addr_zero(&zero);
             EXPECT_EQ(bd_addr_eq(&r->bd_addr, &zero), 1);
             EXPECT_EQ(r->delete_all, 1);
         }},
        {"mapped_simple_pairing_reply", 0x701C,
         [] {
             DM_HCI_USER_PASSKEY_REQUEST_REPLY_T *r = nullptr;
             dm_hci_user_passkey_request_reply(&kAddr, 123456, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_HCI_USER_PASSKEY_REQUEST_REPLY_T>(p);
             EXPECT_EQ(r->zero, 0);
             EXPECT_TRUE(same_addr(r->bd_addr));
             EXPECT_EQ(r->passkey, 123456u);
         }},
        {"mapped_with_handle_slot", 0x7016,
         [] {
             DM_HCI_SNIFF_SUBRATING_T *r = nullptr;
             dm_hci_sniff_subrating(&kAddr, 10, 20, 30, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_HCI_SNIFF_SUBRATING_T>(p);
             EXPECT_TRUE(same_addr(r->bd_addr));
             EXPECT_EQ(r->max_latency, 10);
             EXPECT_EQ(r->min_remote_timeout, 20);
             EXPECT_EQ(r->min_local_timeout, 30);
         }},
        {"dm_service", 0x3006,
         [] {
             DM_ACL_DETACH_REQ_T *r = nullptr;
             dm_acl_detach(&kAddr, 0x13, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_ACL_DETACH_REQ_T>(p);
             EXPECT_TRUE(same_addr(r->bd_addr));
             EXPECT_EQ(r->value, 0x13);
         }},
        {"security_register", 0x2C02,
         [] {
             DM_SM_REGISTER_REQ_T *r = nullptr;
             dm_sm_register(3, 5, 1, 0x0A5, 0, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_SM_REGISTER_REQ_T>(p);
             EXPECT_EQ(r->protocol_id, 3u);
             EXPECT_EQ(r->channel, 5u);
             EXPECT_EQ(r->outgoing_ok, 1);
             EXPECT_EQ(r->security_level, 0x0A5);
             EXPECT_EQ(r->psm, 0);
         }},
        {"pin_length_zero_refuses", 0x2C0B,
         [] {
             DM_SM_PIN_REQUEST_RSP_T *r = nullptr;
             // The length decides, not the pointer: digits are passed, yet with length 0 none of
             // them may reach the record.
             dm_sm_pin_request_rsp(&kAddr, 0, reinterpret_cast<const uint8_t *>("1234"), &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_SM_PIN_REQUEST_RSP_T>(p);
             EXPECT_EQ(r->pin_length, 0);
             EXPECT_EQ(r->pin[0], 0);
         }},
        {"pin_longer_than_16_is_cut", 0x2C0B,
         [] {
             DM_SM_PIN_REQUEST_RSP_T *r = nullptr;
             dm_sm_pin_request_rsp(&kAddr, 20,
                                   reinterpret_cast<const uint8_t *>("0123456789ABCDEFGHIJ"), &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_SM_PIN_REQUEST_RSP_T>(p);
             // The stored length is cut along with the digits. Had it stayed 20, a reader would
             // run past the 16 bytes that were kept.
             EXPECT_EQ(r->pin_length, 16);
             EXPECT_EQ(std::string(reinterpret_cast<char *>(r->pin), 16), "0123456789ABCDEF");
         }},
        {"link_key_copied_only_when_given", 0x2C0A,
         [] {
             DM_SM_LINK_KEY_REQUEST_RSP_T *r = nullptr;
             dm_sm_link_key_request_rsp(&kAddr, nullptr, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) { EXPECT_EQ(as<DM_SM_LINK_KEY_REQUEST_RSP_T>(p)->key_present, 0); }},
        {"io_capability_without_oob_copies_nothing", 0x2E11,
         [] {
             DM_SM_IO_CAPABILITY_REQUEST_RSP_T *r = nullptr;
             uint8_t hash[16] = {1};
             // Both pointers are valid, but the OOB flag is 0, and the flag alone decides that
             // nothing is copied.
             dm_sm_io_capability_request_rsp(&kAddr, 1, 0, 3, hash, hash, &r);
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_SM_IO_CAPABILITY_REQUEST_RSP_T>(p);
             EXPECT_EQ(r->io_capability, 1);
             EXPECT_EQ(r->authentication_requirements, 3);
             EXPECT_EQ(r->oob_hash_c, nullptr);
             EXPECT_EQ(r->oob_rand_r, nullptr);
         }},
        {"io_capability_with_oob_copies_both", 0x2E11,
         [] {
             DM_SM_IO_CAPABILITY_REQUEST_RSP_T *r = nullptr;
             uint8_t hash[16] = {0xA1};
             uint8_t rand[16] = {0xB2};
             dm_sm_io_capability_request_rsp(&kAddr, 1, 1, 3, hash, rand, &r);
             // Overwrites the sources after the call, and both arrays end with this lambda. The
             // record must therefore hold its own copies; a stored pointer would not give 0xA1 and
             // 0xB2 later.
             hash[0] = rand[0] = 0;
             return reinterpret_cast<Primitive *>(r);
         },
         [](Primitive *p) {
             auto *r = as<DM_SM_IO_CAPABILITY_REQUEST_RSP_T>(p);
             // A failed ASSERT returns from this lambda and not from the test, so the loop still
             // frees the record.
             ASSERT_NE(r->oob_hash_c, nullptr);
             ASSERT_NE(r->oob_rand_r, nullptr);
             EXPECT_EQ(r->oob_hash_c[0], 0xA1);
             EXPECT_EQ(r->oob_rand_r[0], 0xB2);
         }},
    };
    for (const BuilderRow &row : rows) {
        SCOPED_TRACE(row.name);
        Primitive *p = row.build();
        // This one does end the test, because the lines below dereference the record.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, row.type);
        row.check(p);
        dm_free_down_prim(p);
    }
    EXPECT_TRUE(drain().empty());  // kept records are never posted
}

// The sync calls and dm_register take no keeper and are posted as well. The expected list follows
// the order of the calls, so it also checks that the queue keeps that order.
TEST_F(DmLib, builders_without_a_keeper_post_to_the_dm_queue) {
    dm_register(CM_QUEUE);
    dm_hci_read_bd_addr(nullptr);
    dm_hci_write_scan_enable(3, nullptr);
    dm_sync_connect(HF_QUEUE, 7, &kAddr, 8000, 8000, 10, 0x60, 1, 0x3F);
    dm_sync_disconnect(0x0020, 0x13);
    const std::vector<std::pair<uint16_t, uint16_t>> want = {
        {DM_PRIM, 0x0000}, {DM_PRIM, 0x1009}, {DM_PRIM, 0x0C1A}, {DM_PRIM, 0x7C03}, {DM_PRIM, 0x7C08}};
    EXPECT_EQ(drain(), want);
}

// Gives the positions of the filled slots instead of a count, so a gap in the middle shows up as a
// missing index.
std::vector<int> used_blocks(uint8_t *const *blocks, int n) {
    std::vector<int> used;
    for (int i = 0; i < n; ++i) {
        if (blocks[i] != nullptr) {
            used.push_back(i);
        }
    }
    return used;
}

TEST_F(DmLib, local_name_fills_32_byte_blocks_with_its_nul) {
    struct NameCase {
        size_t chars;
        int blocks;
    };
    // A name takes as many blocks as its characters plus the NUL need. 31 + 1 fills one block
    // exactly, 32 + 1 = 33 needs a second, and 247 + 1 = 248 needs eight. 300 characters are cut
    // to 247 and end up the same.
    const NameCase cases[] = {{0, 1}, {31, 1}, {32, 2}, {247, 8}, {300, 8}};
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.chars);
        std::string name;
        for (size_t i = 0; i < c.chars; ++i) {
            name += static_cast<char>('A' + i % 26);
        }
        DM_HCI_WRITE_LOCAL_NAME_T *r = nullptr;
        dm_hci_write_local_name(name.c_str(), &r);
        EXPECT_EQ(r->type, 0x0C13);
        // name_length stays 0 whatever the name, so the end has to be found from the NUL.
        EXPECT_EQ(r->name_length, 0);
        EXPECT_EQ(used_blocks(r->name_part, 8).size(), static_cast<size_t>(c.blocks));
        std::string joined;
        for (int i = 0; i < c.blocks; ++i) {
            joined.append(reinterpret_cast<char *>(r->name_part[i]), 32);
        }
        size_t kept = c.chars < 247 ? c.chars : 247;
        EXPECT_EQ(joined.substr(0, kept), name.substr(0, kept));
        // Searches from the first byte after the kept text. For 247 characters that covers the
        // last 9 of the 256 bytes.
        EXPECT_EQ(joined.find_first_not_of('\0', kept), std::string::npos);  // NUL and padding
        dm_free_down_prim(r);
    }
}

TEST_F(DmLib, eir_takes_240_bytes_as_seven_full_blocks_and_sixteen) {
    for (uint16_t length : {uint16_t{240}, uint16_t{250}}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> eir(length);
        for (size_t i = 0; i < eir.size(); ++i) {
            // Runs from 1 to 250, so no source byte is zero. With length 250, a copy going past
            // byte 240 would leave 241 and up in the last block, and the zero check on its second
            // half would catch it.
            eir[i] = static_cast<uint8_t>(i + 1);
        }
        DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *r = nullptr;
        dm_hci_write_extended_inquiry_response(1, length, eir.data(), &r);
        EXPECT_EQ(r->type, 0x7018);
        EXPECT_EQ(r->fec_required, 1);
        EXPECT_EQ(used_blocks(r->eir_data_part, 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        for (int b = 0; b < 7; ++b) {
            EXPECT_EQ(memcmp(r->eir_data_part[b], eir.data() + 32 * b, 32), 0);
        }
        EXPECT_EQ(memcmp(r->eir_data_part[7], eir.data() + 224, 16), 0);
        const std::vector<uint8_t> zeros(16, 0);
        EXPECT_EQ(memcmp(r->eir_data_part[7] + 16, zeros.data(), 16), 0);
        dm_free_down_prim(r);
    }
    DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *r = nullptr;
    // Five bytes need one block; the other seven slots must stay null.
    const uint8_t short_eir[5] = {4, 9, 'a', 'b', 'c'};
    dm_hci_write_extended_inquiry_response(0, 5, short_eir, &r);
    EXPECT_EQ(used_blocks(r->eir_data_part, 8), std::vector<int>{0});
    dm_free_down_prim(r);
}

TEST_F(DmLib, iac_laps_go_sixteen_to_a_block) {
    std::vector<uint32_t> laps(17);
    for (size_t i = 0; i < laps.size(); ++i) {
        laps[i] = 0x9E8B00 + static_cast<uint32_t>(i);
    }
    DM_HCI_WRITE_CURRENT_IAC_LAP_T *r = nullptr;
    dm_hci_write_current_iac_lap(17, laps.data(), &r);
    EXPECT_EQ(r->num_current_iac, 17);
    // The cast serves to test the six slots for null; used_blocks does not read the blocks
    // themselves.
    EXPECT_EQ(used_blocks(reinterpret_cast<uint8_t *const *>(r->iac_lap), 6),
              (std::vector<int>{0, 1}));
    // Index 15 is the last LAP of the first block and index 16 opens the second, whose unused
    // places read 0.
    EXPECT_EQ(r->iac_lap[0][15], 0x9E8B0Fu);
    EXPECT_EQ(r->iac_lap[1][0], 0x9E8B10u);
    EXPECT_EQ(r->iac_lap[1][1], 0u);
    dm_free_down_prim(r);
}

TEST(DmAddr, helpers_compare_and_copy_all_three_fields) {
    BdAddr a = kAddr;
    BdAddr b = {};
    bd_addr_copy(&b, &a);
    EXPECT_EQ(bd_addr_eq(&a, &b), 1);
    b.nap ^= 1;
    EXPECT_EQ(bd_addr_eq(&a, &b), 0);
    // Undoes the change to nap, so that the next comparison differs in uap alone.
    b = a;
    b.uap ^= 1;
    EXPECT_EQ(bd_addr_eq(&a, &b), 0);
    bd_addr_zero(&a);
    EXPECT_EQ(a.lap, 0u);
    EXPECT_EQ(a.uap, 0);
    EXPECT_EQ(a.nap, 0);
}

// The table is indexed by type minus DM_MAPPED_FIRST, so its rows must stay sorted and without
// gaps. A missing row would shift the later types onto the wrong opcodes.
TEST(DmMappedOpcodes, table_maps_each_later_type_and_marks_address_commands) {
    std::vector<uint16_t> by_address;
    for (uint16_t i = 0; i <= DM_MAPPED_LAST - DM_MAPPED_FIRST; ++i) {
        EXPECT_EQ(dm_mapped_opcodes[i].type, DM_MAPPED_FIRST + i);
        if (dm_mapped_opcodes[i].by_address) {
            by_address.push_back(dm_mapped_opcodes[i].type);
        }
    }
    // Compared as a full list, so a flag set on another type fails as surely as a missing one.
    EXPECT_EQ(by_address, (std::vector<uint16_t>{0x7002, 0x7006, 0x7011, 0x7012, 0x7016, 0x7019, 0x7022}));
    EXPECT_EQ(dm_mapped_opcodes[0x7018 - DM_MAPPED_FIRST].opcode, 0x0C52);
    // An opcode of 0 shows that a type can have a row without an HCI opcode; the row still keeps
    // its place for the indexing.
    EXPECT_EQ(dm_mapped_opcodes[0x7014 - DM_MAPPED_FIRST].opcode, 0);
    EXPECT_EQ(dm_mapped_opcodes[0x7022 - DM_MAPPED_FIRST].opcode, 0x0C53);
}

}  // namespace
