// The facade and the vendor bridge against the test vendor library.
#include "CameraHandler.h"
#include "TestLog.h"
#include "FakeCameraHandler.h"
#include "NativeCameraWrapper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace Pelix;

namespace {

// Taking the calls also empties the vendor's log, so each check sees only what happened since the
// previous one.
std::vector<std::string> Calls() { return fake_vendor::TakeCalls(); }

// The vendor's table loaded anew from the scenario.
void LoadVendor(const fake_vendor::Scenario& scenario = {}) {
    // The singleton is created first, so whatever its creation does to the vendor happens before
    // the scenario is set and before the log is emptied.
    CameraHandler::Instance();
    fake_vendor::SetScenario(scenario);
    // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
    ASSERT_EQ(NativeCameraWrapper::Instance()->Init(), 0);
    // Drops the calls made while loading, so that a test starts from an empty log.
    Calls();
}

// Records the frames a camera delivers, in three vectors that share one index. The callback
// captures this, so the log must outlive every delivery made through it. It reads data[0], so a
// frame needs at least one byte, and it returns 0, which the vendor side gets back as the result
// of that frame.
struct FrameLog {
    std::mutex lock;
    std::vector<int> lengths, formats, firstBytes;
    std::function<int(const unsigned char*, int, int)> Callback() {
        return [this](const unsigned char* data, int length, int format) {
            std::lock_guard<std::mutex> guard(lock);
            lengths.push_back(length);
            formats.push_back(format);
            firstBytes.push_back(data[0]);
            return 0;
        };
    }
    // Locked because frames may arrive on the vendor's thread. The tests read the vectors directly
    // only after JoinFrames has returned.
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return lengths.size();
    }
};

// A request for a vendor camera. Calls through the facade need an id with the "Camera_" prefix,
// while calls straight to the bridge take the bare vendor id, such as "7".
CameraParam NativeParam(const std::string& id, int format = CAMERA_FRAME_TYPE_NV21) {
    CameraParam p;
    p.id = id;
    p.width = 1280;
    p.height = 720;
    p.fps = 30;
    p.dataType = CAMERA_CAPTURE_TYPE_NATIVE;
    p.dataFormat = format;
    return p;
}

TEST(CameraFacade, framework_ids_need_the_prefix_at_their_start) {
    struct Case {
        const char* id;
        bool valid;
        const char* nativeId;
    };
    // Only the first prefix is removed, so "Camera_Camera_1" becomes "Camera_1". "Camera_" and
    // "Front" both give an empty native id, hence only ValidCameraId can tell the legal empty id
    // from a refused one.
    const Case cases[] = {{"Camera_", true, ""}, {"Camera_7", true, "7"}, {"Front", false, ""},
                          {"xCamera_7", false, ""}, {"Camera_Camera_1", true, "Camera_1"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ValidCameraId(c.id), c.valid) << c.id;
        EXPECT_EQ(GetNativeCameraId(c.id), c.nativeId) << c.id;
    }
}

TEST(CameraFacade, registration_and_open_refuse_ids_without_the_prefix) {
    LoadVendor();
    FrameLog frames;
    // The prefix alone is a valid id; it registers the callback under the empty vendor id.
    EXPECT_TRUE(RegisterSendDataByTransCB("Camera_", frames.Callback()));
    EXPECT_FALSE(RegisterSendDataByTransCB("Front", frames.Callback()));
    EXPECT_FALSE(RegisterSendDataByTransCB("xCamera_7", frames.Callback()));
    LogTail log;
    EXPECT_FALSE(RegisterSendDataByTransCB("Camera_7", nullptr));
    EXPECT_TRUE(log.Has("RegisterSendDataByTransCB: The registed send data callback is null, camera id: Camera_7"));

    // "Front" used to become the empty id and open the camera registered as "Camera_".
    EXPECT_EQ(OpenCamera(NativeParam("Front")), -1);
    // Here the prefix stands at the end, not at the start. The empty call log that follows shows
    // that the refusal comes before anything reaches the vendor.
    EXPECT_EQ(OpenCamera(NativeParam("xCamera_")), -1);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(OpenCamera(NativeParam("Camera_")), 0);
    // An open registers the send callback with the vendor first and opens the camera second. The
    // id is empty, which is why "register " ends in a space and "open" is followed by two.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"register ", "open  1280x720 fps 30 format 17"}));
    EXPECT_EQ(CloseCamera("Front", CAMERA_CAPTURE_TYPE_NATIVE), -1);
    EXPECT_EQ(UpdateConfig("Front", CAMERA_CAPTURE_TYPE_NATIVE, {{1, "a"}}), -1);
    EXPECT_TRUE(Calls().empty());
}

TEST(CameraFacade, capture_types_and_formats_route_or_refuse) {
    struct Case {
        int type, format;
        bool valid;
    };
    // Type 1 takes formats 4 and 17 but not 16, type 2 takes all three, and types 0 and 3 are
    // refused even with format 17, which both other types accept.
    const Case cases[] = {
        {0, 17, false}, {1, 4, true},  {1, 16, false}, {1, 17, true},
        {2, 4, true},   {2, 16, true}, {2, 17, true},  {3, 17, false},
    };
    for (const Case& c : cases) {
        CameraParam p = NativeParam("Camera_8", c.format);
        p.dataType = c.type;
        EXPECT_EQ(ValidCameraParam(p), c.valid) << c.type << "/" << c.format;
    }
    LoadVendor();
    FrameLog frames;
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_8", frames.Callback()));
    EXPECT_EQ(OpenCamera(NativeParam("Camera_8", 16)), 0);  // a vendor camera takes any format
    // Only the last call matters here, since the registration comes before it. Taking the log also
    // clears it for the check after the loop.
    EXPECT_EQ(Calls().back(), "open 8 1280x720 fps 30 format 16");
    for (int type : {0, 3}) {
        CameraParam p = NativeParam("Camera_8");
        p.dataType = type;
        EXPECT_EQ(OpenCamera(p), -1) << type;
        // A refused close must leave the camera as it was: the proper close after the loop still
        // succeeds and reaches the vendor.
        EXPECT_EQ(CloseCamera("Camera_8", static_cast<CameraCaptureType>(type)), -1) << type;
        EXPECT_EQ(UpdateConfig("Camera_8", static_cast<CameraCaptureType>(type), {{1, "a"}}), -1) << type;
    }
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(CloseCamera("Camera_8", CAMERA_CAPTURE_TYPE_NATIVE), 0);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"close 8"}));
    EXPECT_EQ(CloseCamera("Camera_8", CAMERA_CAPTURE_TYPE_NATIVE), -1);  // no longer open: no vendor call
    EXPECT_TRUE(Calls().empty());
}

TEST(CameraFacade, vendor_delivers_nv21_frames_from_its_thread_in_order) {
    LoadVendor();
    FrameLog frames;
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_5", frames.Callback()));
    ASSERT_EQ(OpenCamera(NativeParam("Camera_5")), 0);
    // The vendor side knows the camera by its bare id, "5", without the prefix.
    fake_vendor::StartFrames("5", 100, 1280, 720);
    // Waits for the vendor's thread and yields one result per frame. After it no delivery is
    // running, so the vectors can be read below without the lock.
    std::vector<int> results = fake_vendor::JoinFrames();
    EXPECT_EQ(results, std::vector<int>(100, 0));
    ASSERT_EQ(frames.Count(), 100u);
    for (int i = 0; i < 100; ++i) {
        // NV21 has one brightness byte per pixel and half as many colour bytes: 1280 * 720 * 3 / 2
        // = 1382400.
        EXPECT_EQ(frames.lengths[i], 1280 * 720 * 3 / 2);
        EXPECT_EQ(frames.formats[i], 17);
        // The first byte carries the frame's number, which proves the order. This works for up to
        // 256 frames; beyond that the byte would wrap round.
        EXPECT_EQ(frames.firstBytes[i], i);
    }
    EXPECT_EQ(CloseCamera("Camera_5", CAMERA_CAPTURE_TYPE_NATIVE), 0);
    // The vendor may go on sending after a close. Each such frame gets -1 and the count stays at
    // 100.
    fake_vendor::StartFrames("5", 3, 16, 16);
    EXPECT_EQ(fake_vendor::JoinFrames(), std::vector<int>(3, -1));  // closed: nothing delivered
    EXPECT_EQ(frames.Count(), 100u);
}

TEST(CameraFacade, a_new_registration_takes_effect_with_the_next_open) {
    LoadVendor();
    FrameLog first, second;
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_9", first.Callback()));
    ASSERT_EQ(OpenCamera(NativeParam("Camera_9")), 0);
    // Registering the same id again succeeds, but the camera opened above goes on using the
    // callback it was opened with.
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_9", second.Callback()));
    fake_vendor::StartFrames("9", 2, 16, 16);
    fake_vendor::JoinFrames();
    EXPECT_EQ(first.Count(), 2u);  // the open camera keeps its callback
    // Opening again without a close in between is allowed, and it is this step that switches to
    // the second callback: the next three frames go there, while the first log stays at two.
    ASSERT_EQ(OpenCamera(NativeParam("Camera_9")), 0);
    fake_vendor::StartFrames("9", 3, 16, 16);
    fake_vendor::JoinFrames();
    EXPECT_EQ(first.Count(), 2u);
    EXPECT_EQ(second.Count(), 3u);
}

// True once the thread sleeps in the kernel (blocked on the table's lock).
bool ThreadSleeps(long tid) {
    // A thread that has already ended has no such file; the text is then empty and the answer is
    // false.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the thread name, which stands in parentheses and may itself contain
    // spaces or a ')'. Searching from the end finds the closing one: in "12 (a) b) S 1" the letter
    // sits two characters after the last ')'.
    size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

TEST(CameraFacade, close_waits_for_the_frame_being_delivered) {
    LoadVendor();
    // These flags make the order certain without timed waits. The first frame sets entered, which
    // lets the closer start; the closer publishes its thread id; the frame then holds on until
    // that thread is asleep or its close has returned.
    std::atomic<bool> entered{false}, closeReturned{false}, returnedDuringFrame{false};
    std::atomic<long> closerTid{0};
    std::atomic<int> delivered{0};
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_6", [&](const unsigned char*, int, int) {
        delivered++;
        entered = true;
        // Stay inside the frame until the closer is blocked or has returned.
        while (closerTid == 0) std::this_thread::yield();
        while (!closeReturned && !ThreadSleeps(closerTid)) std::this_thread::yield();
        // True would mean that CloseCamera came back while this callback was still running, after
        // which a caller could already have freed what the callback uses.
        returnedDuringFrame = closeReturned.load();
        return 0;
    }));
    ASSERT_EQ(OpenCamera(NativeParam("Camera_6")), 0);
    fake_vendor::StartFrames("6", 20, 64, 48);
    while (!entered) std::this_thread::yield();
    std::thread closer([&] {
        // The kernel's thread id is needed because it names the entry under /proc/self/task; a
        // std::thread id would not. It is stored before the close, since the frame waits for it
        // and the close waits for the frame.
        closerTid = syscall(SYS_gettid);
        EXPECT_EQ(CloseCamera("Camera_6", CAMERA_CAPTURE_TYPE_NATIVE), 0);
        closeReturned = true;
    });
    closer.join();
    std::vector<int> results = fake_vendor::JoinFrames();
    EXPECT_FALSE(returnedDuringFrame);
    ASSERT_EQ(results.size(), 20u);
    // The first frame must succeed, because the closer starts only once that frame has entered the
    // callback.
    EXPECT_EQ(results[0], 0);
    // How many frames get through before the close takes effect depends on timing, so no fixed
    // number is expected. Results of 0 must match the callback's own count, and the rest of the 20
    // must be -1.
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), delivered.load());
    EXPECT_EQ(std::count(results.begin(), results.end(), -1), 20 - delivered.load());
}

// Framework threads register and open at once while the vendor delivers.
TEST(CameraFacade, registrations_opens_and_frames_on_several_threads_share_the_tables) {
    LoadVendor();
    std::atomic<int> delivered{0};
    auto callback = [&](const unsigned char*, int, int) {
        delivered++;
        return 0;
    };
    // Registered and opened before the threads start, so that a frame never meets a camera which
    // is not open yet.
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_r1", callback));
    ASSERT_EQ(OpenCamera(NativeParam("Camera_r1")), 0);
    std::thread registrar([&] {
        // The ids cycle through Camera_r0, Camera_r1 and Camera_r2, so the registration of the
        // camera in use is replaced again and again along with two others.
        for (int i = 0; i < 200; ++i) EXPECT_TRUE(RegisterSendDataByTransCB("Camera_r" + std::to_string(i % 3), callback));
    });
    std::thread opener([&] {
        // Reopens the camera while its frames arrive.
        for (int i = 0; i < 200; ++i) OpenCamera(NativeParam("Camera_r1"));
    });
    fake_vendor::StartFrames("r1", 200, 16, 16);
    registrar.join();
    opener.join();
    std::vector<int> results = fake_vendor::JoinFrames();
    // Every frame must be accepted: replacing the callback of an open camera may not leave a
    // moment in which none is found. It does not matter which registration served a frame, since
    // all of them share one counter.
    EXPECT_EQ(results, std::vector<int>(200, 0));
    EXPECT_EQ(delivered.load(), 200);
}

TEST(VendorBridge, frame_ids_need_1_to_256_bytes_and_their_terminator) {
    LoadVendor();
    NativeCameraWrapper* bridge = NativeCameraWrapper::Instance();
    std::string longest(256, 'a');
    FrameLog frames;
    // Opens through the bridge itself, so the id is bare and the callback is passed along directly
    // instead of being registered with the facade.
    ASSERT_EQ(bridge->OpenCamera(NativeParam("7"), frames.Callback()), 0);
    ASSERT_EQ(bridge->OpenCamera(NativeParam(longest), frames.Callback()), 0);
    // With a length of 1 the byte at index 1 has to be the terminator, but here it is the second
    // '7'. The id is refused instead of being cut to "7", which is open and would have received
    // the frame.
    std::string unterminated = "77";  // byte 1 is not the end
    std::string tooLong(257, 'a');
    const unsigned char data[4] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        const char* id;
        uint32_t len;
        int result;
        const char* log;
    };
    const Case cases[] = {
        {"length 1", "7", 1, 0, nullptr},
        {"length 256", longest.c_str(), 256, 0, nullptr},
        {"length 0", "7", 0, -1, "IsCameraIdValid id invalid len=0"},
        {"length 257", tooLong.c_str(), 257, -1, "IsCameraIdValid id invalid len=257"},
        {"no terminator", unterminated.c_str(), 1, -1, "IsCameraIdValid id no end"},
        {"null id", nullptr, 1, -1, "IsCameraIdValid id invalid len=1"},
        {"not open", "8", 1, -1, "SendDataCallback callback not find"},
    };
    for (const Case& c : cases) {
        LogTail log;
        size_t before = frames.Count();
        // Calls the entry point directly in the vendor's place. Four bytes are no full NV21
        // picture, yet the frame is accepted: its length is not measured against the format.
        EXPECT_EQ(::CameraSendDataCallback(c.id, c.len, data, sizeof data, 17), c.result) << c.what;
        // Both open cameras write to the same log, so one more entry means delivered, whichever id
        // was used; a refused frame must add none.
        EXPECT_EQ(frames.Count() - before, c.result == 0 ? 1u : 0u) << c.what;
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(c.log)) << c.what << ": " << log.Text();
        }
    }
}

// Vendor capability records as a test builds them.
struct Caps {
    // These vectors own the data. The records built from them hold only pointers and counts, so
    // this object has to stay alive and unchanged while the records are in use.
    std::vector<std::vector<PELIXCameraAbility>> abilities;
    std::vector<std::vector<PELIXCameraExtendInfo>> infos;
    std::vector<std::string> ids;
    std::vector<PELIXCameraCapabilities> records;
    PELIXCameraFpsPair fps[300];
    PELIXCameraSizePair sizes[2] = {{1280, 720}, {640, 480}};

    Caps() {
        // Each range starts at its own index, so the min of the last one kept tells where the
        // table was cut.
        for (uint32_t i = 0; i < 300; ++i) fps[i] = {i, i + 1};
    }
    // The result points into this object's own arrays, so it must be used with the same Caps that
    // made it. fpsCount may be at most 300, the size of the array.
    PELIXCameraAbility Ability(uint32_t type, uint32_t fpsCount = 1) { return {fps, fpsCount, sizes, 2, type}; }
    void Add(std::string id, std::vector<PELIXCameraAbility> a, std::vector<PELIXCameraExtendInfo> i = {}) {
        ids.push_back(std::move(id));
        abilities.push_back(std::move(a));
        infos.push_back(std::move(i));
    }
    // Pointers are taken here, after all Add calls, because a growing ids vector moves its strings
    // and a short string's characters move with it. A later Add or Build makes the returned
    // pointer stale.
    PELIXCameraCapabilities* Build() {
        records.clear();
        for (size_t i = 0; i < ids.size(); ++i)
            records.push_back({ids[i].c_str(), static_cast<uint32_t>(ids[i].size()), abilities[i].data(),
                               static_cast<uint32_t>(abilities[i].size()), infos[i].data(),
                               static_cast<int32_t>(infos[i].size())});
        return records.data();
    }
};

TEST(VendorBridge, ability_tables_past_their_limits_are_cut_or_dropped) {
    LoadVendor();
    Caps caps;
    caps.Add("0", {caps.Ability(17, 300), caps.Ability(4), caps.Ability(1)});  // three abilities: dropped
    // Of the 300 fps ranges 256 remain, with min from 0 to 255. Among the extend infos the first
    // "b" wins over the later one, and entries with an empty value, an empty key or a null key are
    // dropped, which leaves b=2.
    caps.Add("1", {caps.Ability(17, 300), caps.Ability(4)},                     // second frame ability ignored
             {{"b", 0, "2", 0}, {"a", 0, "", 0}, {"b", 0, "3", 0}, {"", 0, "x", 0}, {nullptr, 0, "y", 0}});
    caps.Add("2", {caps.Ability(3), caps.Ability(2)});                          // unknown type skipped
    std::vector<CameraInfoItem> items = NativeCameraWrapper::Instance()->MakeNativeCameraInfo(caps.Build(), 3);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "1");
    EXPECT_EQ(items[0].frameAbility.supportFpsRange.size(), 256u);
    EXPECT_EQ(items[0].frameAbility.supportFpsRange.back().min, 255u);
    EXPECT_EQ(items[0].frameAbility.supportFormats, std::vector<CameraFrameType>{CAMERA_FRAME_TYPE_NV21});
    EXPECT_FALSE(items[0].hasStreamAbility);
    EXPECT_EQ(items[0].extendInfos, (std::map<std::string, std::string>{{"b", "2"}}));
    EXPECT_EQ(items[1].id, "2");
    EXPECT_FALSE(items[1].hasFrameAbility);
    ASSERT_TRUE(items[1].hasStreamAbility);
    EXPECT_EQ(items[1].streamAbility.supportStreamTypes.count(CAMERA_STREAM_TYPE_H265), 1u);
    // The release names all three records handed in, although only two became items: the vendor
    // gets back the whole table, not just the part that was used.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"release 1 3"}));

    Caps crowded;
    // A record with 17 abilities discards the entire list, even the valid camera "1" after it. The
    // record with three abilities above cost only its own camera.
    crowded.Add("0", std::vector<PELIXCameraAbility>(17, crowded.Ability(17)));
    crowded.Add("1", {crowded.Ability(17)});
    EXPECT_TRUE(NativeCameraWrapper::Instance()->MakeNativeCameraInfo(crowded.Build(), 2).empty());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"release 1 2"}));  // released all the same
}

TEST(VendorBridge, every_missing_slot_is_checked_before_a_call) {
    using namespace fake_vendor;
    // One row per vendor function left out of the table, with the result each operation must then
    // give. A missing close or config function counts as success, and a missing release function
    // does not spoil the query.
    struct Case {
        uint32_t missing;
        int open, close, config;
        bool query;
    };
    // Without slot 0 or 1 no frame could ever come: the open fails.
    const Case cases[] = {
        {kRegisterSendData, -1, 0, 0, true}, {kOpen, -1, 0, 0, true},
        {kClose, 0, 0, 0, true},             {kUpdateConfig, 0, 0, 0, true},
        {kGetCapability, 0, 0, 0, false},    {kReleaseCapability, 0, 0, 0, true},
        {kRegisterListener, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        Scenario s;
        s.missingSlots = c.missing;
        // Loading succeeds although a slot is missing; the gap shows only when an operation needs
        // that function.
        LoadVendor(s);
        FrameLog frames;
        ASSERT_TRUE(RegisterSendDataByTransCB("Camera_4", frames.Callback()));
        EXPECT_EQ(OpenCamera(NativeParam("Camera_4")), c.open) << c.missing;
        EXPECT_EQ(UpdateConfig("Camera_4", CAMERA_CAPTURE_TYPE_NATIVE, {{1, "x"}}), c.config) << c.missing;
        EXPECT_EQ(CloseCamera("Camera_4", CAMERA_CAPTURE_TYPE_NATIVE), c.close) << c.missing;
        // Starts at -1 so that a query which gets through is seen to set 0, while one without the
        // capability function leaves the value alone.
        int status = -1;
        EXPECT_EQ(!NativeCameraWrapper::Instance()->QueryNativeCameraInfos(status).empty(), c.query) << c.missing;
        EXPECT_EQ(status, c.query ? 0 : -1) << c.missing;
        // Whether a native camera is reported follows the query: without the capability function
        // there is none.
        EXPECT_EQ(CameraHandler::Instance()->HasNativeCamera(), c.query) << c.missing;
    }
    Scenario refused;
    refused.entryResult = 1;
    // Set directly and not through LoadVendor, which asserts that Init returns 0.
    fake_vendor::SetScenario(refused);
    EXPECT_EQ(NativeCameraWrapper::Instance()->Init(), -1);
    EXPECT_EQ(OpenCamera(NativeParam("Camera_4")), -1);  // the table was left empty
}

TEST(VendorBridge, configuration_goes_in_key_order_and_stops_at_the_first_failure) {
    fake_vendor::Scenario s;
    LoadVendor(s);
    // Given as 2 then 1, the settings reach the vendor as 1 then 2. The camera is not opened in
    // this test, so a configuration does not depend on an open one.
    EXPECT_EQ(UpdateConfig("Camera_3", CAMERA_CAPTURE_TYPE_NATIVE, {{2, "b"}, {1, "a"}}), 0);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"config 3 1=a", "config 3 2=b"}));
    // An empty configuration succeeds without a vendor call.
    EXPECT_EQ(UpdateConfig("Camera_3", CAMERA_CAPTURE_TYPE_NATIVE, {}), 0);
    EXPECT_TRUE(Calls().empty());
    // Makes the vendor answer 5 for key 1, the first one sent. Key 2 must then never be sent, and
    // the caller gets -1 while the 5 appears only in the log.
    s.configResults[1] = 5;
    LoadVendor(s);
    LogTail log;
    EXPECT_EQ(UpdateConfig("Camera_3", CAMERA_CAPTURE_TYPE_NATIVE, {{2, "b"}, {1, "a"}}), -1);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"config 3 1=a"}));
    EXPECT_TRUE(log.Has("UpdateConfig: UpdateConfig ret=5"));
}

TEST(VendorBridge, vendor_results_other_than_zero_fail_the_operation) {
    fake_vendor::Scenario s;
    s.registerResult = 3;
    LoadVendor(s);
    FrameLog frames;
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_2", frames.Callback()));
    EXPECT_EQ(OpenCamera(NativeParam("Camera_2")), -1);
    // The failed registration ends the open: no "open" call follows it.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"register 2"}));
    // Registration has to succeed again, or the open result set next would never be reached.
    s.registerResult = 0;
    s.openResult = 4;
    s.closeResult = 6;
    LoadVendor(s);
    EXPECT_EQ(OpenCamera(NativeParam("Camera_2")), -1);
    EXPECT_EQ(CloseCamera("Camera_2", CAMERA_CAPTURE_TYPE_NATIVE), -1);
    s.capabilityResult = 2;
    LoadVendor(s);
    // 7 is neither the 0 of a successful query nor the usual -1, so finding it unchanged proves
    // that the failed query did not write a status.
    int status = 7;
    EXPECT_TRUE(NativeCameraWrapper::Instance()->QueryNativeCameraInfos(status).empty());
    EXPECT_EQ(status, 7);  // left as the caller set it
}

}  // namespace
