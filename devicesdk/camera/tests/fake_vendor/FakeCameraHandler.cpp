/*
 * Plays the vendor side of the camera handler table: PELIXGetCameraHandler fills the slots with
 * functions that note their calls as text and answer with the current scenario's results.
 * Scenario, call log, frame functions and listener are globals under one lock, because test,
 * caller and frame thread may run at the same time. Frames go the other way: the function stored
 * by RegisterSendData is called on the thread StartFrames launches, and JoinFrames hands back what
 * it returned.
 */
#include "FakeCameraHandler.h"

#include <mutex>
#include <thread>

namespace fake_vendor {

namespace {

std::mutex g_lock;
Scenario g_scenario;
std::vector<std::string> g_calls;
std::map<std::string, PELIXSendDataFn> g_frameFns;
PELIXListener* g_listener = nullptr;
// Not covered by g_lock. It has to be joined before StartFrames runs again, since assigning to a
// std::thread that is still joinable terminates the process.
std::thread g_frameThread;
std::vector<int> g_frameResults;

void Record(std::string line) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back(std::move(line));
}

// Hands out a copy, so a slot function can read several results without holding the lock while the
// test sets the next scenario.
Scenario Current() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_scenario;
}

// The built-in cameras: a frame camera and a stream camera.
PELIXCameraFpsPair g_frameFps[] = {{15, 30}};
PELIXCameraSizePair g_frameSizes[] = {{1280, 720}, {640, 480}};
PELIXCameraFpsPair g_streamFps[] = {{30, 30}};
PELIXCameraSizePair g_streamSizes[] = {{1920, 1080}};
PELIXCameraAbility g_frameAbility[] = {{g_frameFps, 1, g_frameSizes, 2, 17}};
PELIXCameraAbility g_streamAbility[] = {{g_streamFps, 1, g_streamSizes, 1, 1}};
PELIXCameraExtendInfo g_frameInfo[] = {{"position", 0, "front", 0}};
PELIXCameraCapabilities g_builtIn[] = {
    {"0", 1, g_frameAbility, 1, g_frameInfo, 1},
    {"1", 1, g_streamAbility, 1, nullptr, 0},
};

std::string Text(const char* id, uint32_t len) { return id == nullptr ? "(null)" : std::string(id, len); }

int RegisterSendData(const char* id, uint32_t idLen, PELIXSendDataFn fn) {
    // Record takes g_lock itself and std::mutex is not recursive, so this call has to come before
    // the guard.
    Record("register " + Text(id, idLen));
    std::lock_guard<std::mutex> guard(g_lock);
    // The function is kept whatever registerResult says; a second registration for the same id
    // replaces the first.
    g_frameFns[Text(id, idLen)] = fn;
    return g_scenario.registerResult;
}

int Open(PELIXCameraParam* p) {
    Record("open " + Text(p->id, p->idLen) + " " + std::to_string(p->width) + "x" + std::to_string(p->height) +
           " fps " + std::to_string(p->fps) + " format " + std::to_string(p->dataFormat));
    return Current().openResult;
}

int Close(const char* id, uint32_t idLen) {
    Record("close " + Text(id, idLen));
    return Current().closeResult;
}

int UpdateConfig(const char* id, uint32_t idLen, int32_t key, const char* value, uint32_t valueLen) {
    Record("config " + Text(id, idLen) + " " + std::to_string(key) + "=" + Text(value, valueLen));
    Scenario s = Current();
    auto it = s.configResults.find(key);
    return it == s.configResults.end() ? 0 : it->second;
}

int GetCapability(PELIXCameraCapabilities** caps, uint32_t* count) {
    Record("capability");
    // The out values are set even when capabilityResult reports a failure. capCount matters only
    // together with caps: null caps with capCount 5 still gives the 2 built-in cameras.
    Scenario s = Current();
    *caps = s.caps != nullptr ? s.caps : g_builtIn;
    *count = s.caps != nullptr ? s.capCount : 2;
    return s.capabilityResult;
}

int ReleaseCapability(int32_t kind, PELIXCameraCapabilities*, uint32_t count) {
    Record("release " + std::to_string(kind) + " " + std::to_string(count));
    return 0;
}

int RegisterListener(PELIXListener* listener) {
    Record("listener");
    std::lock_guard<std::mutex> guard(g_lock);
    g_listener = listener;
    return 0;
}

// A slot whose bit is set becomes null. With missing = kOpen | kClose = 6, 6 & 2 is not zero and
// OpenCamera is null, while 6 & 8 is zero and UpdateConfig stays.
template <typename Fn>
Fn Unless(uint32_t missing, uint32_t bit, Fn fn) {
    return (missing & bit) ? nullptr : fn;
}

}  // namespace

void SetScenario(const Scenario& scenario) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_scenario = scenario;
}

std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<std::string> calls;
    calls.swap(g_calls);
    return calls;
}

PELIXListener* Listener() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_listener;
}

void StartFrames(const std::string& id, int count, int width, int height) {
    PELIXSendDataFn fn;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The id has to be registered by now: operator[] gives a null function for an unknown one.
        fn = g_frameFns[id];
        g_frameResults.clear();
    }
    g_frameThread = std::thread([id, count, width, height, fn] {
        // NV21 takes 12 bits a pixel: 640x480 gives 307200 * 3 / 2 = 460800 bytes. The cast makes
        // the whole product size_t, not int.
        std::vector<unsigned char> frame(static_cast<size_t>(width) * height * 3 / 2, 0x80);
        std::vector<int> results;
        for (int i = 0; i < count; ++i) {
            // The index wraps at 256, so frame 256 starts with 0 again.
            frame[0] = static_cast<unsigned char>(i);
            results.push_back(fn(id.c_str(), static_cast<uint32_t>(id.size()), frame.data(),
                                 static_cast<uint32_t>(frame.size()), 17));
        }
        // Results are gathered locally and stored once at the end. Holding the lock during fn
        // would deadlock if the callback led back into a slot function that records.
        std::lock_guard<std::mutex> guard(g_lock);
        g_frameResults = std::move(results);
    });
}

std::vector<int> JoinFrames() {
    if (g_frameThread.joinable()) g_frameThread.join();
    std::lock_guard<std::mutex> guard(g_lock);
    return g_frameResults;
}

}  // namespace fake_vendor

extern "C" int PELIXGetCameraHandler(PELIXCameraHandler* handler) {
    using namespace fake_vendor;
    Record("entry");
    Scenario s = Current();
    const uint32_t m = s.missingSlots;
    handler->RegisterSendDataCallback = Unless(m, kRegisterSendData, &RegisterSendData);
    handler->OpenCamera = Unless(m, kOpen, &Open);
    handler->CloseCamera = Unless(m, kClose, &Close);
    handler->UpdateConfig = Unless(m, kUpdateConfig, &UpdateConfig);
    handler->GetCameraCapability = Unless(m, kGetCapability, &GetCapability);
    handler->ReleaseCameraCapability = Unless(m, kReleaseCapability, &ReleaseCapability);
    handler->RegisterListener = Unless(m, kRegisterListener, &RegisterListener);
    return s.entryResult;
}
