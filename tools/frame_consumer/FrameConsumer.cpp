/*
 * Takes video frames that another process leaves in shared memory. Connect receives the region's
 * descriptor over a Unix socket and maps it read-write; Read then compares the header's two
 * counters, copies the waiting frame out of one of two slots and stores the advanced read counter
 * back into the region. Read and header give nothing until Connect has succeeded. The socket stays
 * open after the mapping so that ServerClosed can notice the peer going away, and Disconnect,
 * which also runs at the start of Connect and in the destructor, resets all of it.
 */
#include "FrameConsumer.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Acquire order keeps the later copy of frame bytes from moving ahead of the counter load that
// announced them.
int32_t at(const uint8_t* base, int offset) {
    return __atomic_load_n(reinterpret_cast<const int32_t*>(base + offset), __ATOMIC_ACQUIRE);
}

}  // namespace

FrameConsumer::~FrameConsumer() { Disconnect(); }

bool FrameConsumer::Connect(int index) {
    Disconnect();
    socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return false;
    char name[80];
    int n = snprintf(name, sizeof(name), "qmtvideo_3p_datasourcev1_%d", index);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero, which selects Linux's abstract namespace. The length given to
    // connect counts that byte and the name but no terminator, since there each counted byte
    // belongs to the name.
    memcpy(addr.sun_path + 1, name, static_cast<size_t>(n));
    if (connect(socket_, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(sizeof(sa_family_t) + 1 + n)) != 0)
        return false;
    char byte;
    iovec iov{&byte, 1};
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    // A server that neither sends nor closes leaves the consumer waiting.
    pollfd p{socket_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t got;
    do {
        got = recvmsg(socket_, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != 1 || byte != '!') return false;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return false;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof(fd));
    struct stat st;
    // The last header field starts at byte 44 and is four bytes long, so a region under 48 bytes
    // could not even hold the header.
    if (fstat(fd, &st) != 0 || st.st_size < 48) {
        close(fd);
        return false;
    }
    void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives its descriptor, so only base_ and size_ need releasing later.
    close(fd);
    if (m == MAP_FAILED) return false;
    base_ = static_cast<uint8_t*>(m);
    size_ = static_cast<size_t>(st.st_size);
    return true;
}

bool FrameConsumer::ServerClosed(int timeoutMs) {
    if (socket_ < 0) return true;
    pollfd p{socket_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char byte;
    // Zero means end of stream. A byte that is waiting instead is consumed and counts as still
    // open.
    return recv(socket_, &byte, 1, MSG_DONTWAIT) == 0;
}

void FrameConsumer::Disconnect() {
    if (base_ != nullptr) munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
}

FrameConsumer::Header FrameConsumer::header() const {
    Header h{};
    if (base_ == nullptr) return h;
    h.headerSize = at(base_, 0);
    h.regionSize = at(base_, 4);
    h.width = at(base_, 8);
    h.height = at(base_, 12);
    h.type = at(base_, 16);
    h.heartbeat = at(base_, 28);
    h.format0 = at(base_, 32);
    h.format1 = at(base_, 36);
    h.read = at(base_, 40);
    h.write = at(base_, 44);
    return h;
}

bool FrameConsumer::Read(std::vector<uint8_t>* frame, int* format) {
    if (base_ == nullptr) return false;
    const Header h = header();
    if (h.read >= h.write) return false;
    const size_t bytes = static_cast<size_t>(h.width) * static_cast<size_t>(h.height) * 3 / 2;
    // The counter's lowest bit picks the slot: at 1280x720 a frame is 1382400 bytes, so read = 5
    // gives slot 1, starting at 48 + 1382400 = 1382448.
    const size_t slot = static_cast<size_t>(h.read & 1);
    if (48 + (slot + 1) * bytes > size_) return false;
    frame->assign(base_ + 48 + slot * bytes, base_ + 48 + (slot + 1) * bytes);
    if (format != nullptr) *format = slot == 0 ? h.format0 : h.format1;
    // Stored only after the copy, with release order, so the slot is not handed back while its
    // bytes are still being read.
    __atomic_store_n(reinterpret_cast<int32_t*>(base_ + 40), h.read + 1, __ATOMIC_RELEASE);
    return true;
}
