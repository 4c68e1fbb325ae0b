/*
 * Keeps a display and its layers in memory and applies surface transactions to them. Creating a
 * surface adds a layer to the shared state and returns a control, which owns a buffer queue and
 * the Surface that draws into it. A Transaction collects changes by layer id and touches the state
 * only in apply, which also leaves a text record. Destroying a control marks its layer dead. The
 * composer state and the table of controls have separate locks, and neither is taken here while
 * the other is held.
 */
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>

#include "gui/SurfaceComposerClient.h"

namespace android {

namespace {
// Controls by address, for handles that come back from Java.
std::mutex gControlsLock;
// Weak, so the table does not keep a control alive; the destructor removes its entry.
std::map<const SurfaceControl*, wp<SurfaceControl>> gControls;
Mutex gComposerLock;
ComposerState gComposer;
// Ids are not reused, so the id of a destroyed layer cannot reach a newer one.
int gNextLayer = 1;

// A layer's binder handle names its layer id.
class LayerHandle : public IBinder {
public:
    explicit LayerHandle(int layer) : layer(layer) {}
    const int layer;
};

// Gives null for an unknown id and for a layer whose control is gone. Use the result only while
// the composer lock is held.
ComposerLayer* Find(ComposerState& state, int id)
{
    for (auto& layer : state.layers)
        if (layer.id == id && layer.alive) return &layer;
    return nullptr;
}
}  // namespace

// Returns the state together with its mutex but does not lock it; the caller must do so before
// touching the state.
ComposerState& ComposerStateLocked(Mutex** lock)
{
    *lock = &gComposerLock;
    return gComposer;
}

// The same token on each call. The queries below only check that the token is not null.
sp<IBinder> SurfaceComposerClient::getInternalDisplayToken()
{
    static sp<IBinder> token(new IBinder);
    return token;
}

status_t SurfaceComposerClient::getActiveDisplayMode(const sp<IBinder>& display, ui::DisplayMode* mode)
{
    if (!display || !mode) return BAD_VALUE;
    return WithComposer([&](ComposerState& s) -> status_t {
        if (s.failMode) return static_cast<status_t>(NO_INIT);
        *mode = s.mode;
        return OK;
    });
}

status_t SurfaceComposerClient::getDisplayState(const sp<IBinder>& display, ui::DisplayState* state)
{
    if (!display || !state) return BAD_VALUE;
    return WithComposer([&](ComposerState& s) -> status_t {
        if (s.failState) return static_cast<status_t>(NO_INIT);
        state->orientation = s.orientation;
        state->layerStackSpaceRect = s.mode.resolution;
        return OK;
    });
}

// Fails with failMode, like getActiveDisplayMode; failState affects getDisplayState alone.
status_t SurfaceComposerClient::getDisplayInfo(const sp<IBinder>& display, DisplayInfo* info)
{
    if (!display || !info) return BAD_VALUE;
    return WithComposer([&](ComposerState& s) -> status_t {
        if (s.failMode) return static_cast<status_t>(NO_INIT);
        info->w = uint32_t(s.mode.resolution.width);
        info->h = uint32_t(s.mode.resolution.height);
        info->orientation = uint8_t(s.orientation);
        info->fps = s.mode.refreshRate;
        return OK;
    });
}

sp<SurfaceControl> SurfaceComposerClient::createSurface(const String8& name, uint32_t width, uint32_t height,
                                                        PixelFormat format, uint32_t flags, SurfaceControl* parent,
                                                        LayerMetadata metadata)
{
    return createSurface(name, width, height, format, flags, parent ? parent->getHandle() : sp<IBinder>(), metadata);
}

// The parent and the metadata are ignored. A zero width or height gives null before a layer id is
// spent.
sp<SurfaceControl> SurfaceComposerClient::createSurface(const String8& name, uint32_t width, uint32_t height,
                                                        PixelFormat format, uint32_t flags, const sp<IBinder>&,
                                                        LayerMetadata)
{
    if (width == 0 || height == 0) return nullptr;
    int id = WithComposer([&](ComposerState& s) {
        ComposerLayer layer;
        layer.id = gNextLayer++;
        layer.name = name.c_str();
        layer.width = static_cast<int32_t>(width);
        layer.height = static_cast<int32_t>(height);
        layer.shown = !(flags & eHidden);
        s.layers.push_back(layer);
        return layer.id;
    });
    sp<SurfaceControl> control(new SurfaceControl(id, name.c_str(), width, height, format));
    std::lock_guard<std::mutex> lock(gControlsLock);
    gControls[control.get()] = control;
    return control;
}

// Looks the address up without dereferencing it, so a handle whose control has left the table
// gives null. Promotion also gives null when the last strong reference is already gone.
sp<SurfaceControl> SurfaceControl::FromHandle(int64_t handle)
{
    std::lock_guard<std::mutex> lock(gControlsLock);
    auto it = gControls.find(reinterpret_cast<const SurfaceControl*>(static_cast<uintptr_t>(handle)));
    return it == gControls.end() ? sp<SurfaceControl>() : it->second.promote();
}

// Sets size and format before the Surface exists, so its first buffer already has them. No
// consumer is connected here: dequeuing returns NO_INIT until one connects to m_consumer.
SurfaceControl::SurfaceControl(int id, std::string name, uint32_t width, uint32_t height, PixelFormat format)
    : m_id(id), m_name(std::move(name)), m_handle(new LayerHandle(id))
{
    sp<IGraphicBufferProducer> producer;
    BufferQueue::createBufferQueue(&producer, &m_consumer);
    m_consumer->setDefaultBufferSize(width, height);
    m_consumer->setDefaultBufferFormat(format);
    m_surface = new Surface(producer, false);
}

SurfaceControl::~SurfaceControl()
{
    {
        std::lock_guard<std::mutex> lock(gControlsLock);
        gControls.erase(this);
    }
    WithComposer([&](ComposerState& s) {
        // The layer stays in the list but Find skips it, so changes still pending for it have no
        // effect.
        if (ComposerLayer* layer = Find(s, m_id)) layer->alive = false;
        return 0;
    });
}

void SurfaceControl::updateDefaultBufferSize(uint32_t width, uint32_t height)
{
    m_consumer->setDefaultBufferSize(width, height);
}

using Transaction = SurfaceComposerClient::Transaction;

Transaction& Transaction::setAlpha(const sp<SurfaceControl>& sc, float alpha)
{
    // A null control adds no change. The setters only collect; nothing is visible before apply.
    if (sc) m_changes.push_back({sc->id(), "alpha", alpha});
    return *this;
}
Transaction& Transaction::setLayer(const sp<SurfaceControl>& sc, int32_t z)
{
    // A double holds every int32_t exactly, so z survives the trip through Change.
    if (sc) m_changes.push_back({sc->id(), "layer", double(z)});
    return *this;
}
Transaction& Transaction::setRelativeLayer(const sp<SurfaceControl>& sc, const sp<SurfaceControl>& relativeTo,
                                           int32_t z)
{
    if (sc && relativeTo) m_changes.push_back({sc->id(), "relative", double(z), 0, relativeTo->id()});
    return *this;
}
Transaction& Transaction::setRelativeLayer(const sp<SurfaceControl>& sc, const sp<IBinder>& relativeTo, int32_t z)
{
    // Only handles made by this composer carry a layer id; any other binder, or null, drops the
    // change.
    auto* handle = dynamic_cast<const LayerHandle*>(relativeTo.get());
    if (sc && handle) m_changes.push_back({sc->id(), "relative", double(z), 0, handle->layer});
    return *this;
}
Transaction& Transaction::show(const sp<SurfaceControl>& sc)
{
    if (sc) m_changes.push_back({sc->id(), "show"});
    return *this;
}
Transaction& Transaction::hide(const sp<SurfaceControl>& sc)
{
    if (sc) m_changes.push_back({sc->id(), "hide"});
    return *this;
}
Transaction& Transaction::setSize(const sp<SurfaceControl>& sc, uint32_t width, uint32_t height)
{
    if (sc) m_changes.push_back({sc->id(), "size", double(width), double(height)});
    return *this;
}
Transaction& Transaction::setPosition(const sp<SurfaceControl>& sc, float x, float y)
{
    if (sc) m_changes.push_back({sc->id(), "position", x, y});
    return *this;
}

// Applies the changes in the order they were added, under one hold of the state, so a later change
// to the same property wins. Setting layer 2's order and showing it leaves the record "layer 2;
// show 2".
status_t Transaction::apply(bool)
{
    std::vector<Change> changes;
    // Empties the transaction, so it can be filled again and a repeated apply does nothing.
    changes.swap(m_changes);
    if (changes.empty()) return OK;
    return WithComposer([&](ComposerState& s) -> status_t {
        std::ostringstream record;
        for (const Change& c : changes) {
            if (record.tellp() > 0) record << "; ";
            record << c.what << ' ' << c.layer;
            ComposerLayer* layer = Find(s, c.layer);
            // A change to a dead layer is still recorded, though it alters nothing.
            if (!layer) continue;
            // A plain layer order ends a relative one by setting relativeTo to -1.
            if (c.what == "alpha") layer->alpha = float(c.a);
            else if (c.what == "layer") layer->z = int32_t(c.a), layer->relativeTo = -1;
            else if (c.what == "relative") layer->z = int32_t(c.a), layer->relativeTo = c.relativeTo;
            else if (c.what == "show") layer->shown = true;
            else if (c.what == "hide") layer->shown = false;
            else if (c.what == "size") layer->width = int32_t(c.a), layer->height = int32_t(c.b);
            else if (c.what == "position") layer->x = float(c.a), layer->y = float(c.b);
        }
        s.transactions.push_back(record.str());
        return OK;
    });
}

}  // namespace android
