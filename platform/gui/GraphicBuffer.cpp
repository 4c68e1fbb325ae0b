/*
 * Gives graphics buffers plain process memory in place of a hardware allocator. A GraphicBuffer
 * either allocates an OwnedMemory block or shares the block behind an existing handle, so several
 * objects can show the same bytes, id and generation. CPU access runs through lock or lockYCbCr
 * and then unlock, which raises the generation after a write so that users of the bytes can notice
 * a change. RGBA pictures left in pendingPicture take a second path: ConvertPendingPicture turns
 * them into the buffer's own format.
 */
#include "ui/GraphicBuffer.h"

struct native_handle {
    android::BufferMemory* owner;
};

namespace android {

namespace {
// Starts at 1 because getId() answers 0 for a buffer without memory. Atomic, so buffers built on
// different threads still get distinct ids.
std::atomic<uint64_t> gNextId{1};

// The handle lives inside the memory it points back to, so it is valid exactly as long as the
// block. Whoever keeps the raw handle must also keep a shared reference to the block.
struct OwnedMemory : BufferMemory {
    native_handle handle{this};
};
}  // namespace

const BufferMemory* BufferMemoryOf(buffer_handle_t handle) { return handle ? handle->owner : nullptr; }

// Works at most once per stored picture: the pixels are cleared at the end, and an empty or
// wrongly sized vector fails the size test and leaves the bytes untouched. pictureLock is held
// throughout, so a new picture can't replace the pixels halfway through.
void ConvertPendingPicture(const BufferMemory& memory)
{
    std::lock_guard<std::mutex> lock(memory.pictureLock);
    std::vector<uint8_t>& rgba = memory.pendingPicture;
    const uint32_t w = memory.width, h = memory.height;
    if (rgba.size() != size_t{w} * h * 4) {
        rgba.clear();
        return;
    }
    auto* out = const_cast<uint8_t*>(memory.bytes.data());
    auto at = [&](uint32_t x, uint32_t y) { return &rgba[(size_t{y} * w + x) * 4]; };
    // Adding 0.5 before the cast rounds to nearest: 254.6 becomes 255.1 and is stored as 255. The
    // range tests come first, as casting a double outside 0 to 255 to uint8_t is undefined.
    auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
    switch (memory.format) {
    case HAL_PIXEL_FORMAT_RGBA_8888:
    case HAL_PIXEL_FORMAT_RGBX_8888:
        std::copy(rgba.begin(), rgba.end(), out);
        break;
    case HAL_PIXEL_FORMAT_RGB_888:
        for (size_t i = 0; i < size_t{w} * h; ++i)
            for (int c = 0; c < 3; ++c) out[i * 3 + c] = rgba[i * 4 + c];
        break;
    case HAL_PIXEL_FORMAT_YV12:
    case HAL_PIXEL_FORMAT_YCrCb_420_SP:
    case HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED: {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* p = at(x, y);
                out[size_t{y} * w + x] = clamp(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
            }
        const uint32_t cw = w / 2, ch = h / 2;
        uint8_t* chroma = out + size_t{w} * h;
        for (uint32_t y = 0; y < ch; ++y)
            for (uint32_t x = 0; x < cw; ++x) {
                double r = 0, g = 0, b = 0;
                for (uint32_t k = 0; k < 4; ++k) {
                    // k walks the 2x2 block: bit 0 is the column and bit 1 the row, so k = 2 reads
                    // the lower left pixel. Even sides, which the allocating constructor insists
                    // on, keep 2 * x + 1 and 2 * y + 1 inside the picture.
                    const uint8_t* p = at(2 * x + (k & 1), 2 * y + (k >> 1));
                    r += p[0] / 4.0;
                    g += p[1] / 4.0;
                    b += p[2] / 4.0;
                }
                uint8_t cb = clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
                uint8_t cr = clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
                size_t i = size_t{y} * cw + x;
                if (memory.format == HAL_PIXEL_FORMAT_YCrCb_420_SP) {
                    chroma[2 * i] = cr;
                    chroma[2 * i + 1] = cb;
                } else {  // Y, V, U planes
                    chroma[i] = cr;
                    chroma[size_t{cw} * ch + i] = cb;
                }
            }
        break;
    }
    default:
        break;
    }
    rgba.clear();
}

size_t GraphicBuffer::ByteSize(PixelFormat format, uint32_t w, uint32_t h)
{
    size_t pixels = size_t{w} * h;
    switch (format) {
    case HAL_PIXEL_FORMAT_RGB_888:
        return pixels * 3;
    case HAL_PIXEL_FORMAT_RGBA_8888:
    case HAL_PIXEL_FORMAT_RGBX_8888:
        return pixels * 4;
    case HAL_PIXEL_FORMAT_YV12:
    case HAL_PIXEL_FORMAT_YCrCb_420_SP:
    case HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED:  // this allocator's choice: YV12
        // Luma plus two quarter-size chroma planes: 4x2 pixels need 8 + 2 * (2 * 1) = 12 bytes.
        return pixels + 2 * (size_t{w / 2} * (h / 2));
    default:
        return 0;
    }
}

GraphicBuffer::GraphicBuffer(uint32_t w, uint32_t h, PixelFormat f, uint32_t layers, uint64_t u, const char*)
{
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    stride = static_cast<int>(w);
    format = f;
    usage = u;
    layerCount = layers;
    size_t size = ByteSize(f, w, h);
    // Odd sides are refused for every format, since chroma is stored at half size both ways. A
    // format unknown to ByteSize ends here too, through its size of 0.
    if (w == 0 || h == 0 || w % 2 || h % 2 || size == 0) return;  // left without a handle
    auto memory = std::make_shared<OwnedMemory>();
    memory->bytes.assign(size, 0);
    memory->format = f;
    memory->width = w;
    memory->height = h;
    memory->id = gNextId.fetch_add(1);
    handle = &memory->handle;
    m_memory = memory;
}

GraphicBuffer::GraphicBuffer(buffer_handle_t h, HandleWrapMethod, uint32_t w, uint32_t ht, PixelFormat f,
                             uint32_t layers, uint64_t u, uint32_t s)
{
    width = static_cast<int>(w);
    height = static_cast<int>(ht);
    stride = static_cast<int>(s);
    format = f;
    usage = u;
    layerCount = layers;
    if (!h || !h->owner) return;
    // Joins the existing ownership instead of copying, so a write through either object shows in
    // both. The block must still be owned by someone when this runs.
    m_memory = h->owner->shared_from_this();
    handle = h;
}

uint64_t GraphicBuffer::getId() const { return m_memory ? m_memory->id : 0; }

status_t GraphicBuffer::lock(uint32_t lockUsage, void** vaddr)
{
    if (!m_memory || !vaddr) return BAD_VALUE;
    *vaddr = m_memory->bytes.data();
    m_lockedForWrite = (lockUsage & GRALLOC_USAGE_SW_WRITE_OFTEN) != 0;
    return OK;
}

status_t GraphicBuffer::lockYCbCr(uint32_t lockUsage, android_ycbcr* out)
{
    if (!m_memory || !out) return BAD_VALUE;
    uint8_t* base = m_memory->bytes.data();
    // With even sides luma / 4 equals one chroma plane. For 640x480 in YV12, luma is 307200, so Cr
    // starts at 307200 and Cb at 384000, with 320 bytes to a chroma row.
    size_t luma = size_t(width) * height;
    out->y = base;
    out->ystride = static_cast<size_t>(width);
    if (format == HAL_PIXEL_FORMAT_YCrCb_420_SP) {
        out->cr = base + luma;
        out->cb = base + luma + 1;
        out->cstride = static_cast<size_t>(width);
        out->chroma_step = 2;
    } else if (format == HAL_PIXEL_FORMAT_YV12 || format == HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED) {
        out->cr = base + luma;
        out->cb = base + luma + luma / 4;
        out->cstride = static_cast<size_t>(width / 2);
        out->chroma_step = 1;
    } else {
        return BAD_VALUE;
    }
    m_lockedForWrite = (lockUsage & GRALLOC_USAGE_SW_WRITE_OFTEN) != 0;
    return OK;
}

status_t GraphicBuffer::unlock()
{
    if (!m_memory) return BAD_VALUE;
    // Raised after the caller's writes, so a thread that loads the new number also sees the new
    // bytes. Clearing the flag next keeps a repeated unlock from counting as another write.
    if (m_lockedForWrite) m_memory->generation.fetch_add(1);
    m_lockedForWrite = false;
    return OK;
}

}  // namespace android
