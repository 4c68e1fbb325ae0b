#pragma once
// A camera input of the birdview module: its buffer queue, the consumer the
// render thread acquires from, and the table of the 16 distinct buffers
// seen on it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "gui/BufferItemConsumer.h"
#include "gui/Surface.h"

struct CameraBufferSlot {
    android::BufferItem item;     // as first placed: the buffer and its queue slot
    int32_t index = -1;           // -1 while free
    const uint8_t* luma = nullptr;  // Y plane for CPU reads, null until locked once
    bool freed = false;           // the queue has freed the buffer
};

class CameraSlotTable {
public:
    static constexpr int kSlots = 16;

    // The slot holding item's buffer, placing it in the first empty slot
    // when it is new; -1 when it cannot be placed. Slots whose buffers were
    // freed are emptied on the way, and releaseTexture(slot) is called.
    int Locate(int camera, const android::BufferItem& item, const std::function<void(int)>& releaseTexture);
    // Marks the slot recording buffer as freed; its index, or -1.
    int MarkFreed(const android::GraphicBuffer* buffer);
    // Sets every slot's freed flag and drops the buffers.
    void FreeAll();
    const CameraBufferSlot& operator[](int slot) const { return m_slots[slot]; }
    void SetLuma(int slot, const uint8_t* luma) { m_slots[slot].luma = luma; }

private:
    CameraBufferSlot m_slots[kSlots];
};

struct CameraInput {
    android::sp<android::IGraphicBufferProducer> producer;
    android::sp<android::IGraphicBufferConsumer> consumerEnd;
    android::sp<android::BufferItemConsumer> consumer;
    android::sp<android::Surface> surface;
    int32_t width = 0;
    int32_t height = 0;
    std::unique_ptr<CameraSlotTable> slots;
    android::BufferItem acquired;
    bool holdsFrame = false;
    int passSlot = -1;  // the slot given in this pass, or -1
    bool Configured() const { return width != 0 && height != 0; }
};
