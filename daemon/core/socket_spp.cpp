// Serial-port bridge: up to ten clients of "/dev/socket/kvt_spp", each bound
// to a phone's SPP link by the address it sends first.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include "trelk_log.h"
#include <platform/thread.h>

#include "cmn.h"
#include "config_text_codec.h"
#include "socket_server.h"
#include "spp_api.h"

namespace {

// Carries bytes between local-socket clients and SPP links. on_spp_socket_connected puts a new
// descriptor into a free record; the bridge thread polls it, collects the address and asks for a
// link to it. The link callbacks then set the record's link number or free the record, and
// spp_socket_write brings the link's bytes back to the client. The records are shared under
// g_spp_lock, while calls into the serial-port application are collected as actions and run after
// the lock is released. spp_socket_init has to run before the thread starts, because it makes the
// wake pipe.
constexpr int kSppClients = 10;
// Marks a record without a link, so 255 cannot be used as a real link number: the write and
// disconnect entries turn it away.
constexpr uint8_t kNoLink = 255;
constexpr uint32_t kAddrChars = 12;
// Sizes the read, the pending buffer and the action buffer alike, so whatever one read returns
// fits in either of the others.
constexpr uint32_t kReadChunk = 250;

// A record is free while fd is -1. With a descriptor it first collects the address (bound 0), then
// waits for its link (bound 1, identifier kNoLink), then carries data.
struct SppSocketClient {
    uint8_t bound;
    int fd;
    uint8_t identifier;
    BdAddr peer;
    char addr_text[kAddrChars + 1];
    // Characters received so far; the address may arrive over several reads.
    uint32_t addr_len;
    // Bytes read while the link is not up yet; the client is not read again
    // until they are sent, so one waiting client holds up no other.
    uint8_t pending[kReadChunk];
    uint32_t pending_len;
    // Grows each time the record is cleared, so a poll result for an earlier client of this slot
    // is recognised even if the descriptor number is the same again.
    uint32_t generation;
};

// Zeroed records would look occupied, since 0 is a valid descriptor and differs from kNoLink, so
// both fields are set by hand.
std::array<SppSocketClient, kSppClients> make_free_records() {
    std::array<SppSocketClient, kSppClients> records{};
    for (auto &rec : records) {
        rec.fd = -1;
        rec.identifier = kNoLink;
    }
    return records;
}

std::array<SppSocketClient, kSppClients> g_spp_clients = make_free_records();
std::mutex g_spp_lock;  // the records are touched by the listener, bridge and scheduler threads
// Read end, then write end; both stay -1 when there is no pipe.
int g_spp_wake[2] = {-1, -1};
pthread_t g_spp_thread;
bool g_spp_thread_started = false;

// What the bridge asks of the serial-port application, done outside the lock.
struct SppAction {
    enum Kind { kNone, kConnect, kDisconnect, kSend } kind = kNone;
    uint8_t identifier = kNoLink;
    BdAddr peer = {};
    uint8_t bytes[kReadChunk];
    uint32_t length = 0;
};

// Call it without g_spp_lock: the link callbacks take that lock, which is not recursive, so a
// callback on the same thread would deadlock.
void run_action(const SppAction &action) {
    switch (action.kind) {
    case SppAction::kConnect:
        connect_spp(&action.peer);
        break;
    case SppAction::kDisconnect:
        disconnect_spp(action.identifier);
        break;
    case SppAction::kSend:
        send_spp_data(action.identifier, action.length, action.bytes);
        break;
    case SppAction::kNone:
        break;
    }
}

// The pipe does not block. If it is full the write fails and can be ignored, because the bytes
// already in it end the wait anyway.
void wake_bridge() {
    if (g_spp_wake[1] >= 0) {
        char byte = 1;
        (void)!write(g_spp_wake[1], &byte, 1);
    }
}

// Does not close the descriptor; the caller has closed it, or the record had none.
void clear_record_locked(SppSocketClient *rec) {
    rec->bound = 0;
    rec->fd = -1;
    rec->identifier = kNoLink;
    cmnBdAddrZero(&rec->peer);
    rec->addr_text[0] = '\0';
    rec->addr_len = 0;
    rec->pending_len = 0;
    ++rec->generation;
}

// Closes the client and frees the record; returns the link it had.
uint8_t free_record_locked(SppSocketClient *rec) {
    uint8_t identifier = rec->identifier;
    if (rec->fd >= 0) {
        close(rec->fd);
    }
    clear_record_locked(rec);
    return identifier;
}

// The client is gone or broken: free it and release its link.
void drop_client_locked(SppSocketClient *rec, SppAction *action) {
    // A client that never got a link leaves the action at kNone, so nothing is disconnected for
    // it.
    uint8_t identifier = free_record_locked(rec);
    if (identifier != kNoLink) {
        action->kind = SppAction::kDisconnect;
        action->identifier = identifier;
    }
}

// Finds the client that sent this address. A caller that is itself in the table passes its own
// record as except, so as not to find itself.
SppSocketClient *bound_to_peer_locked(const BdAddr *peer, const SppSocketClient *except) {
    for (auto &rec : g_spp_clients) {
        if (&rec != except && rec.fd >= 0 && rec.bound != 0 && cmnBdAddrEq(&rec.peer, peer)) {
            return &rec;
        }
    }
    return nullptr;
}

void address_complete_locked(SppSocketClient *rec, SppAction *action) {
    rec->addr_text[kAddrChars] = '\0';
    BdAddr peer;
    // A zero byte among the twelve makes the text shorter than kAddrChars. Such a client is freed
    // with no action, as it has no link yet.
    if (strlen(rec->addr_text) != kAddrChars || !str_to_addr(&peer, rec->addr_text)) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: spp error addr:%s\n", "spp_socket_thread",
                            rec->addr_text);
        free_record_locked(rec);
        return;
    }
    SppSocketClient *other = bound_to_peer_locked(&peer, rec);
    rec->peer = peer;
    rec->bound = 1;
    // The serial-port application sends a link's data to the bridge only on this route.
    spp_link_kind = 0;
    if (other != nullptr) {
        // The same phone again: this client takes over the link, the old one goes.
        rec->identifier = other->identifier;
        // The link now belongs to the new record, so the old one is freed without it and no
        // disconnect is requested.
        other->identifier = kNoLink;
        free_record_locked(other);
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s spp Connected %s\n", "spp_socket_thread",
                            rec->addr_text);
        // With the link already up there is nothing to connect. If the old client was still
        // waiting for it, the connect is requested once more below.
        if (rec->identifier != kNoLink) {
            return;
        }
    } else {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: spp_socket connect succeed,addr is:%s\n",
                            "spp_socket_thread", rec->addr_text);
    }
    action->kind = SppAction::kConnect;
    action->peer = peer;
}

// Handles one ready client and fills in at most one action, which the caller runs once the guard
// here is gone.
void serve_client(int slot, uint32_t generation, short revents, SppAction *action) {
    std::lock_guard<std::mutex> guard(g_spp_lock);
    SppSocketClient *rec = &g_spp_clients[slot];
    if (rec->fd < 0 || rec->generation != generation) {
        return;  // freed or replaced since the poll set was built
    }
    // A hang-up that comes together with POLLIN is not handled here: the remaining bytes are read
    // first, and the end shows up later as a read of 0.
    if ((revents & POLLNVAL) != 0 || ((revents & POLLIN) == 0 && (revents & (POLLHUP | POLLERR)) != 0)) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: (%d): socket error,close", "spp_socket_thread",
                            rec->fd);
        drop_client_locked(rec, action);
        return;
    }
    if ((revents & POLLIN) == 0) {
        return;
    }
    uint8_t *into;
    uint32_t room;
    if (rec->bound != 0) {
        into = action->bytes;
        room = kReadChunk;
    } else {
        into = reinterpret_cast<uint8_t *>(rec->addr_text) + rec->addr_len;
        // With 5 characters in, room is 7. A client that sends 20 bytes at once has 12 taken as
        // the address, and the other 8 wait in the socket for a later round.
        room = kAddrChars - rec->addr_len;  // the rest stays queued as data
    }
    // The lock is held here, so the read must not block.
    ssize_t n = recv(rec->fd, into, room, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: (%d): socket error,close", "spp_socket_thread",
                            rec->fd);
        drop_client_locked(rec, action);
        return;
    }
    if (n == 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s (%d): client closed (link %d)", "spp_socket_thread",
                            rec->fd, rec->identifier);
        drop_client_locked(rec, action);
        return;
    }
    if (rec->bound == 0) {
        rec->addr_len += static_cast<uint32_t>(n);
        // The limited room means addr_len reaches 12 exactly and cannot pass it.
        if (rec->addr_len == kAddrChars) {
            address_complete_locked(rec, action);
        }
        return;
    }
    // Nothing unsent is overwritten: POLLIN is requested only while pending_len is 0, and only the
    // bridge thread fills the buffer.
    if (rec->identifier == kNoLink) {
        memcpy(rec->pending, action->bytes, static_cast<size_t>(n));
        rec->pending_len = static_cast<uint32_t>(n);
        return;
    }
    action->kind = SppAction::kSend;
    action->identifier = rec->identifier;
    action->length = static_cast<uint32_t>(n);
}

// Sends what a client wrote before its link came up.
void flush_pending() {
    // The lock is taken per record and the bytes are copied out, so that each send runs unlocked.
    for (int i = 0; i < kSppClients; ++i) {
        SppAction action;
        {
            std::lock_guard<std::mutex> guard(g_spp_lock);
            SppSocketClient *rec = &g_spp_clients[i];
            if (rec->fd < 0 || rec->pending_len == 0 || rec->identifier == kNoLink) {
                continue;
            }
            action.kind = SppAction::kSend;
            action.identifier = rec->identifier;
            action.length = rec->pending_len;
            memcpy(action.bytes, rec->pending, rec->pending_len);
            // Back at 0, the next poll set asks for this client's input again.
            rec->pending_len = 0;
        }
        run_action(action);
    }
}

void drain_wake_pipe() {
    char buf[64];
    // The read end does not block, so the loop ends once the pipe is empty; several wakes collapse
    // into one round.
    while (read(g_spp_wake[0], buf, sizeof buf) > 0) {
    }
}

// Frees every client at stop; their links go with them.
void release_all_clients() {
    for (auto &rec : g_spp_clients) {
        SppAction action;
        {
            std::lock_guard<std::mutex> guard(g_spp_lock);
            if (rec.fd < 0) {
                continue;
            }
            drop_client_locked(&rec, &action);
        }
        run_action(action);
    }
}

}  // namespace

extern "C" void handle_pipe(int) {
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: socket broken", "handle_pipe");
}

extern "C" void spp_socket_init(void) {
    // Replaces the default action, which would end the process when something writes to a closed
    // socket or pipe.
    signal(SIGPIPE, handle_pipe);
    std::lock_guard<std::mutex> guard(g_spp_lock);
    for (auto &rec : g_spp_clients) {
        if (rec.fd >= 0) {
            close(rec.fd);
        }
        clear_record_locked(&rec);
    }
    // The pipe is made once and kept when init runs again.
    if (g_spp_wake[0] < 0 && pipe2(g_spp_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_spp_wake[0] = g_spp_wake[1] = -1;
    }
}

bool spp_socket_start_thread(void) {
    // pthread_create returns the error code itself and does not set errno, hence strerror(rc).
    int rc = pthread_create(&g_spp_thread, nullptr, spp_socket_thread, nullptr);
    if (rc != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: create spp_socket thread error:%s\n",
                            "spp_socket_init", strerror(rc));
        return false;
    }
    g_spp_thread_started = true;
    return true;
}

// The stop has to be signalled first, or the join waits on a bridge that keeps running. A second
// call does nothing.
void spp_socket_end_thread(void) {
    if (g_spp_thread_started) {
        pthread_join(g_spp_thread, nullptr);
        g_spp_thread_started = false;
    }
}

extern "C" void *spp_socket_thread(void *) {
    platform_set_thread_name("spp_socket_thread");
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s tid=%d\n", "spp_socket_thread",
                        static_cast<int>(syscall(SYS_gettid)));
    while (g_sockets_running.load() != 0) {
        // The stop and wake pipes take entries 0 and 1, clients follow. With records 0 and 3 in
        // use, slot_of[2] is 0, slot_of[3] is 3 and count is 4.
        pollfd fds[2 + kSppClients];
        int slot_of[2 + kSppClients];
        uint32_t generation_of[2 + kSppClients];
        nfds_t count = 0;
        fds[count++] = {socket_stop_fd(), POLLIN, 0};
        fds[count++] = {g_spp_wake[0], POLLIN, 0};
        {
            std::lock_guard<std::mutex> guard(g_spp_lock);
            for (int i = 0; i < kSppClients; ++i) {
                const SppSocketClient &rec = g_spp_clients[i];
                if (rec.fd < 0) {
                    continue;
                }
                // A client with unsent bytes is only watched for hang-up.
                short events = rec.pending_len > 0 ? 0 : POLLIN;
                slot_of[count] = i;
                generation_of[count] = rec.generation;
                fds[count++] = {rec.fd, events, 0};
            }
        }
        // The wake pipe ends the wait early; the bound still serves new clients without it.
        int ready = poll(fds, count, 1000);
        if (ready < 0) {
            if (errno != EINTR) {
                __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: (%d): select error %d",
                                    "spp_socket_thread", static_cast<int>(count), errno);
            }
            continue;
        }
        // Checked before the clients, so no further data is served once the stop is signalled.
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents != 0) {
            drain_wake_pipe();
        }
        for (nfds_t k = 2; k < count; ++k) {
            if (fds[k].revents == 0) {
                continue;
            }
            SppAction action;
            serve_client(slot_of[k], generation_of[k], fds[k].revents, &action);
            run_action(action);
        }
        // Runs after timeouts and bare wakes too, since a link coming up makes no client
        // descriptor ready.
        flush_pending();
    }
    release_all_clients();
    return nullptr;
}

// Takes over the descriptor: it is either stored in a record or closed here.
extern "C" void on_spp_socket_connected(int descriptor) {
    {
        std::lock_guard<std::mutex> guard(g_spp_lock);
        for (auto &rec : g_spp_clients) {
            if (rec.fd < 0) {
                clear_record_locked(&rec);
                rec.fd = descriptor;
                wake_bridge();
                return;
            }
        }
    }
    // Refused rather than left open and never served.
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: spp_socket error:all clients are connected\n",
                        "on_spp_socket_connected");
    close(descriptor);
}

// Gives the waiting client its link number and wakes the bridge, whose flush_pending then sends
// the stored bytes. A link that no client asked for is only logged.
extern "C" void sokcet_on_spp_connected(uint8_t identifier, const BdAddr *peer) {
    if (peer == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_spp_lock);
        SppSocketClient *rec = bound_to_peer_locked(peer, nullptr);
        if (rec != nullptr) {
            rec->identifier = identifier;
            wake_bridge();
            return;
        }
    }
    char text[13];
    addr_to_str(text, peer);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s %s", "sokcet_on_spp_connected", text);
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: spp connected with no socket\n",
                        "sokcet_on_spp_connected");
}

extern "C" void socket_on_spp_disconnected(uint8_t identifier) {
    if (identifier != kNoLink) {
        std::lock_guard<std::mutex> guard(g_spp_lock);
        for (auto &rec : g_spp_clients) {
            if (rec.fd >= 0 && rec.identifier == identifier) {
                __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s spp disconnected %d So close socket",
                                    "socket_on_spp_disconnected", identifier);
                // The link is already gone, so the returned number is dropped and no disconnect is
                // requested.
                free_record_locked(&rec);
                wake_bridge();
                return;
            }
        }
    }
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: uninited spp disconnected %d\n",
                        "socket_on_spp_disconnected", identifier);
}

extern "C" void spp_socket_write(uint8_t identifier, const void *bytes, uint32_t length) {
    if (identifier == kNoLink || bytes == nullptr) {
        return;
    }
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(g_spp_lock);
        for (auto &rec : g_spp_clients) {
            if (rec.fd >= 0 && rec.bound != 0 && rec.identifier == identifier) {
                // Sending on a duplicate keeps a slow client from holding the lock, and the bridge
                // can close the record's own descriptor meanwhile without affecting this send.
                fd = fcntl(rec.fd, F_DUPFD_CLOEXEC, 0);
                break;
            }
        }
    }
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s link %d has no client, %u bytes dropped",
                            "spp_socket_write", identifier, length);
        return;
    }
    if (send(fd, bytes, length, MSG_NOSIGNAL) < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: link %d send error:%s", "spp_socket_write",
                            identifier, strerror(errno));
    }
    close(fd);
}
