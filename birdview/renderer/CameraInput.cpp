/*
 * Gives each graphic buffer of a camera queue a fixed slot, so a buffer that comes round again
 * keeps its index. Freeing takes two steps: MarkFreed and FreeAll only flag slots, and a later
 * Locate empties them and calls releaseTexture.
 */
#include "CameraInput.h"

#include <android/log.h>

namespace {
const char kTag[] = "BirdviewModule";
}

int CameraSlotTable::Locate(int camera, const android::BufferItem& item,
                            const std::function<void(int)>& releaseTexture)
{
    for (int i = 0; i < kSlots; ++i) {
        CameraBufferSlot& slot = m_slots[i];
        // A match ends the scan, so flagged slots behind it wait for a later call.
        if (slot.item.mGraphicBuffer && slot.item.mGraphicBuffer == item.mGraphicBuffer) return i;
        if (slot.freed) {
            slot.item = android::BufferItem();
            slot.index = -1;
            slot.luma = nullptr;
            if (releaseTexture) releaseTexture(i);
            slot.freed = false;
            __android_log_print(ANDROID_LOG_INFO, kTag, "Camera %d Graphic Buffer Released %d", camera, i);
        }
    }
    const android::sp<android::GraphicBuffer>& buffer = item.mGraphicBuffer;
    if (!buffer || buffer->initCheck() != android::OK || buffer->getWidth() == 0 || buffer->getHeight() == 0)
        return -1;
    // Runs after the first loop, so a slot emptied just now can take this buffer.
    for (int i = 0; i < kSlots; ++i) {
        CameraBufferSlot& slot = m_slots[i];
        if (slot.item.mGraphicBuffer) continue;
        __android_log_print(ANDROID_LOG_INFO, kTag, "Located Camera %d New Index %d Slot %d", camera, i,
                            item.mSlot);
        slot.item = item;
        slot.index = i;
        return i;
    }
    return -1;
}

int CameraSlotTable::MarkFreed(const android::GraphicBuffer* buffer)
{
    for (int i = 0; i < kSlots; ++i) {
        if (buffer && m_slots[i].item.mGraphicBuffer.get() == buffer) {
            m_slots[i].freed = true;
            return i;
        }
    }
    return -1;
}

void CameraSlotTable::FreeAll()
{
    for (auto& slot : m_slots) {
        if (!slot.item.mGraphicBuffer) continue;
        // The flag outlives the dropped buffer: the next Locate that reaches this slot still
        // resets it and releases its texture.
        slot.freed = true;
        slot.item.mGraphicBuffer.clear();
    }
}
