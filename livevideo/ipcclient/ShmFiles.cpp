// Shared-memory files: one mapped file per data index on external storage,
// holding one frame slot that the box empties; and the H.264 road into it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientContext.h"
#include "qmt_share_memory.h"

namespace {

// Finds or makes a mapped file for a data index, then copies a frame into its slot if the box has
// emptied it. ShareMemoryPutYUVFrame routes raw frames by ctx.mediaFlow, and
// ShareMemoryPutH264Frame cuts its data into pieces that take the same way through
// write_media_data_to_shm. The items hang in ctx.shmItems under ctx.shmItemMutex. They live until
// release_shm_items, so writers must have finished before it is called.
TuviloIPCServiceContext& ctx = g_TuviloIPCServiceContext;

// The storage directory comes from Java: Environment's external storage.
bool storage_directory(JNIEnv* env, char* out, size_t cap) {
    jclass environment = env->FindClass("android/os/Environment");
    if (environment == nullptr || check_exception(env)) return false;
    bool ok = false;
    jmethodID getDir = env->GetStaticMethodID(environment, "getExternalStorageDirectory", "()Ljava/io/File;");
    if (getDir != nullptr && !check_exception(env)) {
        jobject dir = env->CallStaticObjectMethod(environment, getDir);
        if (dir != nullptr && !check_exception(env)) {
            jclass file = env->FindClass("java/io/File");
            jmethodID getPath = file != nullptr ? env->GetMethodID(file, "getPath", "()Ljava/lang/String;") : nullptr;
            if (getPath != nullptr && !check_exception(env)) {
                auto path = static_cast<jstring>(env->CallObjectMethod(dir, getPath));
                if (path != nullptr && !check_exception(env)) {
                    const char* chars = env->GetStringUTFChars(path, nullptr);
                    if (chars != nullptr) {
                        // Strictly smaller, so that the closing zero fits as well; a longer path
                        // counts as a failure.
                        ok = strlen(chars) < cap;
                        if (ok) strcpy(out, chars);
                        env->ReleaseStringUTFChars(path, chars);
                    }
                    env->DeleteLocalRef(path);
                }
            }
            // Where a lookup or call above returned null, its own check was skipped, so this one
            // covers those paths.
            check_exception(env);
            if (file != nullptr) env->DeleteLocalRef(file);
            // Local references are dropped by hand because a thread that stays attached would
            // otherwise keep them beyond this call.
            env->DeleteLocalRef(dir);
        }
    }
    env->DeleteLocalRef(environment);
    return ok;
}

// The slot's state byte is shared with the box's process: the frame is
// complete before the box can see the byte turn 1.
uint8_t slot_state(const unsigned char* base) { return __atomic_load_n(base, __ATOMIC_ACQUIRE); }
// Pairs with the acquire load in slot_state: whoever reads 1 also sees the header and data written
// before it.
void mark_slot_full(unsigned char* base) { __atomic_store_n(base, static_cast<uint8_t>(1), __ATOMIC_RELEASE); }

// memcpy, because the header fields start at odd offsets such as 1 and 5, where a direct int store
// would be misaligned.
void put_int(unsigned char* at, int32_t value) { memcpy(at, &value, sizeof value); }

}  // namespace

extern "C" {

int get_shm_size(int is_media) { return is_media ? SHM_MEDIA_FILE_SIZE : SHM_SIGN_FILE_SIZE; }

// Returns null for a null file or one that is no longer mapped, so callers have to test the
// result.
unsigned char* get_media_shm_base_addr(ShmFile* file) {
    if (file == nullptr || !file->mapped) {
        print_func_line(6, "shm not init!");
        return nullptr;
    }
    return file->base;
}

// Returns a mapped file, or null with nothing left open. The caller owns the struct and gives it
// back with uninit_shmfile followed by free.
ShmFile* init_shmfile(int is_media, int name_sufixx) {
    int attached = 0;
    JNIEnv* env = kx_get_jni_env(&attached);
    if (env == nullptr) {
        print_func_line(6, "tuvilo_ipc_init AttachCurrentThread failed!");
        return nullptr;
    }
    auto* file = static_cast<ShmFile*>(calloc(1, sizeof(ShmFile)));
    bool ok = false;
    if (file != nullptr) {
        // calloc leaves 0 here, which is a valid descriptor; -1 marks that no file is open.
        file->fd = -1;
        file->size = get_shm_size(is_media);
        file->is_media = is_media;
        if (storage_directory(env, file->dir, sizeof file->dir) &&
            snprintf(file->path, sizeof file->path, "%s/.tuvilo_shm_%d", file->dir, name_sufixx) <
                static_cast<int>(sizeof file->path)) {
            // The result is ignored, since the directory normally exists already; if it is really
            // missing, the open below fails.
            mkdir(file->dir, 0775);
            // O_NOFOLLOW makes the open fail if the name is a symbolic link. An existing file is
            // reused, as there is no O_EXCL.
            file->fd = open(file->path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (file->fd < 0) {
                print_func_line(6, "init_shmfile  open file:%s failed!", file->path);
            } else if (fchmod(file->fd, 0666), ftruncate(file->fd, file->size) != 0) {
                close(file->fd);
                print_func_line(6, "init_shmfile  set file :%s  failed", file->path);
            } else {
                // The file was brought to full size first, because touching mapped pages beyond
                // its end raises SIGBUS. Bytes added by ftruncate are zero, so a new file starts
                // with an empty slot. MAP_SHARED lets the box's process see the writes.
                void* base = mmap(nullptr, file->size, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd, 0);
                if (base == MAP_FAILED) {
                    perror("init_shmfile mmap failed!");
                    close(file->fd);
                } else {
                    perror("init_shmfile mmap succ!");
                    file->base = static_cast<unsigned char*>(base);
                    file->mapped = 1;
                    ok = true;
                }
            }
        }
    }
    // The failing branches have closed their descriptor by now, so only the struct is left to
    // free.
    if (!ok) {
        free(file);
        file = nullptr;
    }
    if (attached) kx_detach_jni_env(env);
    return file;
}

// Unmaps, closes and deletes the file but leaves the struct to the caller. Each step runs even if
// the one before it failed.
void uninit_shmfile(ShmFile* file) {
    if (file == nullptr) return;
    if (file->mapped && munmap(file->base, file->size) != 0) print_func_line(6, "fin_shmfile error munmap ");
    file->mapped = 0;
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    if (access(file->path, F_OK) != 0) {
        print_func_line(5, "fin_shmfile %s not exist!", file->path);
    } else if (remove(file->path) != 0) {
        print_func_line(6, "fin_shmfile remove %s fail", file->path);
    }
}

// Returns 1 when the frame is in the slot and 0 when it is not. The item must have been created
// beforehand, as this function only looks it up.
int write_media_data_to_shm(int DataIndex, int format, int width, int height, const char* data, int length,
                            int is_media) {
    if (data == nullptr || length <= 0) return 0;
    int room = get_shm_size(is_media) - SHM_FRAME_SLOT_HEADER;
    if (length > room) {
        print_func_line(5, "write_media_data_to_shm error size ,datasize:%d shm_size:%d", length, room);
        // The length is cut to the room behind the header, here for the requested kind and below
        // for the actual file, so the copy stays inside the mapping.
        length = room;
    }
    ShmItem* item = get_shm_item_by_name_sufixx(DataIndex);
    if (item == nullptr) {
        print_func_line(6, "get_shm_item_by_name_sufixx failed! name_sufixx:%d", DataIndex);
        return 0;
    }
    // The item's file may be smaller than this kind's room (a sign file).
    if (length > item->file->size - SHM_FRAME_SLOT_HEADER) length = item->file->size - SHM_FRAME_SLOT_HEADER;
    unsigned char* base = get_media_shm_base_addr(item->file);
    if (base == nullptr) {
        print_func_line(6, "get_media_shm_base_addr failed");
        return 0;
    }
    // A nonzero byte means the box has not taken the last frame yet. The new one is dropped rather
    // than waited for, and the caller learns it from the 0.
    if (slot_state(base) != 0) return 0;
    // The slot's layout: state in byte 0, then five 4-byte ints at 1, 5, 9, 13 and 17, ending
    // before byte 21. They are in the device's byte order, and the reader must use the same
    // offsets.
    put_int(base + 1, DataIndex);
    put_int(base + 5, format);
    put_int(base + 9, width);
    put_int(base + 13, height);
    put_int(base + 17, length);
    memcpy(base + SHM_FRAME_SLOT_HEADER, data, static_cast<size_t>(length));
    // Must stay the last write to the slot: once the byte is 1 the box may read the frame.
    mark_slot_full(base);
    print_func_line(3, "write_media_data_to_shm write one frame DataIndex:%d", DataIndex);
    return 1;
}

// Returns how many bytes, counted from data, reach to the end of the first unit, or 0 if no start
// code is found. For 00 00 00 01 67 42 00 00 00 01 68 CE that is 6, the place where the next start
// code begins. Bytes in front of the first start code are counted in.
int find_nal_units(const char* data, int len, int* nal_start, int* nal_end) {
    if (data == nullptr || len <= 0) return 0;
    if (nal_start != nullptr) *nal_start = 0;
    if (nal_end != nullptr) *nal_end = 0;
    const auto* d = reinterpret_cast<const unsigned char*>(data);
    int code = -1;
    for (int p = 0;; p++) {
        if (p + 2 < len && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
            code = p;
            break;
        }
        if (p + 3 < len && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) {
            // Points at the last three bytes of the long form, so code + 3 is the first byte of
            // the unit for both forms: 3 after a short code at 0, 4 after a long one.
            code = p + 1;
            break;
        }
        if (p + 5 >= len) return 0;
    }
    int first = code + 3;
    // Without a further start code the unit runs to the end of the data.
    int end = len;
    for (int q = first; q + 2 < len && (q == first || q + 3 < len); q++) {
        // H.264 does not allow 00 00 00 or 00 00 01 inside a unit, so either one marks its end.
        // With a four-byte code the cut falls before its first zero, which leaves the code whole
        // for the next call.
        if (d[q] == 0 && d[q + 1] == 0 && (d[q + 2] == 0 || d[q + 2] == 1)) {
            end = q;
            break;
        }
    }
    if (nal_end != nullptr) *nal_end = end;
    return end;
}

// Returns 0 when each road chosen by the flow took the frame, otherwise -1. Arguments are checked
// before anything is written.
int ShareMemoryPutYUVFrame(int DataIndex, int yuvformat, int w, int h, char* data, int len, int is_send_to_server) {
    if (!ctx.inited) {
        print_func_line(6, "ShareMemoryPutYUVFrame context not init");
        return -1;
    }
    if (w <= 0) {
        print_func_line(6, "ShareMemoryPutYUVFrame w:%d", w);
        return -1;
    }
    if (h <= 0) {
        print_func_line(6, "ShareMemoryPutYUVFrame h:%d", h);
        return -1;
    }
    if (data == nullptr || len <= 0) {
        print_func_line(6, "ShareMemoryPutYUVFrame nativedata is null");
        return -1;
    }
    if (DataIndex < 0) {
        print_func_line(6, "ShareMemoryPutYUVFrame negative DataIndex %d refused", DataIndex);
        return -1;
    }
    // Read once, so a change of the flow in another thread cannot split the decisions for this
    // frame.
    int flow = ctx.mediaFlow.load();
    int result = 0;
    bool toFile = false;
    if (flow == MEDIA_DATA_FLOW_TO_3INT) {
        if (qmtShareMemoryPutYUVFrame(DataIndex, yuvformat, w, h, data, len) < 0) result = -1;
        print_func_line(3, "qmtShareMemoryPutYUVFrame MEDIA_DATA_FLOW_TO_3INT");
    } else if (flow == MEDIA_DATA_FLOW_TO_IPC_SERVER) {
        print_func_line(3, "qmtShareMemoryPutYUVFrame MEDIA_DATA_FLOW_TO_IPC_SERVER");
        // On this road the caller's flag decides; with 0 the frame goes to no file and the call
        // still returns 0.
        toFile = is_send_to_server != 0;
    } else {
        if (qmtShareMemoryPutYUVFrame(DataIndex, yuvformat, w, h, data, len) < 0) result = -1;
        print_func_line(3, "qmtShareMemoryPutYUVFrame other");
        // Other flow values use both roads, and a failure of the first does not stop the second.
        toFile = true;
    }
    // Creation comes first, because the write fails for an index that has no item.
    if (toFile && !(create_shm_item_by_name_sufixx(DataIndex) &&
                    write_media_data_to_shm(DataIndex, yuvformat, w, h, data, len, 1))) {
        result = -1;
    }
    // The dump is written whatever the result, so it also shows frames that the box did not get.
    write_debug_dump(DataIndex, data, len);
    return result;
}

// Returns 0 only if at least one unit was found and each one was stored. The server is told of the
// file before the first data, provided the control link is up.
int ShareMemoryPutH264Frame(int DataIndex, int fmt, const char* data, int datasize) {
    print_func_line(3, "ShareMemoryPutH264Frame DataIndex:%d fmt:%d datasize:%d", DataIndex, fmt, datasize);
    if (!ctx.inited) {
        print_func_line(6, "ShareMemoryPutH264Frame context not init");
        return -1;
    }
    if (data == nullptr || datasize <= 0) {
        print_func_line(6, "ShareMemoryPutH264Frame nativedata is null");
        return -1;
    }
    if (DataIndex < 0 || !create_shm_item_by_name_sufixx(DataIndex)) {
        print_func_line(6, "ShareMemoryPutH264Frame create shm failed! DataIndex:%d", DataIndex);
        return -1;
    }
    if (!ctx.connected) {
        // A frame that arrives while the link is down clears the flag, so the notice is sent again
        // after a reconnect.
        ctx.h264Notified = 0;
    } else if (!ctx.h264Notified) {
        print_func_line(3, "notify_server_create_h264_shm data_index:%d", DataIndex);
        // The 4 is the length of the payload that follows, the data index as a 32-bit int.
        IpcMsgHeader header{TUVILO_IPC_NOTIFY_SERVER_CREATE_H264_SHM, 4};
        int32_t index = DataIndex;
        // Header and index must go out as one message, so the mutex keeps other senders from
        // getting between them.
        velmora_mx_lock(ctx.sendMutex);
        int r = SendData(&header, sizeof header, &index, sizeof index);
        velmora_mx_unlock(ctx.sendMutex);
        if (r == 0) {
            print_func_line(3, "notify_server_create_h264_shm send TUVILO_IPC_NOTIFY_SERVER_CREATE_H264_SHM ok");
            ctx.h264Notified = 1;
        } else if (r == KX_SK_PEER_GONE) {
            print_func_line(6, "notify_server_create_h264_shm send TUVILO_IPC_NOTIFY_SERVER_CREATE_H264_SHM failed");
            // Only a lost peer takes the link down. After other errors h264Notified stays 0 and
            // the next frame tries the notice again.
            shutdown_control_link();
        }
        print_func_line(3, "ShareMemoryPutH264Frame notify server create h264 shm is_notify_create_h264_shm:%d",
                        ctx.h264Notified.load());
    }
    int remaining = datasize;
    const char* position = data;
    int written = 0, pieces = 0;
    // Each round stores one unit and moves on by its length: 12 bytes with a second start code at
    // 6 give two pieces of 6 and leave 0.
    for (int counter = 1; remaining > 0; counter++) {
        int start = 0, end = 0;
        int b = find_nal_units(position, remaining, &start, &end);
        // No start code in the rest ends the loop. If that happens at the very first piece, pieces
        // stays 0 and the call fails.
        if (b <= 0) break;
        pieces++;
        // Width and height are 0 for these pieces. The pieces share one slot, so a piece is
        // dropped if the box has not yet emptied the one before.
        written += write_media_data_to_shm(DataIndex, fmt, 0, 0, position, b, 1);
        remaining -= b;
        print_func_line(3, "ShareMemoryPutH264Frame nalu_count:%d remainder_len:%d", counter, remaining);
        position += b;
    }
    // Every piece in the file is a success; a dropped one is reported.
    return pieces > 0 && written == pieces ? 0 : -1;
}

}  // extern "C"

namespace {

// The caller holds shmItemMutex, which makes the lookup and the later add one step. An index that
// already has an item returns 1 without a new file.
int create_shm_item_locked(int name_sufixx) {
    if (get_shm_item_by_name_sufixx(name_sufixx) != nullptr) return 1;
    print_func_line(3, "create_shm_item_by_name_sufixx is_media:%d name_sufixx:%d", 1, name_sufixx);
    ShmFile* file = init_shmfile(1, name_sufixx);
    if (file == nullptr) {
        print_func_line(6, "tuvilo_ipc_init init_shmfile failed!");
        return 0;
    }
    auto* item = static_cast<ShmItem*>(calloc(1, sizeof(ShmItem)));
    if (item == nullptr) {
        print_func_line(6, "tuvilo_ipc_init malloc ShmItem failed!");
        // uninit_shmfile removes the mapping and the file but not the struct, hence the separate
        // free.
        uninit_shmfile(file);
        free(file);
        return 0;
    }
    item->is_media = 1;
    item->name_sufixx = name_sufixx;
    item->file = file;
    // Only a successful add hands the item to the list; otherwise file, struct and item are all
    // released here.
    if (velmora_list_add(ctx.shmItems, item) != 0) {
        uninit_shmfile(file);
        free(file);
        free(item);
        return 0;
    }
    return 1;
}

}  // namespace

// Two writers of one new data index must not both make its file.
int create_shm_item_by_name_sufixx(int name_sufixx) {
    velmora_mx_lock(ctx.shmItemMutex);
    // The lookup inside locks shmItemMutex again, which works because velmora_mx counts repeated
    // locks of its owner.
    int made = create_shm_item_locked(name_sufixx);
    velmora_mx_unlock(ctx.shmItemMutex);
    return made;
}

// Returns null for an unknown index. The item remains the list's property, and the pointer is used
// after the unlock, so it must not be kept past release_shm_items.
ShmItem* get_shm_item_by_name_sufixx(int name_sufixx) {
    ShmItem* found = nullptr;
    velmora_mx_lock(ctx.shmItemMutex);
    for (int i = 0, n = velmora_list_count(ctx.shmItems); i < n && found == nullptr; i++) {
        auto* item = static_cast<ShmItem*>(velmora_list_get(ctx.shmItems, i));
        if (item->name_sufixx == name_sufixx) found = item;
    }
    velmora_mx_unlock(ctx.shmItemMutex);
    return found;
}

void release_shm_items() {
    velmora_mx_lock(ctx.shmItemMutex);
    while (velmora_list_count(ctx.shmItems) > 0) {
        auto* item = static_cast<ShmItem*>(velmora_list_get(ctx.shmItems, 0));
        // The pointer was fetched first, since removal frees the node that held it. Taking
        // position 0 each time empties the list without any index shifting.
        velmora_list_rem(ctx.shmItems, 0);
        uninit_shmfile(item->file);
        free(item->file);
        free(item);
    }
    velmora_mx_unlock(ctx.shmItemMutex);
}
