// Media events: the server's commands per data index, turned into one
// start report when a stream gets its first event and one stop report when
// its last event has expired or was removed.
#include <stdlib.h>

#include "ClientContext.h"
#include "IpcTiming.h"

namespace {

// Keeps one list of timed events per slot and compares it, tick by tick, with what has been
// reported. add_cmd_to_media_envent_list files or removes events from the caller's thread, while
// the thread started by init_media_event_context expires them and sends the reports. Both sides
// work on the lists under block.mutex. Init must have succeeded before commands are added, and
// uninit joins the thread before it frees what the thread uses.
MediaEventBlock& block = g_TuviloIPCServiceContext.media;

constexpr int kStartLive = 3;
constexpr int kStopLive = 4;
constexpr int kKeepAlive = 2;
// Added to the duration of a keep-alive, so one sent for 10 seconds lasts 12 and a slightly late
// successor still finds the stream running.
constexpr int kKeepAliveExtraSeconds = 2;

// The native callback comes first, then Java, both with the same values. tick calls this with
// block.mutex held: a callback may lock it again on this thread, but other threads wait until it
// returns.
void report(JNIEnv* env, int cmd, int index, int64_t time) {
    if (auto fn = g_TuviloIPCServiceContext.cmdCallback.load()) fn(cmd, index, time);
    call_java_on_cmd(env, cmd, index, time);
}

// One pass over the lists. A slot with events and no start report gets the report; a slot found
// empty after a start report gets the stop. The flag startReported keeps each report from being
// repeated on later ticks.
void tick(JNIEnv* env) {
    int64_t now = GetCurSysTime();
    velmora_mx_lock(block.mutex);
    for (int k = 0; k < kMediaEventLists; k++) {
        velmora_list* list = block.lists[k];
        int count = velmora_list_count(list);
        if (count > 0) {
            if (!block.startReported[k]) {
                block.startReported[k] = 1;
                print_func_line(3, "MediaEventThreadFun START cmd_callback_fun(%p), cmd:0x%x, index:%d, time:%d",
                                reinterpret_cast<void*>(g_TuviloIPCServiceContext.cmdCallback.load()),
                                TUVILO_IPC_CMD_MEDIA_START, block.lastIndex[k], -1);
                report(env, TUVILO_IPC_CMD_MEDIA_START, block.lastIndex[k], -1);
            }
            for (int i = 0; i < count; i++) {
                auto* item = static_cast<MediaEventItem*>(velmora_list_get(list, i));
                // A start-live event has no expiry and goes only by a stop command or at uninit.
                // Others run out by time: start 100000 ms with duration 12 s is kept until now
                // reaches 112000.
                if (item->eventID == kStartLive || now - item->start < static_cast<int64_t>(item->duration) * 1000) {
                    continue;
                }
                print_func_line(3, "MediaEventThreadFun delete media event from list. eventID:%d, index:%d, event_count:%d",
                                item->eventID, item->index, count - 1);
                velmora_list_rem(list, i);
                free(item);
                // The removal shifts the later positions and makes count stale, so the scan ends
                // here. Another expired event in this list waits for the next tick.
                break;
            }
        } else if (block.startReported[k]) {
            // count was read before any removal, so the stop follows on the tick after the last
            // event expired, not on the same one.
            block.startReported[k] = 0;
            print_func_line(3, "MediaEventThreadFun STOP cmd_callback_fun(%p), cmd:0x%x, index:%d, time:%d",
                            reinterpret_cast<void*>(g_TuviloIPCServiceContext.cmdCallback.load()),
                            TUVILO_IPC_CMD_MEDIA_STOP, block.lastIndex[k], 0);
            report(env, TUVILO_IPC_CMD_MEDIA_STOP, block.lastIndex[k], 0);
        }
    }
    velmora_mx_unlock(block.mutex);
}

void* MediaEventThreadFun(void*) {
    int attached = 0;
    JNIEnv* env = kx_get_jni_env(&attached);
    // Without a Java VM (a native host) the native callback still gets the
    // reports.
    if (env == nullptr && kx_get_jvm() != nullptr) {
        print_func_line(6, "MediaEventThreadFun AttachCurrentThread failed!");
        return nullptr;
    }
    while (!block.stop) {
        tick(env);
        pause_unless_stopped(block.stop, ipc_timing().media_event_tick_ms.load());
    }
    // Detaches only if kx_get_jni_env attached this thread itself.
    if (attached) kx_detach_jni_env(env);
    return nullptr;
}

}  // namespace

// Returns 0 for a null command or a negative index, which would give a negative remainder below.
// Indices with the same remainder share a list and its reports.
int add_cmd_to_media_envent_list(IpcServerCmd* cmd) {
    if (cmd == nullptr) return 0;
    if (cmd->dataIndex < 0) return 0;
    int k = cmd->dataIndex % kMediaEventLists;
    velmora_mx_lock(block.mutex);
    velmora_list* list = block.lists[k];
    int count = velmora_list_count(list);
    // A list holds at most one start-live event, so a repeated start changes nothing.
    if (cmd->cmd == kStartLive) {
        for (int i = 0; i < count; i++) {
            if (static_cast<MediaEventItem*>(velmora_list_get(list, i))->eventID == kStartLive) {
                print_func_line(3, "add_cmd_to_media_envent_list start live  already exist, index:%d", cmd->dataIndex);
                velmora_mx_unlock(block.mutex);
                return 1;
            }
        }
    }
    if (cmd->cmd == kStopLive) {
        for (int i = 0; i < count; i++) {
            auto* item = static_cast<MediaEventItem*>(velmora_list_get(list, i));
            if (item->eventID != kStartLive) continue;
            // Removing frees only the list node; the item stays readable for the log line and is
            // freed after it.
            velmora_list_rem(list, i);
            print_func_line(3,
                            "add_cmd_to_media_envent_list delete live media event from list. eventID:%d, index:%d, "
                            "event_count:%d",
                            item->eventID, item->index, count - 1);
            free(item);
            velmora_mx_unlock(block.mutex);
            return 1;
        }
    }
    auto* item = static_cast<MediaEventItem*>(calloc(1, sizeof(MediaEventItem)));
    if (item != nullptr) {
        item->eventID = cmd->cmd;
        item->index = cmd->dataIndex;
        item->start = GetCurSysTime();
        item->duration = static_cast<int32_t>(cmd->time);
        if (cmd->cmd == kKeepAlive) item->duration += kKeepAliveExtraSeconds;
        if (velmora_list_add(list, item) != 0) {
            // The list did not take the item, so it still belongs to this function.
            free(item);
        } else {
            // Reports take their index from here, because the stop report is sent when the list
            // has no item left to ask.
            block.lastIndex[k] = cmd->dataIndex;
            print_func_line(3, "add_cmd_to_media_envent_list add eventID:%d, index:%d, startTime:%llu, duration:%ld",
                            item->eventID, item->index, static_cast<unsigned long long>(item->start),
                            static_cast<long>(item->duration));
        }
    }
    velmora_mx_unlock(block.mutex);
    return 1;
}

int init_media_event_context() {
    for (auto& list : block.lists) {
        if ((list = velmora_list_new()) == nullptr) {
            print_func_line(6, "init_media_event_context velmora_list_new failed");
            return 0;
        }
    }
    if ((block.mutex = velmora_mx_new()) == nullptr) {
        print_func_line(6, "init_media_event_context velmora_mx_new failed");
        return 0;
    }
    // An earlier uninit leaves stop at 1, so it is cleared before the new thread can read it. The
    // thread starts last because it uses the lists and the mutex at once.
    block.stop = 0;
    block.thread = velmora_thread_new();
    if (block.thread == nullptr || velmora_thread_run(block.thread, MediaEventThreadFun, nullptr) != 0) {
        velmora_thread_del(block.thread);
        block.thread = nullptr;
        return 0;
    }
    return 1;
}

void uninit_media_event_context() {
    // The order matters: stop lets the loop end, velmora_thread_del joins it, and after that the
    // lists can be emptied without the mutex.
    block.stop = 1;
    velmora_thread_del(block.thread);
    block.thread = nullptr;
    for (auto& list : block.lists) {
        if (list == nullptr) continue;
        while (velmora_list_count(list) > 0) {
            free(velmora_list_get(list, 0));
            velmora_list_rem(list, 0);
        }
        velmora_list_del(list);
        list = nullptr;
    }
    velmora_mx_del(block.mutex);
    block.mutex = nullptr;
}
