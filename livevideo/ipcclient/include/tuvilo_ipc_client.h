/*
 * Declares the C interface shared by the library's sources, its JNI layer and its tests. Threads,
 * semaphores and mutexes are opaque handles, while lists, sockets and shared-memory records show
 * their fields. tuvilo_ipc_client_init starts the client and tuvilo_ipc_client_uninit ends it,
 * with callbacks passing on commands and connection changes. Frames enter through PutYUVFrame and
 * ShareMemoryPutH264Frame, each labelled with a data index, the kind of number that
 * tuvilo_ipc_client_get_dataindex_by_uniqueid returns. Success is not coded the same way
 * throughout, so check each group before testing a result.
 */
#pragma once
// libtuvilo_ipc_client: the head unit's link to the telematics box's IPC
// server (control link, media link, shared-memory files) and the small
// runtime under it. Every name here is exported unmangled.

#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Runtime: lists ----
typedef struct velmora_list_node {
    void* data;
    struct velmora_list_node* next;
} velmora_list_node;

typedef struct velmora_list {
    velmora_list_node* head;
    velmora_list_node* tail;
    int count;
    // The cursor is kept both as an index and as a node pointer, so code that changes one must
    // change the other.
    int cursor_index;  // -1 when none
    velmora_list_node* cursor;
} velmora_list;

velmora_list* velmora_list_new(void);
int velmora_list_add(velmora_list* list, void* data);
void* velmora_list_get(velmora_list* list, int i);
int velmora_list_count(velmora_list* list);
int velmora_list_rem(velmora_list* list, int i);
int velmora_list_find(velmora_list* list, void* data);
int velmora_list_del_item(velmora_list* list, void* data);
void velmora_list_del(velmora_list* list);

// ---- Runtime: threads, semaphores, mutexes ----
typedef struct velmora_sema velmora_sema;
// Has the same shape as a pthread start routine, and RunThread below has it too.
typedef void* (*velmora_thread_fn)(void* arg);
// Only declared here, so callers can hold a pointer but cannot allocate one or reach its fields;
// its layout can change without touching them.
typedef struct velmora_thread velmora_thread;
typedef struct velmora_mx velmora_mx;

velmora_thread* velmora_thread_new(void);
int velmora_thread_run(velmora_thread* thread, velmora_thread_fn fn, void* arg);
void* RunThread(void* thread);
void velmora_thread_del(velmora_thread* thread);
int velmora_thread_stop(velmora_thread* thread);
int Thread_Stop(velmora_thread* thread);
int velmora_thread_status(velmora_thread* thread);
int velmora_thread_set_priority(velmora_thread* thread, int priority);
long velmora_thread_id(void);

velmora_sema* velmora_sema_new(int value);
int velmora_sema_wait(velmora_sema* sem);
int velmora_sema_wait_for(velmora_sema* sem, int ms);
int velmora_sema_notify(velmora_sema* sem, int n);
void velmora_sema_del(velmora_sema* sem);
void velmora_sleep(int ms);

velmora_mx* velmora_mx_new(void);
int velmora_mx_lock(velmora_mx* mx);
int velmora_mx_try_lock(velmora_mx* mx);
int velmora_mx_unlock(velmora_mx* mx);
void velmora_mx_del(velmora_mx* mx);

// ---- Socket object (control link) ----
enum {
    // Success is 0 and each failure is negative, so a caller can test for a result below zero
    // before looking at the exact code.
    KX_SK_OK = 0,
    KX_SK_NONE = -1,
    KX_SK_MSGSIZE = -2,
    KX_SK_BAD_OFFSET = -3,
    KX_SK_MODE_FAILED = -13,
    KX_SK_CONNECT_FAILED = -41,
    KX_SK_ERROR = -42,
    KX_SK_PEER_GONE = -43,
    KX_SK_TIMEOUT = -44,
    KX_SK_WOULD_BLOCK = -45,
};
enum {
    // Each flag is a single bit, so they combine with a bitwise or: NEW_NONBLOCK, STREAM and
    // NONBLOCK together make 0xA08.
    KX_SK_FLAG_NEW_NONBLOCK = 0x8,
    KX_SK_FLAG_MULTICAST = 0x10,
    KX_SK_FLAG_DATAGRAM_ADDR = 0x40,
    KX_SK_FLAG_STREAM = 0x200,
    KX_SK_FLAG_NONBLOCK = 0x800,
};

typedef struct kx_sk {
    uint32_t flags;
    int fd;  // -1 when none
    // Laid out like the first 8 bytes of a Linux sockaddr_in: 2 for the family, 2 for the port, 4
    // for the address. Port 80 is held as the bytes 00 50, so it needs ntohs before it is printed
    // or compared with a host number.
    struct {
        uint16_t family;
        uint16_t port;  // network order
        uint32_t addr;  // network order
    } address;
    uint32_t group_addr;
    uint32_t address_length;
} kx_sk;

kx_sk* kx_sk_new(int type);
int kx_sk_connect(kx_sk* sk, const char* host, int port);
int kx_sk_send(kx_sk* sk, const void* data, int len);
int kx_sk_receive(kx_sk* sk, void* buffer, int size, int offset, int* received);
int kx_sk_close(kx_sk* sk);
void kx_sk_free(kx_sk* sk);
void kx_sk_del(kx_sk* sk);
int kx_sk_set_block_mode(kx_sk* sk, int on);
int kx_sk_set_buffer_size(kx_sk* sk, int which, int size);
int kx_sk_get_handle(kx_sk* sk);

// ---- Descriptor wrapper (media link) ----
typedef struct synce_socket {
    int32_t fd;  // -1 when closed
} synce_socket;

synce_socket* synce_socket_new(void);
void synce_socket_free(synce_socket* s);
int synce_socket_close(synce_socket* s);
int synce_socket_get_descriptor(synce_socket* s);
// This group returns 1 for success and 0 for failure, the reverse of the kx_sk codes above, where
// 0 is success.
int synce_socket_connect(synce_socket* s, const char* host, int port);
int synce_socket_listen(synce_socket* s, const char* host, int port);
synce_socket* synce_socket_accept(synce_socket* s, void* address);
int synce_socket_write(synce_socket* s, const void* data, int len);
int synce_socket_read(synce_socket* s, void* buffer, int size);
int synce_socket_available(synce_socket* s, int* count);

// ---- Logger, debug switches, JNI environment, time ----
extern int32_t ipc_client_write_yuv;
extern int32_t ipc_client_write_h264;
extern int32_t ipc_server_write_yuv;

void print_func_init(const char* logPath);
// The attribute makes the compiler check the arguments from the third on against the format
// string. That is why a 64-bit value printed with %lld is cast to long long first.
void print_func_line(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

void kx_set_jvm(JavaVM* vm);
JavaVM* kx_get_jvm(void);
// A JNIEnv belongs to one thread, so the pointer must not be stored and used from another; the
// JavaVM can be shared between threads.
JNIEnv* kx_get_jni_env(int* attached);
JNIEnv* kx_get_java_env(void);
void kx_detach_jni_env(JNIEnv* env);
int check_exception(JNIEnv* env);

int64_t GetCurSysTime(void);
void mysleep(int ms);

// ---- Control link ----
#define TUVILO_IPC_MSG_HANDSHAKE_REQ 0x1000
#define TUVILO_IPC_MSG_HANDSHAKE_RSP 0x1001
#define TUVILO_IPC_MSG_MEDIA_FLAG 0x1002
#define TUVILO_IPC_MSG_USE_OWN_SHM 0x1003
#define TUVILO_IPC_MSG_GET_DATA_INDEX_REQ 0x1004
#define TUVILO_IPC_MSG_GET_DATA_INDEX_RSP 0x1005
// Has the same value as TUVILO_IPC_MSG_GET_DATA_INDEX_RSP, so the number alone does not tell the
// two apart, and one switch cannot hold both as case labels.
#define TUVILO_IPC_NOTIFY_SERVER_CREATE_H264_SHM 0x1005
#define TUVILO_IPC_CMD_MEDIA_START 0x2000
#define TUVILO_IPC_CMD_MEDIA_STOP 0x2001
#define MEDIA_DATA_FLOW_TO_3INT 0
#define MEDIA_DATA_FLOW_TO_IPC_SERVER 1

typedef struct IpcMsgHeader {
    int32_t code;
    int32_t length;
} IpcMsgHeader;

typedef struct IpcUserMsg {
    // The two 32-bit fields fill 8 bytes, which puts param1 on its natural boundary with no
    // padding.
    int32_t msg;
    int32_t submsg;
    int64_t param1;
    int64_t param2;
    char string[512];
    // Lies at offset 536, after 24 bytes of fields and 512 of text. The whole record is 544 bytes,
    // and a change to any field's size shifts what follows.
    int64_t time;
} IpcUserMsg;

typedef struct IpcServerCmd {
    // Holds the same three values, in the same order, as the arguments of tuvilo_ipc_cmd_callback,
    // in 16 bytes without padding.
    int32_t cmd;
    int32_t dataIndex;
    int64_t time;
} IpcServerCmd;

typedef void (*tuvilo_ipc_cmd_callback)(int cmd, int dataIndex, int64_t time);
typedef void (*tuvilo_ipc_conn_status_callback)(int connected);

// A namespace-scope const has internal linkage in C++ by default, so the file defining this array
// must see this declaration, or say extern itself, for the symbol to be visible elsewhere.
extern const int g_port[10];

// Gives 0 on success, unlike the synce_socket calls.
int tuvilo_ipc_client_init(void);
void tuvilo_ipc_client_uninit(void);
int tuvilo_ipc_set_cmd_callback(tuvilo_ipc_cmd_callback fn);
int tuvilo_ipc_set_conn_status_notif_callback(tuvilo_ipc_conn_status_callback fn);
int tuvilo_ipc_send_msg(int msg, int submsg, int64_t param1, int64_t param2, const char* text);
int tuvilo_ipc_client_get_dataindex_by_uniqueid(const char* uniqueID);
int getDataIndexByUniqueID(const char* uniqueID);
void tuvilo_ipc_client_write_media_flag(int dataIndex);
// Header and payload are passed separately, so the caller need not join them in one buffer.
int SendData(const void* header, int headerLength, const void* payload, int payloadLength);
void cmd_cmd_callback(int cmd, int dataIndex, int64_t time);
void process_status_callback(int pid);

// ---- Media link, media events, shared-memory files ----
typedef struct MediaFrameHeader {
    // Five 32-bit fields make 20 bytes, not the 21 of SHM_FRAME_SLOT_HEADER, so the two sizes are
    // not interchangeable.
    int32_t DataIndex;
    int32_t fmt;
    int32_t width;
    int32_t height;
    int32_t datasize;
} MediaFrameHeader;

#define SHM_FRAME_SLOT_HEADER 21
#define SHM_MEDIA_FILE_SIZE 5530624
#define SHM_SIGN_FILE_SIZE 1024

typedef struct ShmFile {
    // The two path buffers alone take 8192 bytes, so pass this by pointer rather than by value, as
    // init_shmfile and uninit_shmfile do.
    int mapped;
    unsigned char* base;
    char dir[4096];
    char path[4096];
    int fd;
    int size;
    int is_media;
} ShmFile;

typedef struct ShmItem {
    // This field and the next are the same pair that init_shmfile takes as its arguments.
    int32_t is_media;
    int32_t name_sufixx;
    ShmFile* file;
} ShmItem;

extern const int g_port_media[10];

// The JNI layer calls this with w*h*3/2 as datasize and 1 for is_send_to_server.
int PutYUVFrame(int DataIndex, int fmt, int w, int h, void* data, int datasize, int is_send_to_server);
int ShareMemoryPutYUVFrame(int DataIndex, int yuvformat, int w, int h, char* data, int len, int is_send_to_server);
int ShareMemoryPutH264Frame(int DataIndex, int fmt, const char* data, int datasize);
int write_media_data_to_shm(int DataIndex, int format, int width, int height, const char* data, int length,
                            int is_media);
ShmFile* init_shmfile(int is_media, int name_sufixx);
void uninit_shmfile(ShmFile* file);
unsigned char* get_media_shm_base_addr(ShmFile* file);
int get_shm_size(int is_media);
int find_nal_units(const char* data, int len, int* nal_start, int* nal_end);

#ifdef __cplusplus
}
#endif
