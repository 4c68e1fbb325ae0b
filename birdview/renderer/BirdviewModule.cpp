/*
 * Runs a render thread that turns camera buffers into a surround picture and swaps it onto a
 * preview window or a composer layer of its own. Host calls leave requests (paths, a script
 * command, a scene number) in one-place mailboxes guarded by mLock; FrameLoop takes them at fixed
 * steps, empties them and broadcasts mCond for callers that wait. Producers only raise a counter,
 * which FrameLoop compares with its own count of acquired frames. Nothing is drawn until
 * initialize has stored a path and the thread has built its EGL context, and a sleeping thread
 * wakes when the surface of camera 0 is created.
 */
#include "BirdviewModule.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <GLES3/gl3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <android/log.h>

#include "GlContext.h"
#include "RenderFrame.h"
#include "SceneStudio.h"
#include "VideoTexture.h"
#include "platform/egl_native_window.h"
#include "platform/root_path.h"

namespace {
const char kTag[] = "BirdviewModule";
const char kStdoutLog[] = "/sdcard/.Qirta360/stdout.log";
const char kStdoutLastLog[] = "/sdcard/.Qirta360/stdout_last.log";
constexpr uint64_t kCameraUsage = 0x103;
// Upper bound of buffers held from one camera queue at a time. FrameLoop holds at most one per
// camera, since it skips a camera whose holdsFrame is set.
constexpr int kMaxAcquired = 2;
constexpr int kDefaultFormat = HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED;
constexpr uint32_t kDefaultDataSpace = 0x8C20000;

#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, kTag, __VA_ARGS__)

// Used twice: for the first choice of a config and again when one is looked up that matches the
// window's pixel format, so both candidates meet the same minimum sizes and four-sample request.
const EGLint kConfigRequest[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                 EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8,
                                 EGL_SAMPLE_BUFFERS, 1, EGL_SAMPLES, 4, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                                 EGL_NONE};
const EGLint kContextRequest[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};

// Cuts a text that is too long to kPathSize - 1 bytes and always terminates it. Null becomes the
// empty string, which in the mailboxes means that no request is waiting.
void CopyPath(char* to, const char* from)
{
    std::snprintf(to, android::BirdviewModule::kPathSize, "%s", from ? from : "");
}

// Standard output goes to the module's log file, the previous one kept.
void RedirectStdout()
{
    std::string log = root_path(kStdoutLog);
    std::string last = root_path(kStdoutLastLog);
    // The card is writable by every app: move whatever stands at the name
    // (a dangling link too) and never follow a link when opening.
    std::rename(log.c_str(), last.c_str());
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Without a log file, standard output stays where it was.
    if (fd < 0) return;
    // Text still in the stdio buffer must go to the old destination before descriptor 1 is
    // switched.
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
    // Descriptor 1 now refers to the same open file, so the first descriptor is no longer needed.
    close(fd);
}
}  // namespace

// Wall-clock milliseconds cut to 32 bits, so the value wraps about every 49.7 days. Use it for
// differences only, taken in 32-bit arithmetic; setting the system clock makes it jump.
uint32_t RenderClock::NowMs()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_usec / 1000);
}

void RenderClock::SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Builds a double-quoted Lua literal, so a path cannot end the string early and change the command
// around it. Null gives an empty literal.
std::string LuaQuoted(const char* text)
{
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would be negative, count
        // as a control character and print as a huge number instead of 195.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c >= 127) {
            char escaped[8];
            // Lua reads up to three decimal digits after the backslash, so the number is padded to
            // three: a newline followed by the digit 1 becomes \0101, while an unpadded \101 would
            // mean the letter e. One escape needs five bytes with its terminator.
            std::snprintf(escaped, sizeof escaped, "\\%03u", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Returns false rather than leave half a command behind: a cut-off call would be a script error or
// name the wrong file. Escaping can make one input byte four characters long, so a path well below
// the size may still not fit.
bool FormatDecryptCommand(char* out, size_t size, const char* source, const char* destination)
{
    if (!out || size == 0) return false;
    int n = std::snprintf(out, size, "RenderFrame:DecryptFile(%s, %s)", LuaQuoted(source).c_str(),
                          LuaQuoted(destination).c_str());
    // snprintf returns the length without the terminator, so a result equal to size is already cut
    // off.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

namespace android {

// The trailing parentheses zero-fill the buffer. This matters because a first byte of zero means
// that no command is waiting.
BirdviewModule::BirdviewModule(int) : mScriptCommand(new char[kCommandSize]())
{
    LOGI("BirdviewModule::BirdviewModule");
    RedirectStdout();
#if HEADUNIT_PLATFORM_LEVEL == 29
    // this platform's host does not start the thread; the render thread
    // sleeps until the camera-0 surface is asked for
    startThread();
#endif
}

BirdviewModule::~BirdviewModule()
{
    mReleaseRequested = true;
    for (auto& camera : mCameras)
        if (camera.consumer) camera.consumer->abandon();
    delete[] mScriptCommand;
}

void BirdviewModule::startThread() { run("BirdviewModuleThread", -8, 0); }

// Only asks for the stop and does not wait for it. The release itself runs at the top of
// FrameLoop, on the thread where the EGL context is current.
void BirdviewModule::stopThread()
{
    Mutex::Autolock lock(mLock);
    mReleaseRequested = true;
    // a sleeping thread must get to the release step
    mSleeping = false;
    mCond.broadcast();
}

// The thread base class calls this again for as long as it returns true. When the loop ends,
// mThreadEnded is set under the lock and broadcast, so that callers waiting on a mailbox do not
// wait for a thread that will never serve them.
bool BirdviewModule::threadLoop()
{
    bool go = FrameLoop();
    if (!go) {
        Mutex::Autolock lock(mLock);
        mThreadEnded = true;
        mCond.broadcast();
    }
    return go;
}

// The calls here come from the render thread with mLock free. Code 2 carries the index of a camera
// without a frame, 3 stands for repeated drawing or swap failures and 4 for failed initialisation.
void BirdviewModule::ReportError(int32_t what, int32_t arg1, int32_t arg2)
{
    if (mErrorCallback) mErrorCallback(what, arg1, arg2);
}

// ---- mailboxes ----

template <typename Served>
void BirdviewModule::WaitServed(Served served)
{
    // Every signal wakes all waiters; each goes on only when its own
    // request was taken (or the thread cannot take it any more).
    while (!mSleeping && !mThreadEnded && !served()) mCond.wait(mLock);
}

// Takes absolute paths only and returns without waiting. The render thread polls for the path
// while it has no EGL context; once a context exists, a new path has no effect until
// initialisation runs again.
void BirdviewModule::initialize(const char* text)
{
    if (!text || text[0] != '/') return;
    Mutex::Autolock lock(mLock);
    CopyPath(mInitPath, text);
}

void BirdviewModule::loadSceneScript(const char* path)
{
    Mutex::Autolock lock(mLock);
    // A path that is still waiting wins: the later request is dropped and its caller returns at
    // once.
    if (mUpdatePath[0]) return;
    CopyPath(mUpdatePath, path);
    WaitServed([this] { return mUpdatePath[0] == '\0'; });
}

// Unlike loadSceneScript, this replaces a path that is still waiting. The request is served only
// in a pass that has camera frames, so the caller may block until they arrive; if the thread is
// asleep, the call returns and the path stays stored until it wakes.
void BirdviewModule::applyCalibCfg(const char* path)
{
    LOGE("BirdviewModule applyCalibCfg %s\n", path ? path : "");
    Mutex::Autolock lock(mLock);
    CopyPath(mCalibPath, path);
    WaitServed([this] { return mCalibPath[0] == '\0'; });
}

// There is room for one command. One left behind while the thread sleeps stays until it wakes,
// unless a later command overwrites it first.
void BirdviewModule::WriteCommand(const char* text)
{
    // caller holds mLock; text fits (checked by the formatter)
    std::snprintf(mScriptCommand, kCommandSize, "%s", text);
    WaitServed([this] { return mScriptCommand[0] == '\0'; });
}

void BirdviewModule::DecryptFile(const char* source, const char* destination)
{
    char command[kCommandSize];
    if (!FormatDecryptCommand(command, sizeof command, source, destination)) {
        LOGE("DecryptFile: command too long, dropped");
        return;
    }
    // The text was built in a local buffer first, so the lock is not held while formatting and a
    // rejected command leaves the mailbox untouched.
    Mutex::Autolock lock(mLock);
    WriteCommand(command);
}

// Sends the point where the touch began and the movement since the previous call, both as
// fractions of the window. tabControl must have set the start point before the first drag.
void BirdviewModule::dragControl(int x, int y)
{
    float down[2] = {mTouchDown[0], mTouchDown[1]};
    float last[2] = {mTouchLast[0], mTouchLast[1]};
    mTouchLast[0] = float(x);
    mTouchLast[1] = float(y);
    Mutex::Autolock lock(mLock);
    int dx = static_cast<int>(x - last[0]);
    int dy = static_cast<int>(y - last[1]);
    float move[2] = {0, 0};
    // Only the larger axis is kept, and a tie counts as vertical. From (100, 100) to (130, 110)
    // the steps are 30 and 10, so move is {30, 0}; in a window 1000 wide the script receives 0.03
    // and 0.
    if (std::abs(dx) > std::abs(dy)) move[0] = float(dx);
    else move[1] = float(dy);
    char command[kCommandSize];
    // The start point is a screen position, so the window origin is taken off first: x 300 with
    // the window at 100 and a width of 1000 gives 0.2. The movement is a difference and needs no
    // such shift.
    int n = std::snprintf(command, sizeof command, "SceneStudio:DragView({%f, %f}, {%f, %f})",
                          (down[0] - mWindowX) / mWidth, (down[1] - mWindowY) / mHeight, move[0] / mWidth,
                          move[1] / mHeight);
    if (n < 0 || size_t(n) >= sizeof command) {
        LOGE("dragControl: command too long, dropped");
        return;
    }
    WriteCommand(command);
}

// Zooms about the point last stored by tabControl, given as a fraction of the window; the scale
// number goes to the script unchanged.
void BirdviewModule::scaleControl(int scale)
{
    Mutex::Autolock lock(mLock);
    char command[kCommandSize];
    int n = std::snprintf(command, sizeof command, "SceneStudio:ScaleView({%f, %f}, %d)",
                          (mTouchDown[0] - mWindowX) / mWidth, (mTouchDown[1] - mWindowY) / mHeight, scale);
    if (n < 0 || size_t(n) >= sizeof command) {
        LOGE("scaleControl: command too long, dropped");
        return;
    }
    WriteCommand(command);
}

// Starts a gesture: start and last point become equal, so the first dragControl measures its step
// from here.
void BirdviewModule::tabControl(int x, int y)
{
    mTouchDown[0] = mTouchLast[0] = float(x);
    mTouchDown[1] = mTouchLast[1] = float(y);
}

void BirdviewModule::updateVehicleState(const VehicleState* state)
{
    if (!state) return;
    // A lock of its own keeps these updates from waiting on mLock, which the render thread holds
    // while it selects a scene. Copying the whole struct under it gives ForwardVehicleState values
    // that belong together.
    std::lock_guard<std::mutex> lock(mVehicleLock);
    mVehicleState = *state;
}

// ---- display state ----

void BirdviewModule::SetLayerShown(bool shown)
{
    // There is no layer before the EGL setup, nor when a preview window is used. A state set
    // before the layer exists is applied later by CreateEGLContext, which reads mBvState again.
    if (!mSurfaceControl) return;
    SurfaceComposerClient::Transaction t;
    if (shown) t.show(mSurfaceControl);
    else t.hide(mSurfaceControl);
    t.apply();
}

// Values from 1 up are scene numbers: setBvState(5) stores 5 in mPendingScene and 1 in mBvState,
// and the render thread selects the scene in its next full pass. Lower values are stored as they
// are. The result is the layout from getLayout, which may wait.
int BirdviewModule::setBvState(int state)
{
    LOGI("setBvState %d", state);
    int old;
    // Read before the new state is stored, so that a pass finishing in between already counts as
    // progress in the wait below.
    uint32_t frames = mFrameCount;
    {
        Mutex::Autolock lock(mLock);
        old = mBvState;
        if (state >= 1) {
            mPendingScene = state;
            mBvState = 1;
        } else {
            mBvState = state;
            if (state == -1) SetLayerShown(false);
        }
    }
    // Between the two hidden states the layer stays hidden.
    if ((old != -2 && old != -1) || old == state || state == -1 || state == -2) return getLayout();
    {
        Mutex::Autolock lock(mLock);
        SetLayerShown(true);
    }
    int layout = getLayout();
    // Gives the render thread up to 100 times 20 ms, two seconds, to count another frame after
    // leaving a hidden state. Running out of time is logged and the layout is returned all the
    // same.
    for (int i = 0; i < 100 && mFrameCount == frames; ++i) mClock->SleepMs(20);
    if (mFrameCount == frames) LOGE("Fatal Error! Birdview Rendering Frame Stucked, REBOOT.");
    return layout;
}

int BirdviewModule::showCameraView(int camera)
{
    // Stored before the state, so the first pass that sees -4 already finds the new camera.
    mViewCamera = camera;
    return setBvState(-4);
}

int BirdviewModule::showSideview(int side)
{
    LOGI("showSideview %d", side);
    // Must come before the state change, for the pass that sees -3 draws whichever side is stored
    // at that time.
    mViewSide = side;
    return setBvState(-3);
}

// Waits up to 299 times 10 ms, about three seconds, for a pending scene to be taken. It polls
// because the scene step does not signal mCond. After a timeout it returns the layout of the scene
// before. The result is one less than the stored value, so a stored 3 is returned as 2.
int BirdviewModule::getLayout()
{
    for (int i = 0; i < 299; ++i) {
        {
            Mutex::Autolock lock(mLock);
            if (mPendingScene < 0) break;
        }
        mClock->SleepMs(10);
    }
    Mutex::Autolock lock(mLock);
    return mLayout - 1;
}

int BirdviewModule::getCurrentScene()
{
    int state;
    {
        Mutex::Autolock lock(mLock);
        state = mBvState;
    }
    // Below 1 no scene is on show, so the state itself is returned; callers can tell the two cases
    // apart by the sign and zero.
    return state < 1 ? state : SceneStudio::GetInstance()->GetCurrentScene();
}

// ---- the render pass ----

int BirdviewModule::FirstCameraWithoutFrame() const
{
    for (int i = 0; i < kCameras; ++i)
        if (mCameras[i].Configured() && !mCameras[i].holdsFrame) return i;
    // Zero is also the answer when no configured camera lacks a frame, so it does not prove that
    // camera 0 is at fault.
    return 0;
}

// Ends a pass that has no complete set of frames. The counter runs over consecutive passes of this
// kind; the report comes on the one after kNoFramePolls, and the restart from zero spaces out
// further reports. The short sleep keeps the loop from spinning, and true keeps the thread alive.
bool BirdviewModule::NoFramePath()
{
    if (++mNoFrameCount > kNoFramePolls) {
        LOGV("Keep No Camera Frame Recieved! SYSTEM WILL BE REBOOT!!!!");
        int camera;
        {
            // The lock covers only the look at the cameras and is free again before the error
            // callback runs.
            Mutex::Autolock lock(mLock);
            camera = FirstCameraWithoutFrame();
        }
        ReportError(2, camera, 0);
        mNoFrameCount = 0;
    }
    mClock->SleepMs(5);
    return true;
}

// One pass in numbered steps; true asks for another, false ends the thread. The order decides what
// can be served when: a scene script is loaded even without camera frames, while commands,
// calibration and scene selection need a frame from every configured camera.
bool BirdviewModule::FrameLoop()
{
    // 1. release
    if (mReleaseRequested) {
        // The outputs and the script side are released before the context they were used with is
        // destroyed.
        if (mEglContext != EGL_NO_CONTEXT) ReleaseOutputs();
        RenderFrame::GetInstance()->Release();
        ReleaseEGLContext();
        mReleaseRequested = false;
        return false;
    }
    // 2. sleep
    {
        mLock.lock();
        bool sleeping = mSleeping;
        mLock.unlock();
        if (sleeping) {
            // Must come before the broadcast: SleepUntilAcknowledged takes that signal as proof
            // that the textures are gone, and its caller then replaces or frees the camera
            // buffers.
            VideoTextureManager::GetInstance()->Release();
            Mutex::Autolock lock(mLock);
            // Wakes the caller that asked for the sleep, and also mailbox callers, who stop
            // waiting once they see mSleeping.
            mCond.broadcast();
            if (mSleeping) {
                LOGI("Birdview Rendering Thread Sleeping...");
                while (mSleeping) mCond.wait(mLock);
                LOGI("Birdview Rendering Thread Awaking");
            }
            // Starting over from step 1 lets a stop request that arrived during the sleep be
            // handled before anything else.
            return true;
        }
    }
    // 3. not initialised
    if (mEglContext == EGL_NO_CONTEXT) {
        bool init;
        {
            Mutex::Autolock lock(mLock);
            init = mInitPath[0] != '\0';
        }
        mClock->SleepMs(5);
        if (!init) return true;
        bool ok = Initialized();
        // The surface was just built from the current preview window, so a reset asked for before
        // that has nothing left to do.
        mSurfaceResetRequested = false;
        return ok;
    }
    // 4. surface reset
    if (mSurfaceResetRequested) {
        // Finished before the flag is cleared, because SetPreviewWindow waits on the flag to know
        // that the old surface is gone.
        ResetRenderSurface();
        Mutex::Autolock lock(mLock);
        mSurfaceResetRequested = false;
        mCond.broadcast();
    }
    // 5. no surface
    if (mEglSurface == EGL_NO_SURFACE) {
        mClock->SleepMs(5);
        LOGE("No Render Surface....");
        return true;
    }
    // 6. scene script on top
    char path[kPathSize];
    {
        Mutex::Autolock lock(mLock);
        // The path is copied so the script can load without holding the lock. The mailbox is
        // emptied only afterwards, so a waiting caller returns when the load is over, not when it
        // begins.
        std::memcpy(path, mUpdatePath, kPathSize);
    }
    if (path[0]) {
        LOGI("loadSceneScript mUpdatePath : %s !", path);
        RenderFrame::GetInstance()->LoadScriptFile(path);
        mNoFrameCount = 0;
        Mutex::Autolock lock(mLock);
        mUpdatePath[0] = '\0';
        mCond.broadcast();
    }
    // 7. camera frames
    using Steady = std::chrono::steady_clock;
    auto since = [](Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); };
    Steady::time_point phase = Steady::now();
    // Equal counters mean that each announced frame has been taken. The count is shared by all
    // cameras, so a difference shows that some camera has a frame, not which one.
    if (mFramesAcquired == mFramesAvailable.load()) return NoFramePath();
    for (int i = 0; i < kCameras; ++i) {
        CameraInput& camera = mCameras[i];
        // A frame acquired in an earlier, incomplete pass is kept. If camera 0 delivers and camera
        // 1 does not, the pass ends below, and the next one asks only camera 1.
        if (!camera.Configured() || camera.holdsFrame || !camera.consumer) continue;
        if (camera.consumer->acquireBuffer(&camera.acquired, 1000000000LL, false) != OK) return NoFramePath();
        camera.holdsFrame = true;
        ++mFramesAcquired;
    }
    // 8. slots
    uint32_t noFrames = mNoFrameCount;
    mNoFrameCount = 0;
    for (int i = 0; i < kCameras; ++i) {
        CameraInput& camera = mCameras[i];
        // Minus one means that the camera takes no part in this pass; the upload step and
        // ReleaseCameraFrames go by it.
        camera.passSlot = -1;
        if (!camera.holdsFrame) continue;
        int slot = LocateCameraBuffer(i);
        if (slot < 0) {
            LOGE("Failed To locate Camera %d Buffer Index %d Slot %d", i, -1, camera.acquired.mSlot);
            // Handed back at once, because ReleaseCameraFrames passes over a camera without a slot
            // and the queue would stay one buffer short.
            camera.consumer->releaseBuffer(camera.acquired);
            camera.acquired = BufferItem();
            camera.holdsFrame = false;
            mNoFrameCount = noFrames;
            // counts as a pass without a frame: a camera that only sends
            // buffers it cannot place is reported like a silent one
            return NoFramePath();
        }
        camera.passSlot = slot;
    }
    if (mPassTimes) mPassTimes->acquire += since(phase);
    int state;
    {
        Mutex::Autolock lock(mLock);
        // Read once, so that the whole pass draws for one state even if setBvState changes it
        // meanwhile.
        state = mBvState;
    }
    RenderFrame* frame = RenderFrame::GetInstance();
    // 9. command
    std::string command;
    {
        Mutex::Autolock lock(mLock);
        command = mScriptCommand;
    }
    if (!command.empty()) {
        frame->LoadScriptString(command.c_str());
        Mutex::Autolock lock(mLock);
        mScriptCommand[0] = '\0';
        mCond.broadcast();
    }
    // 10. calibration
    {
        Mutex::Autolock lock(mLock);
        std::memcpy(path, mCalibPath, kPathSize);
    }
    if (path[0]) {
        SceneStudio::GetInstance()->LoadCalibConfig(path);
        Mutex::Autolock lock(mLock);
        mCalibPath[0] = '\0';
        mCond.broadcast();
    }
    // 11. screen size
    if (mScreenSizeChanged) {
        // Cleared before the size is read, so a change made during the call below is picked up by
        // the next pass.
        mScreenSizeChanged = false;
        frame->SetScreenSize(mWidth, mHeight);
        LOGI("Screen Size Chaned %d", mFramesAvailable.load());
    }
    // 12. vehicle
    ForwardVehicleState();
    // 13. time
    uint32_t now = mClock->NowMs();
    if (mFrameCount % 300 == 0) mFpsStartTime = now;
    // setBvState watches this number to see whether passes are getting this far.
    uint32_t count = ++mFrameCount;
    if (count % 300 == 0) {
        double elapsed = (now - mFpsStartTime) / 1000.0;
        // The guard avoids a division by zero, and its fixed value is what 300 / 0.0001 gives.
        // Normally 300 frames in 10 seconds are logged as 30.
        double fps = elapsed < 0.0001 ? 3000000.0 : 300.0 / elapsed;
        LOGV("Birdview Rendering FPS: %f In Frame Counter %d-%d\n", fps, mFramesAvailable.load(), count);
    }
    // Unsigned subtraction stays right across the wrap of the clock: 5 - 4294967290 gives 11. The
    // signed result turns negative if the system clock is set back.
    int32_t delta = static_cast<int32_t>(now - mLastFrameTime);
    mLastFrameTime = now;
    // 14. scene selection
    {
        Mutex::Autolock lock(mLock);
        if (mPendingScene >= 0) {
            // Done under the lock so that getLayout never finds the request cleared while mLayout
            // still belongs to the scene before.
            SceneStudio::GetInstance()->SelectScene(static_cast<unsigned>(mPendingScene));
            mLayout = SceneStudio::GetInstance()->GetSceneLayout();
            mPendingScene = -1;
        }
    }
    // 15. current
    eglMakeCurrent(mEglDisplay, mEglSurface, mEglSurface, mEglContext);
    // 16. camera pictures
    phase = Steady::now();
    // Camera 0 alone carries the tiled picture of all cameras; with more
    // inputs each has a picture (and size) of its own.
    VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
    bool tiled = true;
    for (int i = 1; i < kCameras; ++i) tiled = tiled && !mCameras[i].Configured();
    for (int i = kCameras - 1; i >= 0; --i) {
        CameraInput& camera = mCameras[i];
        if (camera.passSlot < 0) continue;
        const CameraBufferSlot& slot = (*camera.slots)[camera.passSlot];
        if (tiled) SceneStudio::GetInstance()->UpdateTiledVideo(slot.luma, camera.width, camera.height, now);
        else SceneStudio::GetInstance()->UpdateCameraVideo(slot.luma, i, camera.width, camera.height, now);
        // The index combines camera and slot, so each buffer keeps a texture of its own;
        // LocateCameraBuffer releases textures by the same index.
        video->UpdateVideoIndex(slot.item.mGraphicBuffer, VideoTexture420SPAndroidExt::IndexOf(i, camera.passSlot));
    }
    if (mPassTimes) mPassTimes->upload += since(phase);
    phase = Steady::now();
    // 17. draw
    if (state != -1 && state != -2) {
        // The two hidden states skip only the drawing: outputs, swap and the return of the camera
        // buffers still take place, so the producers are not held up.
        GlContext::ClearColor(0, 0, 0, 0);
        GlContext::Viewport(0, 0, mWidth, mHeight);
        GlContext::Scissor(0, 0, mWidth, mHeight);
        GlContext::Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        if (state == 1) {
            bool ok = SceneStudio::GetInstance()->RenderScene(delta);
            OverlayStudio::GetInstance()->Render(delta);
            if (ok) {
                mRenderErrors = 0;
            } else {
                LOGE("SceneWork::RenderScene Failed!!!");
                // Counts failures in a row, since one good frame sets it back to zero. From the
                // limit on, every further failure is reported again.
                if (++mRenderErrors >= kRenderErrorLimit) ReportError(3, 0, 0);
            }
        } else if (state == -3) {
            SceneStudio::GetInstance()->RenderSide(mViewSide);
        } else if (state == -4) {
            SceneStudio::GetInstance()->ShowCameraView(mViewCamera);
        }
        // Sets alpha to 1 everywhere without touching the colours, so pixels left translucent by
        // blending do not let lower layers show through. The scissor test is off for this because
        // a box left by the drawing would confine the clear.
        GlContext::ClearColor(0, 0, 0, 1);
        GlContext::ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
        GlContext::Disable(GL_SCISSOR_TEST);
        GlContext::Clear(GL_COLOR_BUFFER_BIT);
        // The mask must be opened again, or the next frame would write alpha only.
        GlContext::ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        GlContext::Enable(GL_SCISSOR_TEST);
    }
    // 18. outputs
    // an output whose framebuffer cannot be completed is skipped; the
    // on-screen picture still swaps
    RenderOutputs();
    // 19. swap
    eglSwapBuffers(mEglDisplay, mEglSurface);
    if (CheckEGLError("eglSwapBuffers")) {
        ++mSwapErrors;
        LOGE("eglSwapBuffers Errors on Frame %d", count);
        if (mSwapErrors >= kSwapErrorLimit) {
            LOGE("Error Swapping Buffer Excessed! SYSTEM WILL BE REBOOT!!!!");
            ReportError(3, 0, 0);
        }
    } else {
        // Only swap failures in a row count towards the limit.
        mSwapErrors = 0;
    }
    if (mPassTimes) {
        mPassTimes->draw += since(phase);
        ++mPassTimes->passes;
    }
    // 20. release frames
    ReleaseCameraFrames();
    // 21.
    std::fflush(stdout);
    return true;
}

// Does the set-up in spite of its name: EGL, the starting GL state, then the resources. False,
// which ends the thread, is returned only when EGL fails; failed resources are reported and the
// thread goes on.
bool BirdviewModule::Initialized()
{
    LOGI("Birdview Initializing %d", mFramesAvailable.load());
    // Also makes the context current on this thread, which the GL calls below depend on.
    if (!CreateEGLContext()) {
        // the thread ends here; the host hears of it instead of a silent stop
        ReleaseEGLContext();
        ReportError(4, 0, 0);
        return false;
    }
    GlContext::InitGlContext();
    GlContext::ClearColor(0, 0, 0, 0);
    GlContext::Disable(GL_BLEND);
    GlContext::DepthMask(GL_TRUE);
    GlContext::DepthFunc(GL_LEQUAL);
    GlContext::Enable(GL_CULL_FACE);
    GlContext::Enable(GL_DEPTH_TEST);
    GlContext::Enable(GL_SCISSOR_TEST);
    GlContext::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    GlContext::LineWidth(4);

    char path[kPathSize];
    {
        Mutex::Autolock lock(mLock);
        std::memcpy(path, mInitPath, kPathSize);
    }
    RenderFrame* frame = RenderFrame::GetInstance();
    bool ok = false;
    // Up to four attempts, stopping at the first that succeeds.
    for (int i = 0; i < 4 && !ok; ++i) ok = frame->Initialize(path);
    if (!ok) {
        LOGE("Initialization Failed, Please Check Resource File.");
        std::fflush(stdout);
        ReportError(4, 0, 0);
    }
    frame->CallModuleFunction("StateModule", "SetInputState(%s, %f)", "Speed", 1.0);
    frame->CallModuleFunction("StateModule", "SetInputState(%s, %f)", "WheelAngle", 0.0);
    std::printf("Birdview Module Init Done \n");
    std::fflush(stdout);
    LOGI("Birdview Initialized Done %d", mFramesAvailable.load());
    return true;
}

// Tells the scripts about changes only, by comparing a snapshot with the values last sent. The
// lock is held just for the copy, so script calls do not delay updateVehicleState.
void BirdviewModule::ForwardVehicleState()
{
    VehicleState now;
    {
        std::lock_guard<std::mutex> lock(mVehicleLock);
        now = mVehicleState;
    }
    VehicleState& sent = mSentVehicleState;
    RenderFrame* frame = RenderFrame::GetInstance();
    auto call = [frame](const char* format, auto... args) {
        frame->CallModuleFunction("StateModule", format, args...);
    };
    // Speed is compared in whole units: 50.2 to 50.9 sends nothing, 51.4 is sent as 51.4 and
    // remembered as 51.
    if (std::trunc(now.kmPerHour) != std::trunc(sent.kmPerHour)) {
        call("SetInputState(%s, %f)", "Speed", double(now.kmPerHour));
        sent.kmPerHour = std::trunc(now.kmPerHour);
    }
    // Compared with the last angle sent, not the last one read, so slow turning adds up: after 0
    // was sent, 0.06 is held back and 0.12 goes out.
    if (std::fabs(now.wheelDegree - sent.wheelDegree) > 0.1f) {
        call("SetInputState(%s, %f)", "WheelAngle", double(now.wheelDegree));
        sent.wheelDegree = now.wheelDegree;
    }
    const struct {
        const char* name;
        int32_t VehicleState::*field;
    } singles[] = {{"HeadLight", &VehicleState::headLightState}, {"Gear", &VehicleState::gearState},
                   {"DowState", &VehicleState::dowState},        {"FcwState", &VehicleState::fcwState},
                   {"FsnState", &VehicleState::fsnState}};
    for (const auto& s : singles) {
        if (now.*s.field == sent.*s.field) continue;
        call("SetInputState(%s, %d)", s.name, int64_t{now.*s.field});
        sent.*s.field = now.*s.field;
    }
    auto elements = [&](const char* name, const int32_t* current, int32_t* last, int count) {
        for (int i = 0; i < count; ++i) {
            if (current[i] == last[i]) continue;
            // Script indexes start at 1, so a change of doorState[2] to 1 is passed as value 1,
            // element 3.
            call("SetInputState(%s, %d, %d)", name, int64_t{current[i]}, int64_t{i + 1});
            last[i] = current[i];
        }
    };
    // These counts must not exceed the arrays in VehicleState, as the helper receives bare
    // pointers and cannot check them.
    elements("BsdState", now.bsdState, sent.bsdState, 8);
    elements("Door", now.doorState, sent.doorState, 8);
    elements("Radar", now.radarState, sent.radarState, 32);
}

// ---- EGL and the display ----

bool BirdviewModule::CreateWindowSurface(ANativeWindow* window)
{
    mEglSurface = platform_egl_create_window_surface(mEglDisplay, mEglConfig, window, nullptr);
    if (mEglSurface == EGL_NO_SURFACE) {
        LOGE("First Step Create Surface Error !\n");
        // A second attempt without a window. If it succeeds the function still returns true, so
        // success does not mean that the surface belongs to the window passed in.
        mEglSurface = platform_egl_create_window_surface(mEglDisplay, mEglConfig, nullptr, nullptr);
        if (mEglSurface == EGL_NO_SURFACE) {
            LOGE("Second Step Create Surface Error !\n");
            return false;
        }
    }
    if (window) window->setSwapInterval(0);
    return true;
}

// Draws into the preview window if one is set, otherwise into a full-screen layer created here.
// Each failure returns at once and leaves partly made objects behind; the caller clears them with
// ReleaseEGLContext.
bool BirdviewModule::CreateEGLContext()
{
    // The last argument, 0, keeps a value already in the environment.
    setenv("EGL_PLATFORM", "surfaceless", 0);
    mEglDisplay = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ANativeWindow* window = mPreviewWindow;
    if (window) {
        LOGI("Use Surface Window");
    } else {
        LOGI("Use Native Window");
        mComposerClient = new SurfaceComposerClient;
        sp<IBinder> display = SurfaceComposerClient::getInternalDisplayToken();
#if HEADUNIT_PLATFORM_LEVEL == 29
        DisplayInfo info;
        if (SurfaceComposerClient::getDisplayInfo(display, &info) != OK) {
            LOGE("SurfaceComposerClient::getDisplayInfo() failed!\n");
            return false;
        }
        int32_t w = int32_t(info.w), h = int32_t(info.h);
        // The reported size is that of the unrotated panel: 1920x1080 turned by 90 degrees needs a
        // layer of 1080x1920.
        if (info.orientation == DISPLAY_ORIENTATION_90 || info.orientation == DISPLAY_ORIENTATION_270)
            std::swap(w, h);
#else
        ui::DisplayMode mode;
        ui::DisplayState displayState;
        if (SurfaceComposerClient::getActiveDisplayMode(display, &mode) != OK) {
            LOGE("ERROR: unable to get active display mode\n");
            return false;
        }
        if (SurfaceComposerClient::getDisplayState(display, &displayState) != OK) {
            LOGE("ERROR: unable to get display state\n");
            return false;
        }
        int32_t w = mode.resolution.width, h = mode.resolution.height;
        if (displayState.orientation == ui::Rotation::Rotation90 ||
            displayState.orientation == ui::Rotation::Rotation270)
            std::swap(w, h);
#endif
        LOGI("Build-in Display Size %dx%d", w, h);
        char name[64];
        std::snprintf(name, sizeof name, "BirdviewSurface%d", int(getpid()));
#if HEADUNIT_PLATFORM_LEVEL == 29
        mSurfaceControl = mComposerClient->createSurface(String8(name), uint32_t(w), uint32_t(h),
                                                         HAL_PIXEL_FORMAT_RGBA_8888, SurfaceComposerClient::eOpaque,
                                                         static_cast<SurfaceControl*>(nullptr));
#else
        mSurfaceControl = mComposerClient->createSurface(String8(name), uint32_t(w), uint32_t(h),
                                                         HAL_PIXEL_FORMAT_RGBA_8888, SurfaceComposerClient::eOpaque);
#endif
        if (!mSurfaceControl) {
            LOGE("ERROR: unable to create the layer\n");
            return false;
        }
        SurfaceComposerClient::Transaction().setAlpha(mSurfaceControl, 1.0f).setLayer(mSurfaceControl, mLayerZ).apply();
        {
            Mutex::Autolock lock(mLock);
            // The state may have been set before the layer existed, when SetLayerShown had nothing
            // to act on.
            SetLayerShown(mBvState != -2 && mBvState != -1);
        }
        mSurface = mSurfaceControl->getSurface();
        // A bare pointer: mSurface owns the window and has to outlive the EGL surface made from
        // it.
        window = mSurface.get();
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(mEglDisplay, &major, &minor)) {
        LOGE("Error on eglInitialize\n");
        return false;
    }
    LOGI("EGL Initialized With Version %d.%d\n", major, minor);
    EGLint count = 0;
    if (!platform_egl_choose_config(mEglDisplay, kConfigRequest, &mEglConfig, 1, &count) || count != 1) {
        LOGE("Egl Choosee Config %d\n", eglGetError());
        return false;
    }
    // A config that matches the window's own format is preferred; without a known format or a
    // match, the first choice stays.
    int format = ANativeWindow_getFormat(window);
    if (format > 0)
        if (EGLConfig matching = platform_egl_select_config_for_format(mEglDisplay, kConfigRequest, format))
            mEglConfig = matching;
    if (!CreateWindowSurface(window)) return false;
    eglBindAPI(EGL_OPENGL_ES_API);
    mEglContext = eglCreateContext(mEglDisplay, mEglConfig, EGL_NO_CONTEXT, kContextRequest);
    if (mEglContext == EGL_NO_CONTEXT) {
        LOGE("Cannot Create Egl Context!!!");
        return false;
    }
    eglSwapInterval(mEglDisplay, 0);
    // The actual surface size, used for the viewport and for turning touch points into fractions.
    eglQuerySurface(mEglDisplay, mEglSurface, EGL_WIDTH, &mWidth);
    eglQuerySurface(mEglDisplay, mEglSurface, EGL_HEIGHT, &mHeight);
    return eglMakeCurrent(mEglDisplay, mEglSurface, mEglSurface, mEglContext) == EGL_TRUE;
}

void BirdviewModule::ResetRenderSurface()
{
    LOGI("ResetRenderSurface");
    // A surface that is still current would only be marked for deletion, so it is unbound first.
    // The context is kept, and with it the GL objects that belong to it.
    eglMakeCurrent(mEglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, mEglContext);
    if (mEglSurface != EGL_NO_SURFACE) eglDestroySurface(mEglDisplay, mEglSurface);
    mEglSurface = EGL_NO_SURFACE;
    ANativeWindow* window = mPreviewWindow;
    // Without a window there is no surface, and FrameLoop idles at its surface check until
    // SetPreviewWindow supplies one.
    if (!window) return;
    if (!CreateWindowSurface(window)) return;
    eglQuerySurface(mEglDisplay, mEglSurface, EGL_WIDTH, &mWidth);
    eglQuerySurface(mEglDisplay, mEglSurface, EGL_HEIGHT, &mHeight);
    eglMakeCurrent(mEglDisplay, mEglSurface, mEglSurface, mEglContext);
}

// Works on a half-finished set-up too, since each handle is checked. Textures go first, while
// their context exists, and the layer goes last, after the EGL surface that draws into it.
void BirdviewModule::ReleaseEGLContext()
{
    if (mEglDisplay != EGL_NO_DISPLAY) {
        if (mEglContext != EGL_NO_CONTEXT) {
            // the camera textures belong to this context
            VideoTextureManager::GetInstance()->Release();
            eglMakeCurrent(mEglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(mEglDisplay, mEglContext);
        }
        if (mEglSurface != EGL_NO_SURFACE) eglDestroySurface(mEglDisplay, mEglSurface);
        platform_egl_terminate(mEglDisplay);
    }
    // FrameLoop and SetPreviewWindow both read an empty context handle as "not initialised".
    mEglContext = EGL_NO_CONTEXT;
    mEglSurface = EGL_NO_SURFACE;
    mEglDisplay = EGL_NO_DISPLAY;
    mSurface.clear();
    mSurfaceControl.clear();
    mComposerClient.clear();
}

void BirdviewModule::SetPreviewWindow(ANativeWindow* window)
{
    Mutex::Autolock lock(mLock);
    if (window == mPreviewWindow) return;
    mPreviewWindow = window;
    mSurfaceResetRequested = true;
    // Before initialisation nobody has to wait: the set-up reads mPreviewWindow itself.
    if (mEglContext == EGL_NO_CONTEXT) return;
    while (mSurfaceResetRequested && !mSleeping && !mThreadEnded) mCond.wait(mLock);
}

void BirdviewModule::setWindowZOrder(RelativeLayer& relativeTo, int z)
{
    LOGI("Set Releate Layer Z %d", z);
    // Remembered even without a layer, because CreateEGLContext applies it when the layer is made.
    mLayerZ = z;
    if (!mSurfaceControl) return;
    SurfaceComposerClient::Transaction t;
    if (relativeTo) t.setRelativeLayer(mSurfaceControl, relativeTo, z);
    else t.setLayer(mSurfaceControl, z);
    t.apply();
}

void BirdviewModule::SetWindowSize(int x, int y, int width, int height)
{
    LOGI("SetWindowSize %d %d %d %d", x, y, width, height);
    mScreenSizeChanged = true;
    // Without a layer of its own the module leaves position and size as they are; the size then
    // comes from the EGL surface.
    if (!mSurfaceControl) return;
    mWindowX = x;
    mWindowY = y;
    mWidth = width;
    mHeight = height;
    SurfaceComposerClient::Transaction()
        .setSize(mSurfaceControl, uint32_t(width), uint32_t(height))
        .setPosition(mSurfaceControl, float(x), float(y))
        .apply();
    // Resizing the layer does not resize its buffers, so the queue is told the new default as
    // well.
    mSurfaceControl->updateDefaultBufferSize(uint32_t(width), uint32_t(height));
}

// eglGetError returns one code and resets it, so the loop ends once EGL_SUCCESS comes back. True
// means that at least one error was logged.
bool BirdviewModule::CheckEGLError(const char* name)
{
    bool any = false;
    for (EGLint error = eglGetError(); error != EGL_SUCCESS; error = eglGetError()) {
        LOGE("after %s() EglError (0x%x)\n", name, error);
        any = true;
    }
    return any;
}

// ---- cameras ----

void BirdviewModule::SleepUntilAcknowledged()
{
    if (mSleeping) return;
    // The caller holds mLock. The wait gives it up, so the render thread can reach its sleep step,
    // and it is held again afterwards, so the cameras can be changed while that thread is parked.
    mSleeping = true;
    mCond.broadcast();
    if (isRunning()) mCond.wait(mLock);  // the render thread releases its textures, then signals
}

// Puts the render thread to sleep, builds a new queue and only then replaces the camera's old one.
// An error on the way returns null with the old queue still in place.
sp<Surface> BirdviewModule::getCameraSurface(int camera, int width, int height)
{
    LOGI("Generate Camera %d Surface %d %d", camera, width, height);
    if (camera < 0 || camera >= kCameras || width <= 0 || height <= 0) return nullptr;
    Mutex::Autolock lock(mLock);
    SleepUntilAcknowledged();
    CameraInput& input = mCameras[camera];
    sp<IGraphicBufferProducer> producer;
    sp<IGraphicBufferConsumer> consumerEnd;
    BufferQueue::createBufferQueue(&producer, &consumerEnd);
    consumerEnd->setConsumerName(String8::format("BirdviewCameraSource%d", camera));
    sp<BufferItemConsumer> consumer(new BufferItemConsumer(consumerEnd, kCameraUsage, kMaxAcquired, true));
    // Both listeners are set before the surface is handed out, so no frame from the new producer
    // goes uncounted.
    consumer->setFrameAvailableListener(this);
    consumer->setBufferFreedListener(this);
    status_t err = consumer->setDefaultBufferSize(uint32_t(width), uint32_t(height));
    if (err == OK) err = consumer->setDefaultBufferFormat(kDefaultFormat);
    if (err != OK) {
        LOGE("%s: Unable to setDefaultBufferSize to surface, error %s (%d).", "getCameraSurface",
             std::strerror(-err), err);
        return nullptr;
    }
    if ((err = consumer->setDefaultBufferDataSpace(kDefaultDataSpace)) != OK) {
        LOGE("%s: Unable to setDefaultBufferDataSpace to surface, error %s (%d).", "getCameraSurface",
             std::strerror(-err), err);
        return nullptr;
    }
    sp<Surface> surface(new Surface(producer, true));
    if ((err = native_window_set_buffers_format(surface.get(), HAL_PIXEL_FORMAT_YV12)) != OK) {
        LOGE("%s: Unable to set buffer format, error %s (%d).", "getCameraSurface", std::strerror(-err), err);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> slotLock(mSlotLock);
        // The table is created once and reused for later surfaces. The slot lock is needed because
        // onBufferFreed looks at it without holding mLock.
        if (!input.slots) input.slots.reset(new CameraSlotTable);
    }
    // Called after the slot lock has been left: onBufferFreed takes that lock, and a std::mutex
    // cannot be locked twice by one thread.
    if (input.consumer) input.consumer->abandon();  // the old queue's buffers are freed
    input.width = width;
    input.height = height;
    input.producer = producer;
    input.consumerEnd = consumerEnd;
    input.consumer = consumer;
    input.surface = surface;
    VideoTextureManager::GetInstance()->SetPixelFormat(HAL_PIXEL_FORMAT_YV12);
    mNoFrameCount = 0;
    // Only camera 0 wakes the thread. With several cameras its surface has to be requested last,
    // because a later request for another camera puts the thread back to sleep.
    if (camera == 0) {
        mSleeping = false;
        LOGI("Waking up birdview rendering thread");
        mCond.broadcast();
    }
    LOGI("Return Surface %p", static_cast<void*>(surface.get()));
    input.holdsFrame = false;
    return surface;
}

// Leaves the render thread asleep; asking for the surface of camera 0 wakes it again. The slot
// tables are emptied but not deleted.
void BirdviewModule::releaseCameraSurface()
{
    LOGI("releaseCameraSurface");
    Mutex::Autolock lock(mLock);
    SleepUntilAcknowledged();
    for (auto& input : mCameras) {
        if (!input.consumer) continue;
        // With the listeners removed first, abandoning the queue sends no callbacks here; FreeAll
        // below deals with the whole table at once.
        input.consumer->setFrameAvailableListener(nullptr);
        input.consumer->setBufferFreedListener(nullptr);
        input.consumer->abandon();
        input.consumer.clear();
        input.surface.clear();
        input.width = input.height = 0;
        input.holdsFrame = false;
        std::lock_guard<std::mutex> slotLock(mSlotLock);
        if (input.slots) input.slots->FreeAll();
    }
}

// Called from the producer side, so it only raises the atomic counter and leaves the acquiring to
// the render thread.
void BirdviewModule::onFrameAvailable(const BufferItem&) { ++mFramesAvailable; }

// Searches the cameras' tables until one knows the buffer. It only marks the slot; textures are
// released through the callback in LocateCameraBuffer, on the thread that has the GL context.
void BirdviewModule::onBufferFreed(const wp<GraphicBuffer>& buffer)
{
    std::lock_guard<std::mutex> lock(mSlotLock);
    for (int i = 0; i < kCameras; ++i) {
        if (!mCameras[i].slots) continue;
        int slot = mCameras[i].slots->MarkFreed(buffer.unsafe_get());
        if (slot >= 0) {
            LOGI("On Graphic Buffer Freeing %d", slot);
            return;
        }
    }
    LOGI("Cannot Located Buffer To Freed");
}

// Finds the table slot for the frame just acquired and returns it, or -1 if the table is absent,
// the size is wrong or no slot is found.
int BirdviewModule::LocateCameraBuffer(int camera)
{
    CameraInput& input = mCameras[camera];
    std::lock_guard<std::mutex> lock(mSlotLock);
    if (!input.slots) return -1;
    const sp<GraphicBuffer>& acquired = input.acquired.mGraphicBuffer;
    // A 1280x736 buffer is refused when 1280x720 was requested. A null buffer skips this test and
    // is left to Locate.
    if (acquired && (int32_t(acquired->getWidth()) != input.width || int32_t(acquired->getHeight()) != input.height)) {
        LOGE("Camera %d Buffer %ux%u Is Not The Requested %dx%d", camera, acquired->getWidth(),
             acquired->getHeight(), input.width, input.height);
        return -1;  // the script would read the picture with the wrong size
    }
    int slot = input.slots->Locate(camera, input.acquired, [camera](int s) {
        VideoTextureManager::GetInstance()->ReleaseTexture(VideoTexture420SPAndroidExt::IndexOf(camera, s));
    });
    if (slot < 0) return -1;
    android_ycbcr ycbcr{};
    const sp<GraphicBuffer>& buffer = (*input.slots)[slot].item.mGraphicBuffer;
    if (buffer->lockYCbCr(GRALLOC_USAGE_SW_READ_OFTEN, &ycbcr) == OK) {
        input.slots->SetLuma(slot, static_cast<const uint8_t*>(ycbcr.y));
        buffer->unlock();
    } else {
        LOGE("Error To Lock Graphic Buffer %d", slot);
    }
    return slot;
}

// Runs after the swap, so a producer cannot refill a buffer while the pass still draws from it.
// Clearing acquired drops the reference, and holdsFrame = false lets the next pass ask for a new
// frame.
void BirdviewModule::ReleaseCameraFrames()
{
    for (auto& input : mCameras) {
        if (input.passSlot < 0) continue;
        if (input.consumer) input.consumer->releaseBuffer(input.acquired);
        input.acquired = BufferItem();
        input.holdsFrame = false;
        input.passSlot = -1;
    }
}

}  // namespace android
