#pragma once
// The renderer's one object per display: its render thread does all EGL,
// GL and Lua work; callers reach it through single-slot mailboxes, camera
// surfaces and state calls.

#include <EGL/egl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CameraInput.h"
#include "OutputBuffer.h"
#include "gui/SurfaceComposerClient.h"
#include "utils/Thread.h"

// what: 2 no camera frame (arg1 camera), 3 rendering or swapping keeps
// failing, 4 initialisation failed.
typedef void (*BirdviewErrorCallback)(int32_t what, int32_t arg1, int32_t arg2);

struct VehicleState {
    float kmPerHour;
    float wheelDegree;
    int32_t headLightState;
    int32_t gearState;
    int32_t doorState[8];
    int32_t radarState[32];
    int32_t bsdState[8];
    int32_t dowState;
    int32_t fcwState;
    int32_t fsnState;
};

// Time as the render thread sees it; tests drive their own.
class RenderClock {
public:
    virtual ~RenderClock() = default;
    // Wall-clock milliseconds (seconds * 1000 + microseconds / 1000), 32 bits.
    virtual uint32_t NowMs();
    virtual void SleepMs(unsigned ms);
};

// Where a render pass spends its time (milliseconds, summed over passes);
// the benchmark reads it.
struct PassTimes {
    double acquire = 0;  // acquiring and placing the camera buffers
    double upload = 0;   // binding the pictures as textures
    double draw = 0;     // the scene, the overlay and the swap
    uint32_t passes = 0;
};

// Mailbox command texts, formatted within size bytes; false (and out left
// empty) when the text would not fit. Paths go into the Lua text as quoted
// string literals, so no path can end the string and run as code.
bool FormatDecryptCommand(char* out, size_t size, const char* source, const char* destination);
// A Lua string literal holding text byte for byte.
std::string LuaQuoted(const char* text);

namespace android {

#if defined(HEADUNIT_PLATFORM_LEVEL) && HEADUNIT_PLATFORM_LEVEL != 29 && HEADUNIT_PLATFORM_LEVEL != 31
#error "HEADUNIT_PLATFORM_LEVEL is 29 or 31"
#endif

// The layer the renderer's layer is placed against: the older platform
// names it by its binder handle, the newer by its layer control.
#if HEADUNIT_PLATFORM_LEVEL == 29
using RelativeLayer = sp<IBinder>;
#else
using RelativeLayer = sp<SurfaceControl>;
#endif

class BirdviewModule : public Thread,
                       public ConsumerBase::FrameAvailableListener,
                       public BufferItemConsumer::BufferFreedListener {
public:
    static constexpr int kCameras = 8;
    static constexpr size_t kPathSize = 256;
    static constexpr size_t kCommandSize = 8192;
    static constexpr uint32_t kNoFramePolls = 1500;
    static constexpr uint32_t kRenderErrorLimit = 201;
    static constexpr uint32_t kSwapErrorLimit = 121;

    explicit BirdviewModule(int unused);
    ~BirdviewModule() override;

    void SetErrorCallback(BirdviewErrorCallback callback) { mErrorCallback = callback; }
    void SetClock(RenderClock* clock) { mClock = clock ? clock : &mRealClock; }
    void SetPassTimes(PassTimes* times) { mPassTimes = times; }
    void startThread();
    void stopThread();
    bool threadLoop() override;

    // Mailboxes.
    void initialize(const char* text);
    void loadSceneScript(const char* path);
    void applyCalibCfg(const char* path);
    void DecryptFile(const char* source, const char* destination);
    void dragControl(int x, int y);
    void scaleControl(int scale);
    void tabControl(int x, int y);
    void doubleDragControl(int, int) {}
    void updateVehicleState(const VehicleState* state);

    // Display state.
    int setBvState(int state);
    int showCameraView(int camera);
    int showSideview(int side);
    int getLayout();
    int getCurrentScene();

    // Display surface.
    void SetPreviewWindow(ANativeWindow* window);
    void setWindowZOrder(RelativeLayer& relativeTo, int z);
    void SetWindowSize(int x, int y, int width, int height);
    bool CheckEGLError(const char* name);

    // Cameras.
    sp<Surface> getCameraSurface(int camera, int width, int height);
    sp<Surface> getCameraSurface(int width, int height) { return getCameraSurface(0, width, height); }
    void releaseCameraSurface();
    void onFrameAvailable(const BufferItem& item) override;
    void onBufferFreed(const wp<GraphicBuffer>& buffer) override;

    // Named outputs (OutputBuffer.cpp), each under the output lock.
    void SetupOutputBuffer(const char* name, int cameraIndex, sp<Surface> surface);
    void UpdateOutputRegion(const char* name, float x, float y, float w, float h);
    void ReleaseOutputBuffer(const char* name);
    void ActivateOutput(const char* name, int interval);
    void ChangeCameraIndex(const char* name, int cameraIndex);
    void ProcessAdasAlgResult(const char* name, void* objects, int count);

    // Read-outs for the host and tests.
    uint32_t GetFrameCount() const { return mFrameCount; }
    int32_t GetWidth() const { return mWidth; }
    int32_t GetHeight() const { return mHeight; }
    sp<SurfaceControl> GetSurfaceControl() const { return mSurfaceControl; }

private:
    bool FrameLoop();
    bool Initialized();
    bool CreateEGLContext();
    void ResetRenderSurface();
    void ReleaseEGLContext();
    bool CreateWindowSurface(ANativeWindow* window);
    void ForwardVehicleState();
    void ReportError(int32_t what, int32_t arg1, int32_t arg2);
    bool NoFramePath();
    int FirstCameraWithoutFrame() const;
    int LocateCameraBuffer(int camera);
    void ReleaseCameraFrames();
    void SleepUntilAcknowledged();  // caller holds mLock
    template <typename Served>
    void WaitServed(Served served);  // caller holds mLock
    void WriteCommand(const char* text);
    void SetLayerShown(bool shown);
    bool RenderOutputs();  // render thread, after the on-screen scene
    void ReleaseOutputs();
    void DropOutputTextures(OutputBuffer& out);

    float mTouchDown[2] = {0, 0};
    float mTouchLast[2] = {0, 0};
    int32_t mWindowX = 0, mWindowY = 0;
    int32_t mWidth = 0, mHeight = 0;
    EGLContext mEglContext = EGL_NO_CONTEXT;
    EGLSurface mEglSurface = EGL_NO_SURFACE;
    EGLDisplay mEglDisplay = EGL_NO_DISPLAY;
    EGLConfig mEglConfig = nullptr;
    sp<SurfaceComposerClient> mComposerClient;
    sp<SurfaceControl> mSurfaceControl;
    sp<Surface> mSurface;
    int32_t mLayerZ = 0;
    ANativeWindow* mPreviewWindow = nullptr;
    Mutex mLock;
    Condition mCond;
    std::atomic<bool> mReleaseRequested{false};  // set by any thread, read by the render thread
    bool mSurfaceResetRequested = false;
    int32_t mPendingScene = -1;
    int32_t mLayout = 1;
    int32_t mViewCamera = 0;
    int32_t mViewSide = 0;
    int32_t mBvState = -2;
    uint32_t mLastFrameTime = 0;
    uint32_t mFpsStartTime = 0;
    std::atomic<uint32_t> mFrameCount{0};
    uint32_t mSwapErrors = 0;
    char mInitPath[kPathSize] = {};
    char mUpdatePath[kPathSize] = {};
    char mCalibPath[kPathSize] = {};
    char* mScriptCommand;
    bool mScreenSizeChanged = true;
    std::atomic<uint32_t> mFramesAvailable{0};
    uint32_t mFramesAcquired = 0;
    bool mSleeping = true;
    bool mThreadEnded = false;
    uint32_t mNoFrameCount = 0;
    uint32_t mRenderErrors = 0;
    std::mutex mVehicleLock;
    VehicleState mVehicleState{};
    VehicleState mSentVehicleState{};
    CameraInput mCameras[kCameras];
    std::mutex mSlotLock;  // the slot tables, between onBufferFreed and the render thread
    BirdviewErrorCallback mErrorCallback = nullptr;
    RenderClock mRealClock;
    RenderClock* mClock = &mRealClock;
    PassTimes* mPassTimes = nullptr;
    std::mutex mOutputLock;
    std::map<std::string, OutputBuffer> mOutputs;
    std::vector<OutputBuffer> mRetiredOutputs;  // released, their GL objects still to free
    GLuint mOutputFramebuffer = 0;
    GLuint mOutputTexture = 0;
    GLuint mOutputProgram = 0;
    int mOutputYuvTarget = -1;  // GL_EXT_YUV_target: -1 not probed yet
};

}  // namespace android
