#pragma once
// The client's one process-wide context and what its parts share.

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "tuvilo_ipc_client.h"

constexpr int kDataIndexEntries = 16;
constexpr int kMediaEventLists = 16;
constexpr int kMaxServerPayload = 544;
// Messages kept while the link is down; older ones expire anyway.
constexpr int kMaxQueuedMessages = 1024;

struct DataIndexEntry {
    char uniqueID[512];
    std::atomic<int32_t> DataIndex;
};

struct MediaEventItem {
    int32_t eventID;
    int32_t index;
    int64_t start;
    int32_t duration;
};

struct MediaEventBlock {
    std::atomic<uint8_t> stop;
    velmora_thread* thread;
    velmora_list* lists[kMediaEventLists];
    uint8_t startReported[kMediaEventLists];
    int32_t lastIndex[kMediaEventLists];
    velmora_mx* mutex;
};

struct MediaSocketBlock {
    velmora_thread* thread;
    std::atomic<uint8_t> stop;
    std::atomic<uint8_t> connected;
    synce_socket* socket;
    velmora_mx* mutex;
};

struct TuviloIPCServiceContext {
    std::atomic<uint8_t> inited;
    velmora_thread* writeThread;
    std::atomic<uint8_t> writeStop;
    velmora_thread* readThread;
    std::atomic<uint8_t> readStop;
    std::atomic<tuvilo_ipc_cmd_callback> cmdCallback;
    std::atomic<tuvilo_ipc_conn_status_callback> connCallback;
    velmora_list* msgQueue;
    velmora_mx* msgQueueMutex;
    jclass javaClass;
    jmethodID onCmd;
    jmethodID onConnStatusNotif;
    velmora_list* shmItems;
    velmora_mx* shmItemMutex;
    std::atomic<kx_sk*> controlSocket;
    std::atomic<uint8_t> connected;
    std::atomic<uint8_t> mediaFlow;
    velmora_mx* sendMutex;
    DataIndexEntry dataIndex[kDataIndexEntries];
    std::atomic<uint8_t> h264Notified;
    FILE* dumpFile;
    MediaEventBlock media;
    MediaSocketBlock mediaSocket;
};

extern TuviloIPCServiceContext g_TuviloIPCServiceContext;
extern "C" TuviloIPCServiceContext* pClientContext;

// A stream on a file of the shared external storage, opened without
// following a symlink planted there (open flags as for open(2)); null on failure.
FILE* open_external_file(const std::string& path, int flags, const char* mode);

// Control link, used by the media parts.
int recv_data(void* buffer, int n);
void call_java_on_cmd(JNIEnv* env, int cmd, int dataIndex, int64_t time);
// Takes the control link down so that the reader sees the loss and the
// writer reconnects on a fresh socket; the descriptor itself stays with the
// writer.
void shutdown_control_link();

// Media events and the media link.
int add_cmd_to_media_envent_list(IpcServerCmd* cmd);
int init_media_event_context();
void uninit_media_event_context();
int create_media_socket_thread();
void delete_media_socket_thread();
int send_media_data(int socket, const void* data, int length);

// Shared-memory files.
int create_shm_item_by_name_sufixx(int name_sufixx);
ShmItem* get_shm_item_by_name_sufixx(int name_sufixx);
void release_shm_items();
void write_debug_dump(int DataIndex, const void* data, int length);

// Whether the process behind a connected loopback TCP socket is the box:
// its uid must be the one the property names (the client's own by default).
bool ipc_peer_is_box(int fd);

// Sleeps ms in short pieces and returns early once stop is set, so that
// the long pauses of the link never hold up the library's stop.
void pause_unless_stopped(const std::atomic<uint8_t>& stop, int ms);
