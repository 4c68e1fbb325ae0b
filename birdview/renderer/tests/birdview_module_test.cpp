// The birdview module on a headless context: the render thread's wake,
// initialise, frame and error paths on a driven clock, vehicle inputs,
// display states, camera slots, texel positions and per-camera pictures.
#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "BirdviewModule.h"
#include "FileBytes.h"
#include "CameraPanels.h"
#include "FrameSource.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "VideoTexture.h"
#include "renderer_test_support.h"

using namespace android;
using android::ui::Rotation;

// Mesa's software rasteriser keeps a little memory of every context it
// destroys; the module makes and destroys one per start.
extern "C" const char* __lsan_default_suppressions() { return "leak:swrast_dri.so\n"; }
// Its worker threads meet through locks the thread sanitizer cannot see
// into; the module's own threads are checked.
extern "C" const char* __tsan_default_suppressions() { return "race:swrast_dri.so\n"; }

namespace {

const std::string kScene = std::string(BIRDVIEW_DEMO_DIR) + "/cameras.lua";

// What the scene script told the probe, by name.
std::mutex gProbeLock;
// Each name keeps its values in the order the script reported them. The script may run on the
// render thread while a test reads, so access to both containers goes through gProbeLock.
std::map<std::string, std::vector<double>> gNotes;
std::vector<std::vector<int>> gErrors;

// Called from Lua with a name and a number. Returning 0 tells Lua that there are no results on the
// stack.
int ProbeNote(lua_State* state)
{
    LuaContext lua(state);
    std::lock_guard<std::mutex> lock(gProbeLock);
    gNotes[lua.GetStackString(1, "")].push_back(lua.GetStackNumber(2));
    return 0;
}

// Returns a copy, so the caller can look at it after the lock is gone. A name never noted gives an
// empty list, because operator[] creates the entry.
std::vector<double> Notes(const char* name)
{
    std::lock_guard<std::mutex> lock(gProbeLock);
    return gNotes[name];
}

// Stores the three callback arguments as one row, which lets tests compare whole errors such as
// {2, 0, 0}.
void OnError(int32_t what, int32_t arg1, int32_t arg2)
{
    std::lock_guard<std::mutex> lock(gProbeLock);
    gErrors.push_back({what, arg1, arg2});
}

std::vector<std::vector<int>> Errors()
{
    std::lock_guard<std::mutex> lock(gProbeLock);
    return gErrors;
}

// A namespace-scope initialiser runs before main starts the tests, so Probe_Note is registered
// before the first module is made.
const int kProbeIndex = RenderFrame::RegistModule([](LuaContext* c) { c->RegisterFunction("Probe_Note", ProbeNote); });
// The comma expression turns the call into an initialiser, so the panels too are registered before
// main.
const bool kPanels = (CameraPanels::Register(), true);

// Time moves only when the module sleeps; sleeps return at once.
struct DrivenClock : RenderClock {
    uint32_t NowMs() override { return now; }
    void SleepMs(unsigned ms) override
    {
        // Advancing the time here lets waits that would take seconds finish at once, while the
        // module still sees the full delay.
        now += ms;
        // Only sleeps of exactly 5 ms count as polls. Tests use the count to measure how long the
        // module has waited for camera frames.
        if (ms == 5) ++polls;
        // A test with a running render thread sets realSleep so that the loop gives up the
        // processor instead of spinning.
        if (realSleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // now and polls are atomic because the render thread changes them while the test reads them.
    // realSleep is a plain bool and must be set before the thread starts.
    std::atomic<uint32_t> now{100000};
    std::atomic<uint32_t> polls{0};
    bool realSleep = false;
};

// Reads the whole log again on each call, from the path SetUp put in HEADUNIT_LOG, so it can only
// be used after SetUp.
std::string LogText()
{
    std::ifstream in(getenv("HEADUNIT_LOG"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tries pred about every 2 ms for up to 20 seconds. The limit uses the real steady clock, since
// the module's own clock jumps ahead with each sleep. pred runs at least once, even if the result
// is already there.
template <typename Pred>
bool Eventually(Pred pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory is static and shared by the whole fixture, so the log file is removed
        // below to keep one test from finding another's lines.
        static TempDir dir;
        setenv("HEADUNIT_LOG", dir.File("module.log").c_str(), 1);
        std::remove(getenv("HEADUNIT_LOG"));
        {
            // The inner block releases the lock before the module is set up. ProbeNote and OnError
            // take the same mutex, which is not recursive, so a call from the module while it was
            // held would block.
            std::lock_guard<std::mutex> lock(gProbeLock);
            gNotes.clear();
            gErrors.clear();
        }
        module = new BirdviewModule(4);
        module->SetClock(&clock);
        module->SetErrorCallback(OnError);
        module->initialize(kScene.c_str());
    }
    void TearDown() override
    {
        // The stop request comes first, then the pass that acts on it: join waits for a started
        // thread to finish, and otherwise this thread runs the pass itself. Only then are the
        // surfaces and the module let go.
        module->stopThread();
        if (module->isRunning()) module->join();
        else module->threadLoop();  // the release pass
        module->releaseCameraSurface();
        module.clear();
    }
    // One pass on this thread after a frame on each camera surface.
    void PassWithFrames(const std::vector<sp<Surface>>& surfaces, uint32_t counter = 0)
    {
        // The position in the vector is also the number of the synthetic picture, so a test that
        // checks colours must keep the surfaces in camera order. A failed ASSERT here leaves this
        // helper only, not the calling test.
        for (size_t i = 0; i < surfaces.size(); ++i) ASSERT_TRUE(WriteSyntheticFrame(surfaces[i].get(), int(i), counter));
        ASSERT_TRUE(module->threadLoop());
    }

    // Declared before module so that it is destroyed after it, since the module is given its
    // address.
    DrivenClock clock;
    sp<BirdviewModule> module;
};

}  // namespace

TEST_F(ModuleTest, CameraZeroWakesTheThreadWhichInitialisesOnce)
{
    module->startThread();
    // Cameras 1 to 3 must leave the thread asleep, which the checks on the log and the notes
    // confirm before camera 0 is asked for.
    for (int camera = 1; camera <= 3; ++camera) ASSERT_TRUE(module->getCameraSurface(camera, 64, 32) != nullptr);
    ASSERT_TRUE(Eventually([] { return LogText().find("Birdview Rendering Thread Sleeping...") != std::string::npos; }));
    EXPECT_TRUE(Notes("SystemInitialize").empty());
    EXPECT_EQ(std::string::npos, LogText().find("Waking up birdview rendering thread"));
    ASSERT_TRUE(module->getCameraSurface(0, 64, 32) != nullptr);
    // More than 50 frame polls show that the loop has gone round many times, so a second
    // initialisation would have been noted by now.
    ASSERT_TRUE(Eventually([&] { return clock.polls > 50; }));  // well past initialisation
    EXPECT_EQ(1u, Notes("SystemInitialize").size());
    std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("Waking up birdview rendering thread"));
    EXPECT_NE(std::string::npos, log.find("Birdview Rendering Thread Awaking"));
}

TEST_F(ModuleTest, NoCameraFrameIsReportedAfterMoreThan1500Polls)
{
    for (int camera : {1, 2, 3, 0}) ASSERT_TRUE(module->getCameraSurface(camera, 64, 32) != nullptr);
    ASSERT_TRUE(module->threadLoop());  // initialises
    // Polls are counted from the end of the initialising pass, so any sleeps during start-up do
    // not shift the total.
    uint32_t start = clock.polls;
    while (Errors().empty() && clock.polls - start < 5000) ASSERT_TRUE(module->threadLoop());
    ASSERT_EQ(1u, Errors().size());
    EXPECT_EQ((std::vector<int>{2, 0, 0}), Errors()[0]);
    // The limit is passed, not just reached: 1500 polls without a frame stay silent and the 1501st
    // reports. The 5000 in the loop only stops a run in which no report comes.
    EXPECT_EQ(1501u, clock.polls - start);
}

TEST_F(ModuleTest, SpeedReachesTheScriptOnlyWhenItsWholePartChanges)
{
    std::vector<sp<Surface>> cameras{module->getCameraSurface(0, 64, 32)};
    ASSERT_TRUE(module->threadLoop());
    VehicleState state{};
    // The whole parts are 0, 1 and 1. Only 1.7 adds a note: 0.5 brings no new whole part, and 1.9
    // has the same one as 1.7. The script receives the full value, 1.7, not 1.
    for (float speed : {0.5f, 1.7f, 1.9f}) {
        state.kmPerHour = speed;
        module->updateVehicleState(&state);
        PassWithFrames(cameras);
    }
    std::vector<double> speeds = Notes("Speed");
    ASSERT_EQ(2u, speeds.size());
    EXPECT_DOUBLE_EQ(1.0, speeds[0]);  // set at initialisation
    EXPECT_NEAR(1.7, speeds[1], 1e-6);
}

TEST_F(ModuleTest, HidingTakesOneTransactionAndShowingWaitsForAFrame)
{
    // Set before startThread, as the render thread reads this flag without a lock.
    clock.realSleep = true;
    module->startThread();
    std::vector<sp<Surface>> cameras{module->getCameraSurface(0, 64, 32)};
    ASSERT_TRUE(Eventually([] { return !Notes("SystemInitialize").empty(); }));
    SyntheticCameraSource source;
    // Frames must keep coming from another thread, because showing the module blocks until one has
    // been drawn.
    source.Start(cameras, 2);
    // The lambda returns the list by value, so before and after are separate snapshots.
    auto transactions = [] { return WithComposer([](ComposerState& s) { return s.transactions; }); };
    const std::string id = std::to_string(module->GetSurfaceControl()->id());

    size_t before = transactions().size();
    module->setBvState(-1);
    std::vector<std::string> after = transactions();
    // Exactly one more transaction means the hide was a single step, already applied when
    // setBvState returned.
    ASSERT_EQ(before + 1, after.size());
    EXPECT_EQ("hide " + id, after.back());

    uint32_t frames = module->GetFrameCount();
    EXPECT_EQ(0, module->setBvState(1));
    // The count is read right after the call returns, so a higher value shows that setBvState(1)
    // waited for a new frame.
    EXPECT_GT(module->GetFrameCount(), frames);
    EXPECT_EQ("show " + id, transactions()[before + 1]);
    source.Stop();
}

TEST_F(ModuleTest, EachMailboxWaiterWaitsForItsOwnRequest)
{
    std::vector<sp<Surface>> cameras{module->getCameraSurface(0, 64, 32)};
    ASSERT_TRUE(module->threadLoop());
    // Each waiter sets its flag after its call returns, so the flags tell which blocked request
    // has been answered.
    std::atomic<bool> calibDone{false}, sceneDone{false};
    std::thread calib([&] { module->applyCalibCfg("/calib.lua"); calibDone = true; });
    // Gives the calibration request time to be posted first, so that it is already waiting when
    // the scene request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread scene([&] { module->loadSceneScript(kScene.c_str()); sceneDone = true; });
    ASSERT_TRUE(Eventually([&] {
        module->threadLoop();  // no frame: only the scene path is served
        return sceneDone.load();
    }));
    scene.join();
    // If serving the scene had also woken the calibration waiter, it would have had 50 ms to set
    // its flag before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(calibDone);
    // The pass with a frame serves the calibration request. The join below would otherwise never
    // return.
    PassWithFrames(cameras);
    calib.join();
    EXPECT_EQ(1u, Notes("UpdateCalibFile").size());
}

TEST_F(ModuleTest, FailedDisplaySetUpReachesTheCallbackAndEndsTheThread)
{
    // Without camera 0 the pass would wait to be woken and would never reach the display set-up.
    module->getCameraSurface(0, 64, 32);
    WithComposer([](ComposerState& s) { return s.failMode = true; });
    bool go = module->threadLoop();
    // The composer's state outlives the test, so the failure is switched off before any check.
    WithComposer([](ComposerState& s) { return s.failMode = false; });
    EXPECT_FALSE(go);
    EXPECT_EQ((std::vector<std::vector<int>>{{4, 0, 0}}), Errors());
    module->threadLoop();  // no context: starts over cleanly
}

TEST_F(ModuleTest, TwoCamerasOfDifferentSizesEachShowTheirOwnPicture)
{
    std::vector<sp<Surface>> cameras{module->getCameraSurface(1, 160, 120), module->getCameraSurface(0, 320, 240)};
    // A braced list is evaluated from left to right, so camera 1 was requested before camera 0.
    // The swap restores camera order, which PassWithFrames relies on to give each surface its own
    // colour.
    std::swap(cameras[0], cameras[1]);
    ASSERT_TRUE(module->threadLoop());
    module->setBvState(1);
    for (uint32_t frame = 0; frame < 2; ++frame) PassWithFrames(cameras, frame);
    ASSERT_EQ(1920, module->GetWidth());
    std::vector<uint8_t> rgba(1920 * 720 * 4);
    glReadPixels(0, 0, 1920, 720, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // Returns the synthetic colour closest to a pixel by squared RGB distance, or -1 when even the
    // best is 40 or more away. This leaves room for the loss in the YUV conversion. The start
    // value 1 << 30 lies above the largest possible distance, 3 * 255 * 255 = 195075.
    auto nearest = [&](int x, int y) {
        const uint8_t* p = &rgba[(size_t(y) * 1920 + x) * 4];
        int best = -1, bestDistance = 1 << 30;
        for (int c = 0; c < kSyntheticColours; ++c) {
            const SyntheticColour& s = SyntheticCameraColour(c);
            int d = (p[0] - s.r) * (p[0] - s.r) + (p[1] - s.g) * (p[1] - s.g) + (p[2] - s.b) * (p[2] - s.b);
            if (d < bestDistance) best = c, bestDistance = d;
        }
        if (bestDistance >= 40 * 40) std::printf("pixel %d,%d: %d %d %d %d\n", x, y, p[0], p[1], p[2], p[3]);
        return bestDistance < 40 * 40 ? best : -1;
    };
    // glReadPixels counts rows from the bottom, so y = 450 of 720 lies in the upper half. x = 480
    // and x = 1440 are the middles of the left and right halves.
    EXPECT_EQ(0, nearest(480, 450));   // top left, below the counter band
    EXPECT_EQ(1, nearest(1440, 450));  // top right
}

TEST(VideoTexture, DataPositionsFollowThePlaneLayout)
{
    // Positions drop the fractions: y is 5 * 1280 + 3 = 6403. In YV12 the V plane starts at 1280 *
    // 720 = 921600 and the U plane 640 * 360 later, at 1152000. Both add 2 * 640 + 1 = 1281,
    // giving 922881 and 1153281. NV21 gives V at 921600 + 2 * 1280 + 2 = 924162 with U next to it.
    // RGBA counts texels, not bytes, and has no chroma.
    const struct {
        int format;
        float x, y;
        TexelPos expected;
    } cases[] = {
        {HAL_PIXEL_FORMAT_YV12, 3.7f, 5.2f, {6403, 1153281, 922881}},
        {HAL_PIXEL_FORMAT_YV12, 0.f, 0.f, {0, 1152000, 921600}},
        // NV21: whole chroma rows (5 / 2 = 2), V then U
        {HAL_PIXEL_FORMAT_YCrCb_420_SP, 3.7f, 5.2f, {6403, 924163, 924162}},
        {HAL_PIXEL_FORMAT_YCrCb_420_SP, 1279.f, 719.f, {921599, 1382399, 1382398}},
        {HAL_PIXEL_FORMAT_RGBA_8888, 3.7f, 5.2f, {6403, 0, 0}},
    };
    VideoTexture420SPAndroidExt texture;
    // Passes no picture data; the positions are worked out from the 1280 x 720 size and the format
    // alone.
    texture.UpdateTexture(0, nullptr, 1280, 720);
    for (const auto& c : cases) {
        texture.SetPixelFormat(c.format);
        TexelPos pos = texture.GetDataPos(0, c.x, c.y);
        EXPECT_EQ(c.expected.y, pos.y) << c.format;
        EXPECT_EQ(c.expected.u, pos.u) << c.format;
        EXPECT_EQ(c.expected.v, pos.v) << c.format;
    }
}

TEST(CameraSlots, SeventeenthLiveBufferIsRefusedUntilOneIsFreed)
{
    CameraSlotTable table;
    std::vector<BufferItem> items(17);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].mGraphicBuffer = new GraphicBuffer(64, 32, HAL_PIXEL_FORMAT_YV12, 1, 0);
        // The queue's slot numbers repeat every four items, so the table has to tell buffers apart
        // by the buffer itself and not by mSlot.
        items[i].mSlot = int(i % 4);
    }
    std::vector<int> released;
    auto release = [&](int slot) { released.push_back(slot); };
    for (int i = 0; i < 16; ++i) EXPECT_EQ(i, table.Locate(0, items[i], release));
    EXPECT_EQ(5, table.Locate(0, items[5], release));  // a known buffer keeps its slot
    EXPECT_EQ(-1, table.Locate(0, items[16], release));
    // Freeing the buffer makes its place available again, and the next new buffer takes slot 3
    // instead of being refused.
    EXPECT_EQ(3, table.MarkFreed(items[3].mGraphicBuffer.get()));
    EXPECT_EQ(3, table.Locate(0, items[16], release));
    // Over the whole sequence release ran once. Filling empty slots, finding a known buffer and
    // refusing one did not call it.
    EXPECT_EQ(std::vector<int>{3}, released);
    BufferItem empty;
    // An item that carries no buffer is refused with the same -1 as a full table.
    EXPECT_EQ(-1, table.Locate(0, empty, release));
}

TEST(MailboxCommands, DecryptPathsReachTheScriptAsPlainStrings)
{
    // The paths hold quotes, a backslash and a line break, each of which would end or change a Lua
    // string if copied in as it is.
    const std::string source = "/data/a'); os.exit(1) --\"\\\n.bin", destination = "/tmp/out\".txt";
    char command[BirdviewModule::kCommandSize];
    ASSERT_TRUE(FormatDecryptCommand(command, sizeof command, source.c_str(), destination.c_str()));
    LuaContext lua;
    lua.OpenLibraries(LuaContext::LIB_BASE);
    // A stand-alone Lua state with its own RenderFrame table takes the place of the module. The
    // function stores its arguments in the global Got, so the test can compare them with the
    // original paths.
    ASSERT_TRUE(lua.DoString("RenderFrame = {}; function RenderFrame:DecryptFile(s, d) Got = {s, d} end"));
    ASSERT_TRUE(lua.DoString(command));
    ASSERT_TRUE(lua.BeginTable("Got", 0));
    EXPECT_EQ(source, lua.GetString(nullptr, 1, ""));
    EXPECT_EQ(destination, lua.GetString(nullptr, 2, ""));
    lua.EndTable();

    const std::string longPath(5000, 'a');
    EXPECT_FALSE(FormatDecryptCommand(command, sizeof command, longPath.c_str(), longPath.c_str()));
    // A command that does not fit leaves an empty string, so a caller that ignores the result has
    // no cut-off command to run.
    EXPECT_STREQ("", command);
}

TEST_F(ModuleTest, LayerFollowsTheDisplayOrientation)
{
    // A quarter turn either way swaps width and height; a half turn keeps them.
    const struct {
        Rotation orientation;
        int width, height;
    } cases[] = {{Rotation::Rotation90, 720, 1920}, {Rotation::Rotation270, 720, 1920}, {Rotation::Rotation180, 1920, 720}};
    module->getCameraSurface(0, 64, 32);
    for (const auto& c : cases) {
        WithComposer([&](ComposerState& s) { return s.orientation = c.orientation; });
        ASSERT_TRUE(module->threadLoop());
        EXPECT_EQ(c.width, module->GetWidth());
        EXPECT_EQ(c.height, module->GetHeight());
        // The orientation is picked up when the module starts, so each case stops it, runs the
        // release pass and asks for camera 0 again to wake the next start.
        module->stopThread();
        module->threadLoop();  // released: the next pass starts over
        module->getCameraSurface(0, 64, 32);
    }
    // Puts the shared composer state back for the tests that follow.
    WithComposer([](ComposerState& s) { return s.orientation = Rotation::Rotation0; });
}

TEST_F(ModuleTest, BadCameraInputAndAFailingScriptReachTheCallback)
{
    static TempDir dir;
    const std::string broken = dir.File("broken.lua");
    std::string scene;
    ASSERT_TRUE(ReadWholeFile(kScene.c_str(), scene));
    // In Lua a later definition replaces an earlier one, so the scene loads normally and fails
    // only when it is asked to render.
    WriteText(broken, scene + "\nfunction SceneStudio.RenderScene() error(\"broken\") end\n");
    // Replaces the scene set in SetUp. It has to come before the first pass, which loads it.
    module->initialize(broken.c_str());
    std::vector<sp<Surface>> cameras{module->getCameraSurface(0, 64, 32)};
    ASSERT_TRUE(module->threadLoop());
    module->setBvState(1);
    // A failing script is tolerated for 200 passes, and error 3 is reported on the next one.
    for (int pass = 0; pass < 200; ++pass) PassWithFrames(cameras);
    EXPECT_TRUE(Errors().empty());
    PassWithFrames(cameras);  // the 201st failing pass
    EXPECT_EQ((std::vector<std::vector<int>>{{3, 0, 0}}), Errors());

    // buffers of another size than requested are refused like missing ones
    native_window_set_buffers_dimensions(cameras[0].get(), 32, 16);
    // The surface was requested as 64 x 32 but now delivers 32 x 16. A frame is queued for every
    // pass, yet the passes count as if none had come, so the 1501st brings error 2.
    for (int pass = 0; pass < 1501; ++pass) PassWithFrames(cameras);
    EXPECT_EQ((std::vector<int>{2, 0, 0}), Errors().back());
    EXPECT_EQ(2u, Errors().size());
}

TEST(ModuleStdout, ALinkPlantedAtTheLogNameIsNeverFollowed)
{
    TempDir root;
    const std::string dir = root.Path() + "/sdcard/.Qirta360";
    // The directory must exist beforehand so that the link can be placed at the log's name before
    // the module opens it.
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    const std::string victim = root.File("victim");
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/stdout.log").c_str()), 0);
    setenv("HEADUNIT_ROOT", root.Path().c_str(), 1);
    // Empties the buffer while stdout still points at the old target, so earlier text cannot land
    // in the module's log.
    std::fflush(stdout);
    // Creating the module sends the process's stdout to its log file. This copy of the descriptor
    // lets the test get the original back.
    int saved = dup(STDOUT_FILENO);
    {
        sp<BirdviewModule> module = new BirdviewModule(4);
        std::printf("module output\n");
        // The text has to leave the stdio buffer while the descriptor still leads to the log;
        // after dup2 it would go to the test's own output.
        std::fflush(stdout);
        module.clear();
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    unsetenv("HEADUNIT_ROOT");
    // The link's target does not exist at the start, so its presence here would mean that the log
    // had been opened through the link.
    EXPECT_NE(access(victim.c_str(), F_OK), 0) << "the log followed the planted link";
    std::ifstream log(dir + "/stdout.log");
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "module output");
}
