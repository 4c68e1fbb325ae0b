// Trace ids on the platform trace service and fault events sent to the
// host's reporting classes in a real Java VM (-Xcheck:jni).
#include "TestJavaVm.h"
#include "TestLog.h"
#include "VornDfx.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

namespace {

constexpr char kCalls[] = "headunittest/Calls";

// Belongs to the thread that ran SetUpTestSuite; a JNIEnv must not be used from another thread.
JNIEnv* g_env = nullptr;
// Taken during suite set-up, because every test body runs after ZueventInit.
std::string g_beforeInit;
std::string g_initLog;

// Returns the calls recorded since the last take and empties the record, so each test compares
// only its own lines.
std::string Calls() { return test_jvm::CallStaticString(g_env, kCalls, "take"); }

void ReportEveryKind() {
    ZueventAudioReportError(1, 2);
    ZueventCameraReportError(3, 4, 5);
    ZueventConnReportConnError(6, 7, 8);
    ZueventConnReportPackageError(9, 10);
    PLogD(7, nullptr, "before");
}

// One Java VM serves the whole suite. The set-up order matters: the reporters must run before the
// first ZueventInit, and the log tail must open before both inits so that g_initLog covers the two
// of them.
class Dfx : public ::testing::Test {
protected:
    // Reporters before ZueventInit, then the set-up twice.
    static void SetUpTestSuite() {
        g_env = test_jvm::Start(DFX_JAVA_CLASSES);
        ReportEveryKind();
        g_beforeInit = Calls();
        LogTail log;
        ZueventInit(g_env);
        ZueventInit(g_env);
        g_initLog = log.Text();
    }
    void SetUp() override {
        // Clears the current trace and any calls an earlier test left behind; otherwise a stale
        // trace would add a prefix to the plog lines expected here.
        ZutraceWrapperEnd();
        Calls();
    }
    void TearDown() override {
        // A Java exception left pending, or a warning printed by the VM's JNI checks, fails the
        // test even if its own expectations held.
        EXPECT_FALSE(g_env->ExceptionCheck());
        EXPECT_EQ(test_jvm::Output().find("WARNING"), std::string::npos) << test_jvm::Output();
    }
};

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST_F(Dfx, reporters_do_nothing_before_init_and_a_second_init_changes_nothing) {
    EXPECT_EQ(g_beforeInit, "");
    // Exactly one success line per class: 0 would mean the class was not set up, 2 that the second
    // init did the work again.
    for (const char* name : {"s_ClassPlog", "s_ClassZueventAudioError", "s_ClassZueventCameraError",
                             "s_ClassZueventConnError"})
        EXPECT_EQ(Count(g_initLog, std::string("VORN_DFX: init ") + name + " success"), 1u) << name;
}

TEST_F(Dfx, reporters_hand_their_values_to_the_host_in_order) {
    // The negative value shows that the sign survives the way into Java.
    ZueventAudioReportError(1, -2);
    ZueventCameraReportError(3, 4, 5);
    ZueventConnReportPackageError(9, 10);
    // This one report makes two lines: the plog line comes first, then the error with its three
    // values.
    ZueventConnReportConnError(6, 7, 8);
    EXPECT_EQ(Calls(),
              "ZueventAudioError.reportError 1 -2\n"
              "ZueventCameraError.reportError 3 4 5\n"
              "ZueventConnError.reportPacakgeError 9 10\n"
              "Plog.d 10020 connection error for stop xklog\n"
              "ZueventConnError.reportConnError 6 7 8\n");
}

TEST_F(Dfx, plog_lines_carry_the_chain_of_the_trace_they_belong_to) {
    // Word 0 is 0x1231, so the prefix shows 123. Of the three calls below, the first has neither a
    // given nor a current trace and gets no prefix, and the last has no text and sends nothing:
    // two lines remain.
    TraceId given{{0x1231, 0}};
    PLogD(7, nullptr, "abc");
    PLogD(7, &given, "abc");
    PLogD(7, nullptr, nullptr);
    EXPECT_EQ(Calls(), "Plog.d 7 abc\nPlog.d 7 #KTID:<123>abc\n");

    TraceId* current = ZuTraceWrapperBegin("plog");
    ASSERT_NE(current, nullptr);
    ZutraceWrapperStart(current);
    // Without a given id the prefix comes from the current trace, set by Start just above.
    PLogD(8, nullptr, "x");
    char expected[64];
    snprintf(expected, sizeof expected, "Plog.d 8 #KTID:<%llx>x\n",
             static_cast<unsigned long long>(current->words[0] >> 4));
    EXPECT_EQ(Calls(), expected);
    ZueventConnReportConnError(1, 2, 3);
    snprintf(expected, sizeof expected, "Plog.d 10020 #KTID:<%llx>connection error",
             static_cast<unsigned long long>(current->words[0] >> 4));
    // rfind from position 0 can match only at the very start, so this checks the beginning of the
    // output and leaves the rest of the line open.
    EXPECT_EQ(Calls().rfind(expected, 0), 0u);
    free(current);
}

TEST_F(Dfx, a_plog_text_that_does_not_fit_its_prefix_goes_out_empty_and_one_that_is_no_utf8_not_at_all) {
    TraceId given{{0x1231, 0}};
    LogTail log;
    // The prefix takes 11 characters, so 1012 of text make 1023 and still fit. With 1013 the sum
    // is 1024: the line is not cut but goes out with empty text, and the failure is logged.
    std::string fits(1023 - 11, 'a');  // with "#KTID:<123>" exactly 1023
    PLogD(7, &given, fits.c_str());
    EXPECT_EQ(Calls(), "Plog.d 7 #KTID:<123>" + fits + "\n");
    std::string longer(1023 - 10, 'a');
    PLogD(7, &given, longer.c_str());
    EXPECT_EQ(Calls(), "Plog.d 7 \n");
    EXPECT_TRUE(log.Has("VORN_DFX: sprintf_s failed, error -1"));
    PLogD(7, nullptr, longer.c_str());  // no prefix: sent as it is
    EXPECT_EQ(Calls(), "Plog.d 7 " + longer + "\n");
    // C3 opens a two-byte UTF-8 sequence, but the text ends there, so no call reaches the host.
    PLogD(7, nullptr, "bad \xC3");
    EXPECT_EQ(Calls(), "");
}

TEST_F(Dfx, chain_ids_come_from_word_0_without_its_low_four_bits) {
    // Bit 0 is clear, so this id is not valid, yet its chain is still read.
    TraceId invalid{{0x1230, 0}};
    EXPECT_EQ(ZutraceWrapperGetChainid(&invalid), 0x123u);  // given ids are not checked
    EXPECT_EQ(ZutraceWrapperGetChainid(nullptr), 0u);       // no current trace
    TraceId* begun = ZuTraceWrapperBegin("chain");
    ASSERT_NE(begun, nullptr);
    ZutraceWrapperStart(begun);
    EXPECT_EQ(ZutraceWrapperGetChainid(nullptr), begun->words[0] >> 4);
    EXPECT_NE(ZutraceWrapperGetChainid(nullptr), 0u);
    ZutraceWrapperEnd();
    EXPECT_EQ(ZutraceWrapperGetChainid(nullptr), 0u);
    free(begun);
}

TEST_F(Dfx, a_trace_id_survives_its_text_form) {
    TraceId* begun = ZuTraceWrapperBegin("text");
    ASSERT_NE(begun, nullptr);
    ZutraceWrapperStart(begun);
    TraceId id = *begun;
    char* text = ZutraceWrapperToString(&id);
    ASSERT_NE(text, nullptr);
    // 16 bytes are five groups of three and one byte over: six groups of four characters, the last
    // padded with "==".
    EXPECT_EQ(strlen(text), 24u);
    EXPECT_STREQ(text + 22, "==");
    EXPECT_NE(id.words[1], begun->words[1]);  // the text is of a new span, now in id
    EXPECT_EQ(ZuViewZuTraceGetId().words[1], id.words[1]);
    TraceId* back = ZutraceWrapperSetFromString(nullptr, text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->words[0], id.words[0]);
    EXPECT_EQ(back->words[1], id.words[1]);
    // Starts with other words to show that a given id is overwritten in place and returned, not
    // replaced by a new allocation.
    TraceId reused{{1, 2}};
    EXPECT_EQ(ZutraceWrapperSetFromString(&reused, text), &reused);
    EXPECT_EQ(reused.words[1], id.words[1]);
    free(back);
    free(text);
    free(begun);
}

TEST_F(Dfx, an_invalid_span_gives_no_text) {
    // 0x55 has bit 0 set, so finding it clear afterwards proves that the span was written into id
    // although no text came back.
    TraceId id{{0x55, 0x66}};
    LogTail log;
    EXPECT_EQ(ZutraceWrapperToString(&id), nullptr);  // no current trace: the new span is invalid
    EXPECT_TRUE(log.Has("VORN_DFX: ID to Bytes failed"));
    EXPECT_EQ(id.words[0] & 1, 0u);
    EXPECT_EQ(ZutraceWrapperToString(nullptr), nullptr);
}

TEST_F(Dfx, texts_that_are_no_whole_id_decode_without_overrun_and_no_text_is_refused) {
    TraceId kept{{0x77, 0x88}};
    // Without a text the given id keeps its words, and without an id none is allocated.
    EXPECT_EQ(ZutraceWrapperSetFromString(&kept, nullptr), &kept);
    EXPECT_EQ(kept.words[0], 0x77u);
    EXPECT_EQ(ZutraceWrapperSetFromString(nullptr, nullptr), nullptr);

    struct Case {
        const char* what;
        std::string text;
        uint64_t word0;
        uint64_t word1;
    };
    // The 401-character text decodes to 300 bytes, within the 303 reserved for it. The 41 B's
    // would give non-zero bytes if decoded, so the zero words show that nothing was taken from
    // them.
    const Case cases[] = {
        {"whole id", "AAECAwQFBgcICQoLDA0ODw==", 0x0001020304050607ull, 0x08090A0B0C0D0E0Full},  // bytes 0..15
        {"empty", "", 0, 0},
        {"short block", "AAAB", 0x0000010000000000ull, 0},  // bytes 00 00 01, the rest 0
        {"not base64", "!!!!!!!!", 0, 0},
        // Blanks make it no whole block, but the decoder trims them.
        {"long, with a blank", std::string(400, 'A') + " ", 0, 0},
        {"long and cut", std::string(41, 'B'), 0, 0},
    };
    for (const Case& c : cases) {
        TraceId* id = ZutraceWrapperSetFromString(nullptr, c.text.c_str());
        ASSERT_NE(id, nullptr) << c.what;
        EXPECT_EQ(id->words[0], c.word0) << c.what;
        EXPECT_EQ(id->words[1], c.word1) << c.what;
        free(id);
    }
}

// The reporter attaches the thread itself and detaches it before returning, hence JNI_EDETACHED
// from GetEnv afterwards.
TEST_F(Dfx, a_thread_the_vm_does_not_know_is_attached_for_the_report_only) {
    std::thread fresh([] {
        ZueventAudioReportError(5, 6);
        JNIEnv* after = nullptr;
        EXPECT_EQ(test_jvm::Vm()->GetEnv(reinterpret_cast<void**>(&after), JNI_VERSION_1_6), JNI_EDETACHED);
    });
    // Joined first, so the report is complete before Calls reads it on the thread that owns g_env.
    fresh.join();
    EXPECT_EQ(Calls(), "ZueventAudioError.reportError 5 6\n");
}

}  // namespace
