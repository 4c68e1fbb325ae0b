#pragma once
// A consumer process's side of the shared-memory frame source: connects to
// the data index's abstract socket, takes the region's descriptor, maps it
// and reads frames by the header's counters.

#include <stddef.h>
#include <stdint.h>

#include <vector>

class FrameConsumer {
public:
    struct Header {
        int32_t headerSize, regionSize, width, height, type, heartbeat, format0, format1, read, write;
    };

    ~FrameConsumer();
    // Connects and waits for the descriptor; false when the socket is not
    // there or the server closed without one.
    bool Connect(int index);
    // The connection stays open without a descriptor when refused; true once
    // the server has closed it.
    bool ServerClosed(int timeoutMs);
    void Disconnect();
    bool mapped() const { return base_ != nullptr; }
    size_t mapped_size() const { return size_; }
    Header header() const;
    // The next unread frame and its format; false when none is waiting.
    bool Read(std::vector<uint8_t>* frame, int* format);

private:
    int socket_ = -1;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
};
