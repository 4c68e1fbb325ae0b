#pragma once
// One data index's region, its server thread and its listening socket.

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "qmt_share_memory.h"

// Fields of the control header at the start of a region, by byte offset.
enum ShareMemControlHeader {
    kHeaderSize = 0,
    kRegionSize = 4,
    kWidth = 8,
    kHeight = 12,
    kType = 16,
    kHeartbeat = 28,
    kSlot0Format = 32,
    kSlot1Format = 36,
    kReadCounter = 40,
    kWriteCounter = 44,
};

enum { kTypeRing = 1, kTypeYuvSlots = 2 };

class CASHMEM {
public:
    int fd = -1;
    unsigned char* map = nullptr;
    int len = 0;
    std::mutex mutex;
    int32_t type = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t size = 0;
    std::atomic<int32_t> running{0};
    int32_t format = 0;
    std::thread thread;
    int listenSocket = -1;

    CASHMEM();
    ~CASHMEM();

    // Opens, sizes and maps the region; false (nothing kept) on failure.
    bool Init(int size);
    void ReleaseAll();
    // Writes the header and starts the server thread.
    bool InitControlHeader();
    // Clears running and joins the server thread.
    void StopThread();
    // Writes n bytes into the ring at pos, wrapping; returns the new position.
    static int WriteSomeBytesToRoundBuffer(unsigned char* ring, int ringSize, int pos, const unsigned char* src,
                                           int n);
    // A ring frame (its length + 4, then its bytes) at the header's write
    // position; false, nothing written, when the header's positions are
    // outside the ring or there is no room.
    static bool WriteRingFrame(unsigned char* map, int regionSize, const unsigned char* data, int len);
    static void* sharememroymanagerthread(void* self);

private:
    int wakeFd = -1;  // wakes the server thread out of its wait at a stop
    void Serve();
    bool ConsumerAllowed(int socket) const;
};

void lock_ShareMemoryLock();
void unlock_ShareMemoryLock();
