#pragma once
// The display composer as seen by a client: one internal display, layers
// with a surface each, and transactions that change layers atomically.
// This machine has no compositor; the stand-in keeps the layers' state and
// a record of the transactions applied, which tests and the demo read
// through ComposerRecord().

#include <string>
#include <vector>

#include "gui/Surface.h"

namespace android {

class IBinder : public virtual RefBase {};

namespace ui {
struct Size {
    int32_t width = 0, height = 0;
};
enum class Rotation { Rotation0 = 0, Rotation90 = 1, Rotation180 = 2, Rotation270 = 3 };
struct DisplayMode {
    Size resolution;
    float refreshRate = 60.f;
};
struct DisplayState {
    Rotation orientation = Rotation::Rotation0;
    Size layerStackSpaceRect;
};
}  // namespace ui

// The older platform's display record (getDisplayInfo).
struct DisplayInfo {
    uint32_t w = 0, h = 0;
    uint8_t orientation = 0;  // DISPLAY_ORIENTATION_*
    float fps = 60.f;
};
enum { DISPLAY_ORIENTATION_0 = 0, DISPLAY_ORIENTATION_90 = 1, DISPLAY_ORIENTATION_180 = 2, DISPLAY_ORIENTATION_270 = 3 };

struct LayerMetadata {};

class SurfaceControl : public RefBase {
public:
    sp<Surface> getSurface() const { return m_surface; }
    // Sets the size of the buffers the layer's surface gets.
    void updateDefaultBufferSize(uint32_t width, uint32_t height);
    int id() const { return m_id; }
    const std::string& name() const { return m_name; }
    // The layer's binder handle, as the older platform names a layer.
    sp<IBinder> getHandle() const { return m_handle; }
    // The live control whose address handle is (as Java holds it), or null.
    static sp<SurfaceControl> FromHandle(int64_t handle);

private:
    friend class SurfaceComposerClient;
    SurfaceControl(int id, std::string name, uint32_t width, uint32_t height, PixelFormat format);
    ~SurfaceControl() override;
    int m_id;
    std::string m_name;
    sp<IGraphicBufferConsumer> m_consumer;
    sp<Surface> m_surface;
    sp<IBinder> m_handle;
};

class SurfaceComposerClient : public RefBase {
public:
    enum { eOpaque = 0x400, eHidden = 0x4 };

    SurfaceComposerClient() = default;
    static sp<IBinder> getInternalDisplayToken();
    static status_t getActiveDisplayMode(const sp<IBinder>& display, ui::DisplayMode* mode);
    static status_t getDisplayState(const sp<IBinder>& display, ui::DisplayState* state);
    // The older platform's query (fails as getActiveDisplayMode does).
    static status_t getDisplayInfo(const sp<IBinder>& display, DisplayInfo* info);

    sp<SurfaceControl> createSurface(const String8& name, uint32_t width, uint32_t height, PixelFormat format,
                                     uint32_t flags = 0, const sp<IBinder>& parent = nullptr,
                                     LayerMetadata metadata = LayerMetadata());
    // The older platform's argument list: the parent is a layer control.
    sp<SurfaceControl> createSurface(const String8& name, uint32_t width, uint32_t height, PixelFormat format,
                                     uint32_t flags, SurfaceControl* parent, LayerMetadata metadata = LayerMetadata());

    class Transaction {
    public:
        Transaction& setAlpha(const sp<SurfaceControl>& sc, float alpha);
        Transaction& setLayer(const sp<SurfaceControl>& sc, int32_t z);
        Transaction& setRelativeLayer(const sp<SurfaceControl>& sc, const sp<SurfaceControl>& relativeTo, int32_t z);
        // The older platform's form: the other layer by its binder handle.
        Transaction& setRelativeLayer(const sp<SurfaceControl>& sc, const sp<IBinder>& relativeTo, int32_t z);
        Transaction& show(const sp<SurfaceControl>& sc);
        Transaction& hide(const sp<SurfaceControl>& sc);
        Transaction& setSize(const sp<SurfaceControl>& sc, uint32_t width, uint32_t height);
        Transaction& setPosition(const sp<SurfaceControl>& sc, float x, float y);
        status_t apply(bool synchronous = false);

    private:
        struct Change {
            int layer;
            std::string what;
            double a = 0, b = 0;
            int relativeTo = -1;
        };
        std::vector<Change> m_changes;
    };
};

// ---- the stand-in's side ----

struct ComposerLayer {
    int id = 0;
    std::string name;
    int32_t width = 0, height = 0;
    float x = 0, y = 0, alpha = 0;
    int32_t z = 0;
    int relativeTo = -1;  // layer id, or -1 for an absolute z
    bool shown = false;
    bool alive = true;
};

struct ComposerState {
    ui::DisplayMode mode{{1920, 720}, 60.f};
    ui::Rotation orientation = ui::Rotation::Rotation0;
    bool failMode = false;   // getActiveDisplayMode fails
    bool failState = false;  // getDisplayState fails
    std::vector<ComposerLayer> layers;
    // One line per applied transaction: "<op> <layer id>[ ...]" joined by "; ".
    std::vector<std::string> transactions;
};

// Runs fn on the stand-in's state under its lock.
template <typename Fn>
auto WithComposer(Fn fn) -> decltype(fn(std::declval<ComposerState&>()));
ComposerState& ComposerStateLocked(Mutex** lock);

template <typename Fn>
auto WithComposer(Fn fn) -> decltype(fn(std::declval<ComposerState&>()))
{
    Mutex* lock = nullptr;
    ComposerState& state = ComposerStateLocked(&lock);
    Mutex::Autolock hold(*lock);
    return fn(state);
}

}  // namespace android
