// AVRCP primitives: the AV/C frames the request builders write, the
// pass-through requests posted to the manager, the frame indication record,
// and the buffers each record owns.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "avrcp_prim.h"

namespace {

int32_t g_blocks = 0;
void count_blocks(int32_t delta) { g_blocks += delta; }

// The owned buffers are freed through the record, so the record itself goes last.
void release(void *record) {
    AvrcpFreePrimitiveBuffers(record);
    pfree(record);
}

// Global because the task handler is a plain function without access to the fixture. The records
// belong to this list until posted() hands them on.
std::vector<AVRCP_COMMAND_REQ_T *> g_posted;

// Stands in for the manager: keeps what reaches AVRCP_QUEUE.
void manager_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(AVRCP_QUEUE, &event_class, &payload)) {
        EXPECT_EQ(event_class, AVRCP_PRIM);
        g_posted.push_back(static_cast<AVRCP_COMMAND_REQ_T *>(payload));
    }
}
void register_manager_queue(Scheduler *s) {
    sched_register_task(&AVRCP_QUEUE, nullptr, nullptr, manager_recorder, s, 0);
}

// Counts the scheduler's blocks while a test runs.
class AvrcpPrim : public ::testing::Test {
  protected:
    void SetUp() override {
        // The scheduler is created before the hook is set, and TearDown removes the hook before
        // destroying it, so the scheduler's own blocks stay out of the balance.
        sched_ = sched_init_with_tasks(0, register_manager_queue);
        g_blocks = 0;
        sched_set_alloc_hook(count_blocks);
    }
    void TearDown() override {
        sched_set_alloc_hook(nullptr);
        deinit_sched(sched_);
        free_sched(sched_);
    }
    // Requests sit in the queue until the scheduler runs, so it runs first. The swap leaves
    // g_posted empty for the next case, and the caller must release each record it receives.
    std::vector<AVRCP_COMMAND_REQ_T *> posted() {
        sched_run_until_idle(sched_, 10);
        std::vector<AVRCP_COMMAND_REQ_T *> out;
        out.swap(g_posted);
        return out;
    }
    Scheduler *sched_ = nullptr;
};

// Two pointers in braces pick the iterator range constructor, so this copies the frame's bytes.
// The copy outlives a release of the record.
std::vector<uint8_t> frame_of(const AVRCP_FRAME_REQ_T *r) { return {r->frame, r->frame + r->length}; }

TEST_F(AvrcpPrim, frame_builders_write_the_header_and_copy_the_operands) {
    uint8_t operands[] = {0x00, 0x00, 0x19, 0x58, 0x30};
    using Build = AVRCP_FRAME_REQ_T *(*)(uint16_t, uint8_t, uint16_t, uint8_t, uint8_t, uint8_t, uint32_t,
                                         const uint8_t *, uint8_t);
    const struct {
        Build build;
        uint16_t type;
        uint8_t byte0;
    } cases[] = {
        {AvrcpCommandReqBuild, AVRCP_COMMAND_REQ, 0xA0},
        {AvrcpResBuild, AVRCP_RESPONSE_REQ, 0xA2},
        {AvrcpDataReqBuild, AVRCP_METADATA_COMMAND_REQ, 0xA0},
        {AvrcpDataResBuild, AVRCP_METADATA_RESPONSE_REQ, 0xA2},
    };
    for (const auto &c : cases) {
        // Subunit id 0x0B keeps its low three bits only.
        AVRCP_FRAME_REQ_T *r = c.build(0x21, 0x0A, 0x110E, 0x0C, 8, 0x0B, sizeof operands,
                                       operands, 2);
        // Flipping the last operand after the build shows that the frame holds a copy: 0x30 must
        // still be there. The second flip restores the byte for the next builder.
        operands[4] ^= 0xFF;  // the caller keeps its buffer
        // Label 0x0A fills the high four bits of the first byte, and responses add 0x02. The fifth
        // byte is subunit type 8 shifted left by three plus 0x0B & 7 = 3, so 0x43.
        const std::vector<uint8_t> want = {c.byte0, 0x11, 0x0E, 0x0C, 0x43, 0x00, 0x00, 0x19, 0x58, 0x30};
        operands[4] ^= 0xFF;
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->queue, 0x21);
        EXPECT_EQ(r->connection, 2);
        EXPECT_EQ(frame_of(r), want) << "type " << c.type;
        release(r);
    }
    EXPECT_EQ(g_blocks, 0);
}

// Code 255 on a response is the invalid-profile answer: three bytes,
// whatever operands came with it; on a command it is an ordinary byte.
TEST_F(AvrcpPrim, invalid_profile_response_is_three_bytes_whatever_the_operands) {
    const uint8_t operands[7] = {0x7C, 0x44, 0};
    for (auto build : {AvrcpResBuild, AvrcpDataResBuild}) {
        AVRCP_FRAME_REQ_T *r = build(1, 5, 0x1234, AVRCP_RESPONSE_INVALID_PROFILE, 9, 0, sizeof operands,
                                     operands, 0);
        // 0x53 is label 5 with the response bit 0x02 and the invalid-profile bit 0x01. The profile
        // id follows and nothing else, not even the code.
        EXPECT_EQ(frame_of(r), (std::vector<uint8_t>{0x53, 0x12, 0x34}));
        release(r);
    }
    AVRCP_FRAME_REQ_T *c = AvrcpCommandReqBuild(1, 5, 0x1234, 255, 9, 0, sizeof operands, operands, 0);
    // Five header bytes and all 7 operands: the command is not cut.
    EXPECT_EQ(c->length, 12);
    release(c);
    EXPECT_EQ(g_blocks, 0);
}

TEST_F(AvrcpPrim, pass_through_posts_press_and_release_with_one_label) {
    // A release is the press opid with the top bit set, 0x44 | 0x80 = 0xC4. An action outside the
    // three known ones, here 3, posts nothing.
    const struct {
        uint8_t action;
        std::vector<uint8_t> opids;
    } cases[] = {
        {AVRCP_BUTTON_PRESS, {0x44}}, {AVRCP_BUTTON_RELEASE, {0xC4}}, {AVRCP_BUTTON_CLICK, {0x44, 0xC4}}, {3, {}},
    };
    for (const auto &c : cases) {
        AvrcpPassThroughReqBuild(0x30, 1, 7, AVRCP_OPID_PLAY, c.action);
        std::vector<uint8_t> opids;
        for (AVRCP_COMMAND_REQ_T *r : posted()) {
            EXPECT_EQ(r->type, AVRCP_COMMAND_REQ);
            EXPECT_EQ(r->connection, 1);
            EXPECT_EQ(r->queue, 0x30);
            // Asserted before the frame is indexed, since frame[6] is read below. That byte is
            // compared with itself in the frame check; its real test is the opids list after the
            // loop.
            ASSERT_EQ(r->length, 8);
            EXPECT_EQ(frame_of(r), (std::vector<uint8_t>{0x70, 0x11, 0x0E, 0x00, 0x48, 0x7C, r->frame[6], 0x00}));
            opids.push_back(r->frame[6]);
            release(r);
        }
        EXPECT_EQ(opids, c.opids) << "action " << int(c.action);
    }
    EXPECT_EQ(g_blocks, 0);
}

TEST_F(AvrcpPrim, frame_indication_splits_the_header_and_copies_opcode_and_operands) {
    // 0x93 splits into label 9, the response bit and the invalid-profile bit. Only the low four
    // bits of 0xFD are the code, giving 0x0D, and 0x4A is subunit type 9 with id 2. The 3 operand
    // bytes include the opcode.
    const uint8_t frame[] = {0x93, 0x11, 0x0E, 0xFD, 0x4A, 0x7C, 0x46, 0x00};
    AVRCP_FRAME_IND_T *r = AvrcpFrameIndBuild(AVRCP_PASS_THROUGH_CFM, frame, sizeof frame, 2);
    EXPECT_EQ(r->type, AVRCP_PASS_THROUGH_CFM);
    EXPECT_EQ(r->label, 9);
    EXPECT_EQ(r->ipid, 1);
    EXPECT_EQ(r->profile, 0x110E);
    EXPECT_EQ(r->code, 0x0D);
    EXPECT_EQ(r->subunit_type, 9);
    EXPECT_EQ(r->subunit_id, 2);
    EXPECT_EQ(r->connection, 2);
    ASSERT_EQ(r->operand_length, 3);
    EXPECT_EQ(memcmp(r->operands, frame + 5, 3), 0);
    release(r);
    // Four bytes cannot hold the 5-byte header, so no record is made and nothing is left to free.
    EXPECT_EQ(AvrcpFrameIndBuild(AVRCP_PASS_THROUGH_CFM, frame, 4, 0), nullptr);
    EXPECT_EQ(g_blocks, 0);
}

// Removing a record is a register request with features 0; the texts are
// copies and a missing one stays missing.
TEST_F(AvrcpPrim, record_request_copies_its_texts) {
    // A writable array, so that it can be changed after the build; the record must still read the
    // old text.
    char provider[] = "Trelk";
    AVRCP_REGISTER_SDP_RECORD_REQ_T *r =
        AvrcpRegisterSdpRecordReqBuild(0x21, AVRCP_SERVICE_CONTROLLER, 0x0103, 0, nullptr, provider);
    provider[0] = 'X';
    EXPECT_EQ(r->service_class, 0x110E);
    EXPECT_EQ(r->version, 0x0103);
    EXPECT_EQ(r->features, 0);
    EXPECT_STREQ(r->provider_name, "Trelk");
    EXPECT_EQ(r->service_name, nullptr);
    release(r);
    EXPECT_EQ(g_blocks, 0);
}

// The receiver of any upstream record frees what it owns in one call.
TEST_F(AvrcpPrim, releasing_an_upstream_record_frees_every_owned_buffer) {
    std::vector<void *> records;
    // Walks the numeric range of upstream types, so a type added between the two ends is covered
    // without a change here. One that owns buffers needs its own branch to fill them, or the
    // balance check cannot notice a missed free.
    for (uint16_t type = AVRCP_REGISTER_SDP_RECORD_CFM; type <= AVRCP_SECURITY_OUT_CFM; ++type) {
        const bool frame = (type >= AVRCP_UNIT_INFO_CMD_IND && type <= AVRCP_GROUP_NAVIGATION_CMD_IND) ||
                           (type >= AVRCP_UNIT_INFO_CFM && type <= AVRCP_GROUP_NAVIGATION_CFM);
        if (frame) {
            const uint8_t bytes[] = {0x02, 0x11, 0x0E, 0x0C, 0x48, 0x00, 0x00, 0x19, 0x58};
            records.push_back(AvrcpFrameIndBuild(type, bytes, sizeof bytes, 0));
        } else if (type == AVRCP_REMOTE_FEATURES_IND) {
            auto *r = static_cast<AVRCP_REMOTE_FEATURES_IND_T *>(
                AvrcpUpstreamAlloc(type, sizeof(AVRCP_REMOTE_FEATURES_IND_T)));
            // Both sides get both texts, so forgetting any of the four in the release shows up as
            // a leftover block.
            r->controller.provider_name = cmnStrDup("a");
            r->controller.service_name = cmnStrDup("b");
            r->target.provider_name = cmnStrDup("c");
            r->target.service_name = cmnStrDup("d");
            records.push_back(r);
        } else {
            records.push_back(AvrcpUpstreamAlloc(type, sizeof(AVRCP_CONNECT_CFM_T)));
        }
    }
    for (void *r : records) release(r);
    EXPECT_EQ(g_blocks, 0);
}

}  // namespace
