// Regions of the frame source: one per data index, two YUV slots each, and
// a server thread that hands the region to one consumer at a time.
#include "ShareMemory.h"

#include <android/log.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/ashmem.h"
#include "platform/properties.h"

namespace {

// Copies producer frames into ashmem regions that a consumer process maps for itself.
// NativePutdataToShareMemory finds or creates the region of an index under g_lock, then fills a
// slot under the region's own mutex and publishes it by raising the write counter. A thread per
// region runs Serve, which accepts a consumer, compares its uid and passes it the region's
// descriptor; from then on the two sides meet in the header's counters. Teardown has a fixed
// order: the thread is joined before the memory is unmapped, because it keeps writing the
// heartbeat there.
constexpr const char* kTag = "qmtp3int";
// The uid a consumer must run as; this process's own when unset.
constexpr const char* kConsumerUidProperty = "persist.qmt.consumer.uid";

// Guards the array of regions, not their contents. Where both locks are held, this one is taken
// before a region's mutex; the frame copy runs after it is let go, so one index does not hold up
// another.
std::mutex g_lock;
// Never freed: server threads may still run while the process ends.
std::shared_ptr<CASHMEM>* const g_SharedMemoryDatasourceArray = new std::shared_ptr<CASHMEM>[QMT_DATASOURCE_COUNT];

int32_t load_i32(const unsigned char* map, int offset, int order = __ATOMIC_ACQUIRE) {
    return __atomic_load_n(reinterpret_cast<const int32_t*>(map + offset), order);
}

void store_i32(unsigned char* map, int offset, int32_t v, int order = __ATOMIC_RELEASE) {
    __atomic_store_n(reinterpret_cast<int32_t*>(map + offset), v, order);
}

// w*h*3 + 48 rounded up to whole pages; 0 when it does not fit an int.
int32_t region_size_for(int w, int h) {
    // Two slots of w*h*3/2 bytes make w*h*3. For 1280x720 that is 2764800 + 48 = 2764848, rounded
    // up to 676 pages, 2768896 bytes. The 64-bit cast comes first, since 65536x65536 would already
    // overflow an int.
    int64_t bytes = static_cast<int64_t>(w) * h * 3 + QMT_CONTROL_HEADER_SIZE;
    int64_t rounded = (bytes + 4095) / 4096 * 4096;
    return rounded > 0x7fffffff ? 0 : static_cast<int32_t>(rounded);
}

// The region of a first frame, with its socket bound and its thread
// started; null when any of it fails (the index stays without a region).
std::shared_ptr<CASHMEM> create_region(int index, int format, int w, int h) {
    int listen = qmtunixsocketbind(index);
    if (listen < 0) return nullptr;
    auto r = std::make_shared<CASHMEM>();
    std::lock_guard<std::mutex> guard(r->mutex);
    r->listenSocket = listen;
    // Multiples of 16 and 8 keep w*h*3/2 a whole number. A width of 1000 leaves 8 over 16 and is
    // refused.
    const int32_t bytes = w > 0 && h > 0 && w % 16 == 0 && h % 8 == 0 ? region_size_for(w, h) : 0;
    if (bytes == 0) {
        // Closes the socket bound above, which frees the name for a later attempt.
        r->ReleaseAll();
        return nullptr;
    }
    r->width = w;
    r->height = h;
    r->type = kTypeYuvSlots;
    r->format = static_cast<int16_t>(format);
    r->size = bytes;
    if (!r->Init(bytes) || !r->InitControlHeader()) {
        r->ReleaseAll();
        return nullptr;
    }
    return r;
}

void release_region(int index) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The move empties the array entry, so the next frame builds a new region. g_lock stays held
    // to the end, so that frame cannot try to bind the socket name before the old socket is
    // closed.
    std::shared_ptr<CASHMEM> r = std::move(g_SharedMemoryDatasourceArray[index]);
    if (r == nullptr) return;
    r->StopThread();
    // A writer still holding the region finds it unmapped.
    std::lock_guard<std::mutex> region(r->mutex);
    r->ReleaseAll();
}

}  // namespace

// Hands g_lock to outside callers. A thread holding it must not put or release a frame, since that
// locks the same non-recursive mutex again.
void lock_ShareMemoryLock() { g_lock.lock(); }
void unlock_ShareMemoryLock() { g_lock.unlock(); }

// If the eventfd cannot be made, wakeFd is negative; Serve then polls the socket alone and notices
// a stop when its one-second wait runs out.
CASHMEM::CASHMEM() { wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CASHMEM::~CASHMEM() {
    StopThread();
    ReleaseAll();
    if (wakeFd >= 0) close(wakeFd);
}

bool CASHMEM::Init(int bytes) {
    int d = ashmem_open();
    if (d < 0) return false;
    if (ashmem_ioctl(d, ASHMEM_SET_SIZE, static_cast<unsigned long>(bytes)) != 0) {
        close(d);
        return false;
    }
    // MAP_SHARED makes writes here visible to a process that maps the same descriptor.
    void* m = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, d, 0);
    if (m == MAP_FAILED) {
        close(d);
        return false;
    }
    // The members are set once every step has succeeded, so a failed Init leaves nothing for
    // ReleaseAll to undo.
    fd = d;
    map = static_cast<unsigned char*>(m);
    len = bytes;
    return true;
}

// Needs the server thread stopped first. The members are reset, so the destructor can run this
// again after release_region did.
void CASHMEM::ReleaseAll() {
    if (map != nullptr) munmap(map, static_cast<size_t>(len));
    if (fd > 0) close(fd);
    if (listenSocket >= 0) close(listenSocket);
    fd = -1;
    map = nullptr;
    len = 0;
    listenSocket = -1;
}

bool CASHMEM::InitControlHeader() {
    // Zero in both counters means no frame is waiting.
    memset(map, 0, QMT_CONTROL_HEADER_SIZE);
    store_i32(map, kHeaderSize, QMT_CONTROL_HEADER_SIZE, __ATOMIC_RELAXED);
    store_i32(map, kRegionSize, size, __ATOMIC_RELAXED);
    store_i32(map, kWidth, width, __ATOMIC_RELAXED);
    store_i32(map, kHeight, height, __ATOMIC_RELAXED);
    store_i32(map, kType, type, __ATOMIC_RELAXED);
    store_i32(map, kHeartbeat, 0, __ATOMIC_RELAXED);
    store_i32(map, kSlot0Format, format, __ATOMIC_RELAXED);
    store_i32(map, kSlot1Format, format);
    // Set before the thread starts; otherwise Serve could read 0 after its first wait and quit.
    running = 1;
    try {
        thread = std::thread(sharememroymanagerthread, this);
    } catch (const std::system_error&) {
        running = 0;
        return false;
    }
    return true;
}

void CASHMEM::StopThread() {
    // Cleared before the wake-up, so the woken thread already sees the stop. Calling this again is
    // harmless: the thread is no longer joinable.
    running = 0;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(wakeFd, &one, sizeof(one));
        (void)n;
    }
    if (thread.joinable()) thread.join();
    if (wakeFd >= 0) {
        // Takes back the wake-up count, which would otherwise leave wakeFd readable.
        uint64_t drained;
        ssize_t n = read(wakeFd, &drained, sizeof(drained));
        (void)n;
    }
}

int CASHMEM::WriteSomeBytesToRoundBuffer(unsigned char* ring, int ringSize, int pos, const unsigned char* src,
                                         int n) {
    for (int i = 0; i < n; ++i) {
        ring[pos] = src[i];
        if (++pos >= ringSize) pos = 0;
    }
    return pos;
}

// A ring frame (length + 4, then the bytes) at the write position; nothing
// when the positions in the header are outside the ring or there is no room.
bool CASHMEM::WriteRingFrame(unsigned char* map, int regionSize, const unsigned char* data, int len) {
    const int ringSize = regionSize - QMT_CONTROL_HEADER_SIZE;
    unsigned char* ring = map + QMT_CONTROL_HEADER_SIZE;
    // The consumer writes the read position: never trust it as an offset.
    const int read = load_i32(map, kReadCounter);
    const int write = load_i32(map, kWriteCounter, __ATOMIC_RELAXED);
    // Also keeps len + 4 from overflowing, as len is at most ringSize - 5.
    if (ringSize <= 0 || read < 0 || read >= ringSize || write < 0 || write >= ringSize || len < 0 ||
        len > ringSize - 5)
        return false;
    int free = read - write;
    if (write >= read) free += ringSize;
    // One byte always stays free, so equal positions mean an empty ring and never a full one. With
    // 16 bytes and both positions at 12, free is 16 and a 6-byte frame needs 10; afterwards write
    // is 6, free is 6, and the same frame is refused.
    if (free <= len + 4) return false;
    int32_t total = len + 4;
    int pos = WriteSomeBytesToRoundBuffer(ring, ringSize, write, reinterpret_cast<unsigned char*>(&total), 4);
    pos = WriteSomeBytesToRoundBuffer(ring, ringSize, pos, data, len);
    // Stored last with release order, so a reader that acquires the new position also sees the
    // bytes before it.
    store_i32(map, kWriteCounter, pos);
    return true;
}

void* CASHMEM::sharememroymanagerthread(void* self) {
    static_cast<CASHMEM*>(self)->Serve();
    return nullptr;
}

bool CASHMEM::ConsumerAllowed(int socket) const {
    ucred cred{};
    socklen_t n = sizeof(cred);
    // The kernel supplies these credentials, so the peer cannot simply claim another uid.
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return false;
    std::string want = platform_getprop(kConsumerUidProperty, "");
    char* end = nullptr;
    long uid = want.empty() ? static_cast<long>(getuid()) : strtol(want.c_str(), &end, 10);
    // A setting that is not wholly a number, such as "10x", admits nobody.
    if (!want.empty() && (end == want.c_str() || *end != '\0')) return false;
    if (static_cast<long>(cred.uid) == uid) return true;
    __android_log_print(ANDROID_LOG_WARN, kTag, "consumer uid %u pid %d refused", cred.uid, cred.pid);
    return false;
}

void CASHMEM::Serve() {
    if (listenSocket < 0) return;
    // Waits up to a second on the socket; false when the thread must stop.
    auto wait = [this](int socket, short* revents) {
        pollfd p[2] = {{socket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = poll(p, wakeFd >= 0 ? 2 : 1, 1000);
        if (running.load() == 0) return false;
        __atomic_fetch_add(reinterpret_cast<int32_t*>(map + kHeartbeat), 1, __ATOMIC_RELAXED);
        *revents = r > 0 ? p[0].revents : 0;
        // An interrupted poll counts as a quiet wait; another error is reported as an event, which
        // ends the current consumer's turn.
        if (r < 0 && errno != EINTR) *revents = POLLERR;
        return true;
    };
    short ev = 0;
    while (wait(listenSocket, &ev)) {
        if (ev == 0) continue;
        int consumer = qmtunixsocketaccept(listenSocket);
        if (consumer <= 0) continue;
        if (ConsumerAllowed(consumer)) {
            qmt_send_fd(consumer, fd);
            // A quiet wait keeps the consumer; a hang-up, or anything it sends, ends its turn and
            // lets the next one in.
            while (wait(consumer, &ev) && ev == 0) {
            }
        }
        qmtunixsocketclose(consumer);
    }
    close(listenSocket);
    // Keeps ReleaseAll from closing a number that may by then belong to another descriptor.
    listenSocket = -1;
}

extern "C" int NativePutdataToShareMemory(int index, int format, int w, int h, void* data, int len) {
    if (CheckDatasourceIndex(index) != 0) return -2;
    // Tested before the other arguments, so a release may pass null data and zero sizes.
    if (len == 0) {
        release_region(index);
        return 0;
    }
    // This reference keeps the object and its mutex alive if another thread releases the index
    // meanwhile; the null map below then yields -3.
    std::shared_ptr<CASHMEM> r;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_SharedMemoryDatasourceArray[index] == nullptr)
            g_SharedMemoryDatasourceArray[index] = create_region(index, format, w, h);
        r = g_SharedMemoryDatasourceArray[index];
    }
    if (r == nullptr) return -3;
    std::lock_guard<std::mutex> guard(r->mutex);
    if (r->map == nullptr) return -3;
    if (r->type == kTypeYuvSlots) {
        // Uses the size fixed by the first frame; w and h of later calls are not looked at.
        const int64_t frame = static_cast<int64_t>(r->width) * r->height * 3 / 2;
        if (len != frame || data == nullptr) return -7;
        const uint32_t read = static_cast<uint32_t>(load_i32(r->map, kReadCounter));
        const uint32_t write = static_cast<uint32_t>(load_i32(r->map, kWriteCounter, __ATOMIC_RELAXED));
        // Unsigned subtraction survives counter wrap. Write 2 and read 0 give 2, so the frame is
        // dropped; a read counter ahead of write gives a huge value and drops it too.
        if (write - read > 1) return 0;  // the consumer lags: dropped
        // The low bit alternates the slots: counts 0, 1, 2 go to slots 0, 1, 0.
        const int slot = static_cast<int>(write & 1);
        store_i32(r->map, slot == 0 ? kSlot0Format : kSlot1Format, static_cast<int16_t>(format), __ATOMIC_RELAXED);
        memcpy(r->map + QMT_CONTROL_HEADER_SIZE + slot * frame, data, static_cast<size_t>(len));
        // The slot and its format are in place before the consumer sees the count.
        store_i32(r->map, kWriteCounter, static_cast<int32_t>(write + 1));
        return 0;
    }
    if (r->type == kTypeRing) {
        if (data == nullptr || len < 0) return -7;
        CASHMEM::WriteRingFrame(r->map, r->size, static_cast<const unsigned char*>(data), len);
        return 0;
    }
    return -4;
}

extern "C" int qmtShareMemoryPutYUVFrame(int index, int format, int w, int h, void* data, int len) {
    return NativePutdataToShareMemory(index, format, w, h, data, len);
}
