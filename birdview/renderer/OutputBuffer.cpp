/*
 * Renders camera side views or a composite scene into named buffer queues and lets a client read
 * the frames on the CPU. The client calls through a table of functions: setup builds a queue and
 * hands its Surface to BirdviewModule, RenderOutputs fills and queues buffers on the render
 * thread, and lock and unlock give the client the pixels. The queue ends are kept in gClients
 * under gClientLock, the module's own records in mOutputs under mOutputLock. GL objects of a
 * released output are retired first and deleted later by the render thread. A small ring buffer
 * with fixed element size stands at the end.
 */
#include "OutputBuffer.h"

#include <GLES2/gl2ext.h>
#include <GLES3/gl3.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <android/log.h>

#include "BirdviewModule.h"
#include "GlContext.h"
#include "GlShaderProgram.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "ModWork.h"
#include "RenderFrame.h"
#include "gui/BufferItemConsumer.h"
#include "platform/egl_native_window.h"

using namespace android;

namespace {

// The camera's side view through the region: the region goes to the script
// as a matrix of the math module (light user data is no matrix to it).
void RenderCameraSide(int camera, const Matrix4x4& region)
{
    LuaContext* lua = RenderFrame::GetLuaContext();
    lua_State* L = lua ? lua->GetState() : nullptr;
    // Room for the function and its three arguments.
    if (!L || !lua_checkstack(L, 4)) return;
    // Every path after this ends in lua_settop(base), which drops whatever is left: a global that
    // is no function, or the error message of a failed call.
    const int base = lua_gettop(L);
    if (lua_getglobal(L, "Mesh_RenderSide") == LUA_TFUNCTION) {
        lua_pushinteger(L, camera);
        *MathWork::PushMatrix(L) = region;
        lua_pushboolean(L, 0);
        // A script error is caught and logged here, so the remaining outputs of the same pass are
        // still rendered.
        if (lua_pcall(L, 3, 0, 0) != LUA_OK)
            __android_log_print(ANDROID_LOG_ERROR, "BirdviewOutput", "Mesh_RenderSide: %s",
                                lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(no message)");
    }
    lua_settop(L, base);
}

const char kTag[] = "OutputBufferInterface";
const char kModuleTag[] = "BirdviewModule";
constexpr uint32_t kOutputDataSpace = 0x8C20000;
constexpr uint64_t kOutputUsage = 0x303;
// The limit handed to CpuConsumer; LockOutputBufferImp itself keeps at most one frame locked per
// output.
constexpr int kMaxLocked = 3;
constexpr int kCompositeScene = 28;
// The one format the GPU path renders into directly; with any other, RenderOutputs goes through
// the shared texture.
constexpr int kRgb888 = 3;

#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)
#define MLOGI(...) __android_log_print(ANDROID_LOG_INFO, kModuleTag, __VA_ARGS__)
#define MLOGE(...) __android_log_print(ANDROID_LOG_ERROR, kModuleTag, __VA_ARGS__)

// Both ends of one buffer queue. The Surface wraps the producer for the renderer, cpuConsumer
// wraps the consumer for the client, and locked describes a frame only while holdsLock is true.
struct SurfaceProducer {
    sp<Surface> surface;
    sp<IGraphicBufferProducer> producer;
    sp<IGraphicBufferConsumer> consumer;
    sp<CpuConsumer> cpuConsumer;
    CpuConsumer::LockedBuffer locked;
    bool holdsLock = false;
};

// The frame pump sets outputs up from its command thread while its pump
// threads lock and unlock: the map takes a lock of its own.
std::mutex gClientLock;
std::map<std::string, SurfaceProducer> gClients;
sp<BirdviewModule> gModule;

// Returns a strong reference taken under the lock, so the module stays alive during the caller's
// use even if ReleaseOutputBufferInterface clears gModule meanwhile.
sp<BirdviewModule> Module()
{
    std::lock_guard<std::mutex> lock(gClientLock);
    return gModule;
}

void SetupOutputBufferImp(const char* name, int cameraIndex, int width, int height, int format)
{
    if (!name) return;
    sp<BirdviewModule> module;
    sp<Surface> surface;
    {
        std::lock_guard<std::mutex> lock(gClientLock);
        // A name already in use keeps its queue; its size or format changes only after a release
        // and a new setup.
        if (gClients.count(name)) return;
        // the shared intermediate texture holds at most 2048 x 2048
        if (width <= 0 || height <= 0 || width > kOutputTextureSize || height > kOutputTextureSize) {
            LOGE("%s: Unable to setDefaultBufferSize to surface, error %s (%d).", "SetupOutputBufferImp",
                 "Bad value", BAD_VALUE);
            return;
        }
        // Local until every step has succeeded: an early return destroys the half-built queue and
        // leaves no entry behind.
        SurfaceProducer p;
        BufferQueue::createBufferQueue(&p.producer, &p.consumer);
        p.consumer->setConsumerName(String8(name));
        p.cpuConsumer = new CpuConsumer(p.consumer, kMaxLocked, true);
        // Size and format are set on the queue before the module sees the Surface, because
        // BirdviewModule::SetupOutputBuffer queries them from it.
        status_t err = p.cpuConsumer->setDefaultBufferSize(width, height);
        if (err != OK) {
            LOGE("%s: Unable to setDefaultBufferSize to surface, error %s (%d).", "SetupOutputBufferImp",
                 std::strerror(-err), err);
            return;
        }
        err = p.consumer->setDefaultBufferDataSpace(kOutputDataSpace);
        if (err != OK) {
            LOGE("%s: Unable to setDefaultBufferDataSpace to surface, error %s (%d).", "SetupOutputBufferImp",
                 std::strerror(-err), err);
            return;
        }
        p.surface = new Surface(p.producer, true);
        err = p.surface->setBuffersFormat(format);
        if (err != OK) {
            LOGE("%s: Unable to set buffer format, error %s (%d).", "SetupOutputBufferImp", std::strerror(-err), err);
            return;
        }
        // Copied before p is moved into the map, since the module is called with it after the lock
        // is gone.
        surface = p.surface;
        gClients.emplace(name, std::move(p));
        module = gModule;
    }
    // Called outside gClientLock, as in the release functions; the module takes mOutputLock
    // itself, and the two locks are thus not nested here.
    if (module) module->SetupOutputBuffer(name, cameraIndex, surface);
}

void UpdateOutputRegionImp(const char* name, float x, float y, float w, float h)
{
    if (sp<BirdviewModule> module = Module(); module && name) module->UpdateOutputRegion(name, x, y, w, h);
}

void ReleaseOutputBufferImp(const char* name)
{
    if (!name) return;
    sp<BirdviewModule> module;
    {
        std::lock_guard<std::mutex> lock(gClientLock);
        if (!gClients.count(name)) return;
        module = gModule;
    }
    // The module lets go of the Surface before the queue is destroyed below.
    if (module) module->ReleaseOutputBuffer(name);
    std::lock_guard<std::mutex> lock(gClientLock);
    // Looked up again because the lock was released in between and another thread may have erased
    // the entry.
    auto it = gClients.find(name);
    if (it == gClients.end()) return;
    // A frame the client still holds is given back before its consumer goes; the pointer the
    // client got from the lock call is invalid from here on.
    if (it->second.holdsLock) it->second.cpuConsumer->unlockBuffer(it->second.locked);
    gClients.erase(it);
}

void ActivateOutputImp(const char* name, int interval)
{
    if (sp<BirdviewModule> module = Module(); module && name) module->ActivateOutput(name, interval);
}

// Hands out the next queued frame. The pointer is valid until the frame is unlocked or the output
// released; null means an unknown name, a frame still locked, or no frame ready.
unsigned char* LockOutputBufferImp(const char* name)
{
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lock(gClientLock);
    auto it = gClients.find(name);
    // one locked frame per output: the record of the last one is single
    if (it == gClients.end() || it->second.holdsLock) return nullptr;
    if (it->second.cpuConsumer->lockNextBuffer(&it->second.locked) != OK) return nullptr;
    it->second.holdsLock = true;
    return it->second.locked.data;
}

// Only meaningful between lock and unlock; without a locked frame it returns 0.
int GetLockedStrideImp(const char* name)
{
    if (!name) return 0;
    std::lock_guard<std::mutex> lock(gClientLock);
    auto it = gClients.find(name);
    if (it == gClients.end() || !it->second.holdsLock) return 0;
    return int(it->second.locked.stride);
}

void UnlockOutputBufferImp(const char* name)
{
    if (!name) return;
    std::lock_guard<std::mutex> lock(gClientLock);
    auto it = gClients.find(name);
    // an unlock without a lock would hand the consumer a stale record
    if (it == gClients.end() || !it->second.holdsLock) return;
    it->second.cpuConsumer->unlockBuffer(it->second.locked);
    it->second.holdsLock = false;
    // Clears the old data pointer and stride along with the flag.
    it->second.locked = CpuConsumer::LockedBuffer();
}

void ProcessResultImp(const char* name, void* objects, int count)
{
    if (sp<BirdviewModule> module = Module(); module && name) module->ProcessAdasAlgResult(name, objects, count);
}

void ChangeCameraIndexImp(const char* name, int cameraIndex)
{
    if (sp<BirdviewModule> module = Module(); module && name) module->ChangeCameraIndex(name, cameraIndex);
}

const char kYuvVertex[] =
    "//yuv_target.vert\n"
    "#version 300 es\n"
    "layout(location = 0) in vec4 vPosition;\n"
    "layout(location = 1) in vec2 vTexCoords;\n"
    "out vec2 texCoords;\n"
    "void main() { texCoords = vTexCoords; gl_Position = vPosition; }\n";
// The conversion happens as the colour is written, through the extension's rgb_2_yuv, so this
// source is compiled only where HasYuvTarget found the extension.
const char kYuvFragment[] =
    "//yuv_target.frag\n"
    "#version 300 es\n"
    "#extension GL_EXT_YUV_target : require\n"
    "precision mediump float;\n"
    "uniform sampler2D textureRGB;\n"
    "in vec2 texCoords;\n"
    "layout(yuv) out vec4 color;\n"
    "void main() {\n"
    "    vec4 rgba = texture(textureRGB, texCoords);\n"
    "    color = vec4(rgb_2_yuv(rgba.rgb, itu_601_full_range), rgba.a);\n"
    "}\n";

// Needs a current GL context; a null string counts as no extension. RenderOutputs asks once and
// keeps the answer in mOutputYuvTarget.
bool HasYuvTarget()
{
    const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    return extensions && std::strstr(extensions, "GL_EXT_YUV_target") != nullptr;
}

// Works on whichever external texture is bound at the moment, so the caller binds it first. The
// entry point is looked up on the first call and then kept.
void AttachImage(EGLImageKHR image)
{
    static auto target = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
        eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    if (target) target(GL_TEXTURE_EXTERNAL_OES, image);
}

}  // namespace

OutputBufferInterface gOutputBufferInterface = {};

OutputBufferInterface* InitializeOutputBuffer(const sp<BirdviewModule>& module)
{
    std::lock_guard<std::mutex> lock(gClientLock);
    gModule = module;
    // The initialisers are positional: a function moved here without the same move in the struct
    // ends up in the wrong slot.
    gOutputBufferInterface = {SetupOutputBufferImp,  UpdateOutputRegionImp, ReleaseOutputBufferImp,
                              ActivateOutputImp,     LockOutputBufferImp,   UnlockOutputBufferImp,
                              ProcessResultImp,      ChangeCameraIndexImp,  GetLockedStrideImp};
    return &gOutputBufferInterface;
}

void ReleaseOutputBufferInterface()
{
    std::map<std::string, SurfaceProducer> clients;
    sp<BirdviewModule> module;
    {
        std::lock_guard<std::mutex> lock(gClientLock);
        // Taking the whole map under the lock leaves other threads an empty one; the slower
        // release work then runs on the local copy without the lock.
        clients.swap(gClients);
        module = gModule;
        gModule.clear();
    }
    for (auto& [name, client] : clients) {
        if (module) module->ReleaseOutputBuffer(name.c_str());
        // As in ReleaseOutputBufferImp, a held frame goes back before the consumer is destroyed,
        // which happens when clients leaves scope.
        if (client.holdsLock) client.cpuConsumer->unlockBuffer(client.locked);
    }
}

namespace android {

void BirdviewModule::SetupOutputBuffer(const char* name, int cameraIndex, sp<Surface> surface)
{
    std::lock_guard<std::mutex> lock(mOutputLock);
    MLOGI("Setup Output Buffer %s %d", name, cameraIndex);
    if (mOutputs.count(name) || !surface) return;
    OutputBuffer out;
    out.cameraIndex = cameraIndex;
    out.surface = surface;
    // Read once here and used for each dequeueBuffer and viewport afterwards.
    surface->query(NATIVE_WINDOW_FORMAT, &out.format);
    surface->query(NATIVE_WINDOW_WIDTH, &out.width);
    surface->query(NATIVE_WINDOW_HEIGHT, &out.height);
    MLOGI("Setup OutputBufferInterface %s %d Size %dx%d Format %x", name, cameraIndex, out.width, out.height,
          out.format);
    mOutputs.emplace(name, std::move(out));
}

void BirdviewModule::UpdateOutputRegion(const char* name, float x, float y, float w, float h)
{
    std::lock_guard<std::mutex> lock(mOutputLock);
    auto it = mOutputs.find(name);
    if (it == mOutputs.end()) return;
    Matrix4x4& region = it->second.region;
    region.LoadIdentity();
    region.Translate(-x, -y, 0);
    // Scales the region to unit size: w = 0.5 gives a factor of 2 across. The minus sign turns y
    // over. Both w and h must be other than zero.
    region.Scale(1 / w, -1 / h, 1);
}

// Only takes the output out of service; the next RenderOutputs or ReleaseOutputs deletes its GL
// objects. The name is free for a new setup as soon as this returns.
void BirdviewModule::ReleaseOutputBuffer(const char* name)
{
    std::lock_guard<std::mutex> lock(mOutputLock);
    auto it = mOutputs.find(name);
    if (it == mOutputs.end()) return;
    it->second.surface->disconnect();
    // its images and textures belong to the render thread's context
    mRetiredOutputs.push_back(std::move(it->second));
    mOutputs.erase(it);
}

void BirdviewModule::ActivateOutput(const char* name, int interval)
{
    std::lock_guard<std::mutex> lock(mOutputLock);
    MLOGI("ActivateOutput %s %d", name, interval);
    auto it = mOutputs.find(name);
    // Zero switches the output off, and negative values are treated the same way.
    if (it != mOutputs.end()) it->second.interval = interval < 0 ? 0 : interval;
}

void BirdviewModule::ChangeCameraIndex(const char* name, int cameraIndex)
{
    std::lock_guard<std::mutex> lock(mOutputLock);
    MLOGI("ChangeCameraIndex %s %d", name, cameraIndex);
    auto it = mOutputs.find(name);
    // Takes effect at the next rendered frame: zero or more picks a camera's side view, a negative
    // index the composite scene.
    if (it != mOutputs.end()) it->second.cameraIndex = cameraIndex;
}

// The pointer must lead to count records laid out as ObjectInfo, because it is cast without a
// check of its contents.
void BirdviewModule::ProcessAdasAlgResult(const char* name, void* objects, int count)
{
    int camera;
    {
        std::lock_guard<std::mutex> lock(mOutputLock);
        auto it = mOutputs.find(name);
        // Without an output of that name, the name itself is read as a number: "4" means camera 4,
        // and text without leading digits means camera 0.
        camera = it != mOutputs.end() ? static_cast<int>(it->second.cameraIndex) : std::atoi(name);
    }
    ModWork::GetInstance()->SetAdasResult(name, camera, static_cast<const ObjectInfo*>(objects), count);
}

// The caller holds mOutputLock and has the GL context current. Handles are reset after deletion,
// so a second call finds nothing to delete and RenderOutputs can build the slots anew.
void BirdviewModule::DropOutputTextures(OutputBuffer& out)
{
    for (int i = 0; i < kOutputSlots; ++i) {
        if (out.textures[i]) GlContext::DeleteTextures(1, &out.textures[i]);
        if (out.images[i]) platform_egl_destroy_image(mEglDisplay, out.images[i]);
        out.textures[i] = 0;
        out.images[i] = EGL_NO_IMAGE_KHR;
        out.buffers[i].clear();
    }
}

void BirdviewModule::ReleaseOutputs()
{
    std::lock_guard<std::mutex> lock(mOutputLock);
    for (auto& out : mRetiredOutputs) DropOutputTextures(out);
    mRetiredOutputs.clear();
    // The outputs stay registered and lose only their GL objects, which the next RenderOutputs
    // creates again.
    for (auto& [name, out] : mOutputs) DropOutputTextures(out);
    if (mOutputFramebuffer) GlContext::DeleteFramebuffers(1, &mOutputFramebuffer);
    if (mOutputTexture) GlContext::DeleteTextures(1, &mOutputTexture);
    mOutputFramebuffer = mOutputTexture = 0;
    // The program came from GlShaderProgram; here only its number is forgotten, so that the next
    // pass asks for it again.
    mOutputProgram = 0;
}

// Runs on the render thread and holds mOutputLock throughout, so setup, release and the other
// setters wait for the pass to end. An output that cannot get its buffer is skipped and the result
// stays true; false is returned only when the framebuffer is incomplete.
bool BirdviewModule::RenderOutputs()
{
    std::lock_guard<std::mutex> lock(mOutputLock);
    for (auto& out : mRetiredOutputs) DropOutputTextures(out);
    mRetiredOutputs.clear();
    for (auto& [name, out] : mOutputs) {
        // 1. rate
        ++out.frameCounter;
        // An interval of 3 renders at counts 3, 6 and 9. Testing for zero first also keeps the
        // modulo from dividing by zero.
        if (out.interval == 0 || out.frameCounter % out.interval != 0) continue;
        // 2. buffer
        sp<IGraphicBufferProducer> producer = out.surface->getIGraphicBufferProducer();
        int slot = -1;
        status_t result = producer->dequeueBuffer(&slot, out.width, out.height, out.format, kOutputUsage);
        // Positive results are flags rather than errors, so only a negative one is a failure. The
        // slot indexes arrays of kOutputSlots entries and must be checked before use.
        if (result < 0 || slot < 0 || slot >= kOutputSlots) {
            if (result >= 0) producer->cancelBuffer(slot);
            continue;
        }
        // 3. shared picture and program; the GPU path needs the YUV-target
        // extension, without it the buffer is filled from the RGBA picture.
        if (mOutputYuvTarget < 0) mOutputYuvTarget = HasYuvTarget() ? 1 : 0;
        const bool direct = mOutputYuvTarget == 1;
        // Three ways result: with the extension, an RGB888 buffer is rendered into directly and
        // other formats are converted by the shader from the shared texture; without it, each
        // format is read back from that texture.
        const bool viaTexture = out.format != kRgb888 || !direct;
        if (viaTexture && !mOutputTexture) {
            GlContext::GenTextures(1, &mOutputTexture);
            GlContext::BindTexture(GL_TEXTURE_2D, mOutputTexture);
            // One texture of the largest allowed size serves all outputs in turn; each uses only
            // the corner of its own width and height.
            GlContext::TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kOutputTextureSize, kOutputTextureSize, 0, GL_RGBA,
                                  GL_UNSIGNED_BYTE, nullptr);
            // The default minifying filter expects mipmaps, and without them the texture would
            // count as incomplete.
            GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            GlContext::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            GlContext::BindTexture(GL_TEXTURE_2D, 0);
        }
        if (direct && out.format != kRgb888 && !mOutputProgram) {
            // The lists end with a null entry instead of carrying a count.
            const char* vertex[] = {kYuvVertex, nullptr};
            const char* fragment[] = {kYuvFragment, nullptr};
            const char* attributes[] = {"vPosition", "vTexCoords", nullptr};
            mOutputProgram = GlShaderProgram::GetInstance().CreateProgramBySource(vertex, fragment, attributes);
        }
        // 4. the slot's buffer, image and texture
        sp<GraphicBuffer> buffer;
        if (producer->requestBuffer(slot, &buffer) != OK || !buffer) {
            MLOGE("Failed To Request Buffer %d", slot);
            // A dequeued slot has to be queued or cancelled on every path, otherwise the queue
            // runs out of buffers.
            producer->cancelBuffer(slot);
            continue;
        }
        // The queue may reallocate a slot's buffer, so the image and texture cached for it are
        // good only while the buffer is the same object.
        if (out.buffers[slot] != buffer) {
            // a new buffer in the slot: the old image showed the old one
            if (out.textures[slot]) GlContext::DeleteTextures(1, &out.textures[slot]);
            if (out.images[slot]) platform_egl_destroy_image(mEglDisplay, out.images[slot]);
            out.textures[slot] = 0;
            out.images[slot] = EGL_NO_IMAGE_KHR;
            out.buffers[slot] = buffer;
        }
        // Made once per slot and reused. If the image fails, the texture stays 0 and creation is
        // tried again the next time the slot comes up.
        if (direct && !out.textures[slot]) {
            out.images[slot] = platform_egl_create_image(mEglDisplay, EGL_NO_CONTEXT, EGL_NATIVE_BUFFER_ANDROID,
                                                         reinterpret_cast<EGLClientBuffer>(buffer->getNativeBuffer()),
                                                         nullptr);
            if (out.images[slot] == EGL_NO_IMAGE_KHR) {
                MLOGE("Failed To Generate Image KHR %d", slot);
            } else {
                GlContext::GenTextures(1, &out.textures[slot]);
                GlContext::BindTexture(GL_TEXTURE_EXTERNAL_OES, out.textures[slot]);
                AttachImage(out.images[slot]);
                GlContext::TexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                GlContext::TexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                CheckEGLError("glEGLImageTargetTexture2DOES");
                GlContext::BindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
            }
        }
        // 5. framebuffer
        GLint previous = 0;
        // The caller's framebuffer is remembered here and bound again after the output is done.
        GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
        const GLenum slotTarget = GL_TEXTURE_EXTERNAL_OES;
        // One framebuffer is shared by all outputs. It is checked for completeness only at
        // creation, with the first output's target attached, and detached again so that step 6 can
        // attach the right one each time.
        if (!mOutputFramebuffer) {
            GlContext::GenFramebuffers(1, &mOutputFramebuffer);
            GlContext::BindFramebuffer(GL_FRAMEBUFFER, mOutputFramebuffer);
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, viaTexture ? GL_TEXTURE_2D : slotTarget,
                                            viaTexture ? mOutputTexture : out.textures[slot], 0);
            GLenum status = GlContext::CheckFramebufferStatus(GL_FRAMEBUFFER);
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            if (status != GL_FRAMEBUFFER_COMPLETE) {
                __android_log_print(ANDROID_LOG_DEBUG, kModuleTag,
                                    "Offscreen framebuffer not configured successfully (%d)\n", status);
                // Gives everything back before leaving: the framebuffer, the caller's binding and
                // the dequeued slot. With the number at 0, the next pass tries again.
                GlContext::DeleteFramebuffers(1, &mOutputFramebuffer);
                mOutputFramebuffer = 0;
                GlContext::BindFramebuffer(GL_FRAMEBUFFER, previous);
                producer->cancelBuffer(slot);
                return false;
            }
        }
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, mOutputFramebuffer);
        // 6. target
        if (viaTexture)
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mOutputTexture, 0);
        else
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, slotTarget, out.textures[slot], 0);
        // 7. state
        GlContext::Disable(GL_DEPTH_TEST);
        GlContext::Disable(GL_CULL_FACE);
        GlContext::Disable(GL_BLEND);
        GlContext::Viewport(0, 0, out.width, out.height);
        GlContext::Scissor(0, 0, out.width, out.height);
        GlContext::Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // 8. source
        RenderFrame* frame = RenderFrame::GetInstance();
        if (out.cameraIndex >= 0) {
            // The script counts cameras from 1, so index 0 is passed as 1.
            RenderCameraSide(int(out.cameraIndex) + 1, out.region);
        } else {
            // The scene lays itself out by the frame's screen size, so it gets the output's size
            // for this call and the display's own size back right after.
            frame->SetScreenSize(out.width, out.height);
            frame->CallModuleFunction("SceneStudio", "RenderSimpleScene(%d)", int64_t{kCompositeScene});
            frame->SetScreenSize(mWidth, mHeight);
        }
        // 9. conversion
        if (!viaTexture) {
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, slotTarget, 0, 0);
        } else if (!direct) {
            // Has to run while the shared texture is still attached, as that holds the picture to
            // copy; hence the detaching follows it.
            platform_egl_read_into_buffer(buffer->getNativeBuffer());
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        } else {
            // The shared texture is about to be sampled, and sampling a texture that is attached
            // to the bound framebuffer gives undefined results.
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, slotTarget, out.textures[slot], 0);
            // Set once more because the scene's scripts may have changed the state since step 7.
            GlContext::Disable(GL_DEPTH_TEST);
            GlContext::Disable(GL_CULL_FACE);
            GlContext::Disable(GL_BLEND);
            GlContext::Viewport(0, 0, out.width, out.height);
            GlContext::Scissor(0, 0, out.width, out.height);
            GlContext::Clear(GL_COLOR_BUFFER_BIT);
            // The used part of the texture: an output of 1280 x 720 gives s = 0.625 and t =
            // 0.3515625.
            const float s = float(out.width) / kOutputTextureSize, t = float(out.height) / kOutputTextureSize;
            const float positions[] = {-1, -1, 1, -1, -1, 1, 1, 1};
            // The lower corners take t and the upper ones 0, which turns the picture over: the
            // buffer's first row receives the picture's top row.
            const float coords[] = {0, t, s, t, 0, 0, s, 0};
            GlContext::UseProgram(mOutputProgram);
            // With no buffer bound, the pointers below are taken as addresses of the two local
            // arrays; otherwise they would count as offsets into the buffer.
            GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
            GlContext::EnableVertexAttribArray(0);
            GlContext::EnableVertexAttribArray(1);
            GlContext::VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, positions);
            GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, coords);
            GlContext::ActiveTexture(GL_TEXTURE0);
            GlContext::BindTexture(GL_TEXTURE_2D, mOutputTexture);
            GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, slotTarget, 0, 0);
        }
        // 10.
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, previous);
        // 11.
        timespec now{};
        // The frame's timestamp in nanoseconds: 5 s and 20 ns give 5000000020. The seconds are
        // widened to 64 bits before the multiplication so that it cannot overflow a 32-bit time_t.
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (producer->queueBuffer(slot, int64_t{now.tv_sec} * 1000000000LL + now.tv_nsec) != OK)
            MLOGE("Failed To Queue Buffer %d", slot);
    }
    return true;
}

}  // namespace android

// One element always stays unused, so that equal indices can only mean empty: a count of 4 holds 3
// full elements, and 2 is the least that can hold one. A size below 1 becomes 1, and the storage
// starts zeroed.
RingBuffer::RingBuffer(int size, int count)
    : m_size(size > 0 ? size : 1), m_count(count <= 2 ? 2 : count),
      m_storage(new char[size_t(m_size) * size_t(m_count)]())
{
}

RingBuffer::~RingBuffer() { delete[] m_storage; }

// Returns the element to write next without advancing; until PutFull is called, repeated calls
// return the same one. The argument is ignored and the call does not wait: null means full.
char* RingBuffer::GetEmpty(int)
{
    // With a count of 4, read at 0 and write at 3, the next write index would wrap to 0, so the
    // ring is full.
    if ((m_write + 1) % m_count == m_read) return nullptr;
    return m_storage + size_t(m_write) * m_size;
}

void RingBuffer::PutFull(char* element)
{
    // Only the element GetEmpty currently hands out moves the index; other pointers are ignored.
    if (element == m_storage + size_t(m_write) * m_size) m_write = (m_write + 1) % m_count;
}

// The oldest full element, which stays in the ring until PutEmpty gives it back; null when there
// is none.
char* RingBuffer::GetFull(int)
{
    if (m_read == m_write) return nullptr;
    return m_storage + size_t(m_read) * m_size;
}

void RingBuffer::PutEmpty(char* element)
{
    if (element && element == m_storage + size_t(m_read) * m_size) m_read = (m_read + 1) % m_count;
}

// Adding m_count keeps the difference from going negative after a wrap: count 4, write 1 and read
// 3 give 6 - 4 = 2.
int RingBuffer::GetPendingCount() const { return (m_count + m_write - m_read) % m_count; }

// Makes the ring empty without touching the bytes; an element handed out earlier is accepted back
// only if it happens to be at the reset index.
void RingBuffer::Clear() { m_read = m_write = 0; }
