// The control link: start and stop of the client, the write thread that
// owns the connection and drains the message queue, the read thread that
// dispatches the server's messages, and the data-index table.
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "ClientContext.h"
#include "IpcTiming.h"

// Both threads meet in this object. The writer connects, exchanges the hello and sets connected to
// 1; only then does the reader start taking bytes from the same socket. When the reader finds the
// link lost or refuses a message it sets connected to 0, which sends the writer back to
// connect_to_server. Callers on other threads reach the link through the message queue, or through
// SendData under sendMutex. Init builds the lists and mutexes before the threads start, and uninit
// ends the threads before it frees them.
TuviloIPCServiceContext g_TuviloIPCServiceContext;
TuviloIPCServiceContext* pClientContext = &g_TuviloIPCServiceContext;

// Each pass of connect_to_server tries these ports in this order. The explicit extern is needed
// because a const at namespace scope would otherwise have internal linkage.
extern "C" const int g_port[10] = {42767, 43767, 44767, 45767, 46767, 47767, 48767, 49767, 51267, 52767};

namespace {

// This reference stays valid across reset_context, which rebuilds the object in the same storage.
TuviloIPCServiceContext& ctx = g_TuviloIPCServiceContext;

constexpr char kServerHost[] = "127.0.0.1";
constexpr char kJavaClass[] = "com/tuvilo/tuviloipc/TuviloIPC";
constexpr int kPasses = 7;
constexpr int kSendTries = 100;
constexpr int kReceiveTries = 100;
constexpr int kReceivePiece = 1024;
constexpr int64_t kMessageLifetimeMs = 19999;

// Atomics cannot be assigned as a whole struct, so the context is destroyed and built again in
// place, which zeroes flags, pointers and callbacks. It releases nothing that those pointers refer
// to, so uninit frees them first.
void reset_context() {
    ctx.~TuviloIPCServiceContext();
    new (&ctx) TuviloIPCServiceContext();
    // Zero is a valid DataIndex, so a free slot is marked with -1 instead.
    for (DataIndexEntry& e : ctx.dataIndex) e.DataIndex = -1;
}

// The env is null when the thread could not be attached, and the method ID is null when the Java
// class lacks the method. In both cases only the Java notice is dropped.
void call_java_on_conn(JNIEnv* env, int connected) {
    if (env == nullptr || ctx.javaClass == nullptr || ctx.onConnStatusNotif == nullptr) return;
    env->CallStaticVoidMethod(ctx.javaClass, ctx.onConnStatusNotif, static_cast<jint>(connected));
    check_exception(env);
}

void report_connection(JNIEnv* env, int connected) {
    if (auto fn = ctx.connCallback.load()) fn(connected);
    call_java_on_conn(env, connected);
}

// Returns 0 once kx_sk_send has taken the data, otherwise the last result after 100 tries. A
// timeout, a full buffer or a general error pauses 1 ms before the next try. With the default send
// wait of 100 ms, a peer that stops reading can hold the caller for about 100 x 101 ms, roughly 10
// s, and the caller holds sendMutex all that time.
int send_part(kx_sk* sk, const void* data, int length, const char* retryLog) {
    int r = KX_SK_NONE;
    for (int attempt = 0; attempt < kSendTries; attempt++) {
        r = kx_sk_send(sk, data, length);
        if (r == KX_SK_OK) return 0;
        if (r == KX_SK_ERROR || r == KX_SK_TIMEOUT || r == KX_SK_WOULD_BLOCK) {
            print_func_line(5, retryLog, attempt);
            mysleep(1);
        }
    }
    return r;
}

// 0 when the link came up, -1 when the pass failed.
int say_hello(JNIEnv* env, kx_sk* sk) {
    // The request is a bare header: length 0 tells the other side that no payload follows.
    IpcMsgHeader request{TUVILO_IPC_MSG_HANDSHAKE_REQ, 0};
    velmora_mx_lock(ctx.sendMutex);
    int r = SendData(&request, sizeof request, nullptr, 0);
    velmora_mx_unlock(ctx.sendMutex);
    if (r == KX_SK_PEER_GONE) {
        print_func_line(6, "say_hello SendData 发送握手消息 失败");
        kx_sk_close(sk);
        return -1;
    }
    if (r != 0) return -1;
    // Gives the server a moment before the answer is awaited; the wait for the answer itself is
    // bounded separately inside kx_sk_receive.
    mysleep(ipc_timing().handshake_pause_ms.load());
    print_func_line(3, "say_hello send TUVILO_IPC_MSG_HANDSHAKE_REQ");
    IpcMsgHeader answer{};
    // The whole header, or what follows it would be read out of step.
    int got = 0, total = 0;
    do {
        // TCP may deliver the header in pieces, so total serves as the offset at which the next
        // piece is stored. A timeout ends the loop, and a header that is still short then counts
        // as a failed hello.
        r = kx_sk_receive(sk, &answer, sizeof answer, total, &got);
        total += got;
    } while (r == KX_SK_OK && got > 0 && total < static_cast<int>(sizeof answer));
    if (total < static_cast<int>(sizeof answer)) {
        kx_sk_close(sk);
        print_func_line(6, "say_hello recv MSG_CONNECT_HANDSHAKE_RSP 失败");
        return -1;
    }
    print_func_line(3, "say_hello recv TUVILO_IPC_MSG_HANDSHAKE_RSP");
    if (answer.code != TUVILO_IPC_MSG_HANDSHAKE_RSP) {
        kx_sk_close(sk);
        return -1;
    }
    // Must come after the whole answer has been read: from here on the read thread reads this
    // socket, and it would otherwise compete for the bytes of the handshake.
    ctx.connected = 1;
    print_func_line(3, "connect_to_server is_conn_success:%d", 1);
    if (auto fn = ctx.connCallback.load()) fn(1);
    print_func_line(3, "read_data_from_remote ipc_client 连接上ipc_server!");
    call_java_on_conn(env, 1);
    return 0;
}

void connect_to_server(JNIEnv* env, kx_sk* sk) {
    // A lost link starts over on a fresh socket, never on the old one.
    kx_sk_close(sk);
    // One call makes up to 7 passes over 10 ports, so at most 70 connection attempts, before the
    // long pause. The stop flag is checked before each pass and each port so that uninit does not
    // wait for the full round.
    for (int pass = 0; pass < kPasses && !ctx.writeStop; pass++) {
        for (int port : g_port) {
            if (ctx.writeStop) break;
            print_func_line(3, "connect_to_server 尝试连接端口:%d", port);
            if (kx_sk_connect(sk, kServerHost, port) != KX_SK_OK) {
                // Closing sets fd to -1, which makes the next kx_sk_connect create a new
                // descriptor for the next port.
                kx_sk_close(sk);
                mysleep(1);
                continue;
            }
            // The peer is checked before the hello, so no message goes to a process that merely
            // happens to listen on one of the ports.
            if (!ipc_peer_is_box(sk->fd)) {
                kx_sk_close(sk);
                continue;
            }
            print_func_line(3, "connect_to_server kx_sk_connect ok");
            print_func_line(3, "connect_to_server SendData");
            if (say_hello(env, sk) == 0) return;
            // A port that accepted but failed the hello ends this pass; the next pass begins again
            // with the first port.
            break;
        }
        print_func_line(3, "connect_to_server iTryTime:%d", pass);
    }
    print_func_line(3, "connect_to_server is_conn_success:%d", 0);
    print_func_line(5, "WriteThreadFun connect server failed,try again later");
    ctx.connected = 0;
    // With the defaults a failed round rests 1000 ms, so that a box that is not running is not
    // polled without a break.
    pause_unless_stopped(ctx.writeStop, ipc_timing().reconnect_pause_ms.load());
}

// Handles at most one message per call, oldest first, and then pauses. At the default 5 ms pause a
// full queue of 1024 messages needs at least 1024 x 5 ms, about 5 s, to drain. While the link is
// down the message stays in the queue.
void write_msg_to_remote() {
    velmora_mx_lock(ctx.msgQueueMutex);
    if (velmora_list_count(ctx.msgQueue) > 0) {
        if (!ctx.connected) {
            print_func_line(5, "write_msg_to_remote  not connect to server!");
        } else {
            auto* msg = static_cast<IpcUserMsg*>(velmora_list_get(ctx.msgQueue, 0));
            // Age counts from the moment of queuing, including time spent without a link. A
            // message 19999 ms old is still sent; at 20000 ms it is dropped.
            if (GetCurSysTime() - msg->time > kMessageLifetimeMs) {
                print_func_line(5, "write_msg_to_remote timeout msg!lost it");
            } else {
                IpcMsgHeader header{msg->msg, static_cast<int32_t>(sizeof(IpcUserMsg))};
                // sendMutex is taken while msgQueueMutex is held. Code that needs both must keep
                // this order, or two threads could block each other.
                velmora_mx_lock(ctx.sendMutex);
                int r = SendData(&header, sizeof header, msg, sizeof(IpcUserMsg));
                velmora_mx_unlock(ctx.sendMutex);
                print_func_line(3, r == 0 ? "write_msg_to_remote send msg:%d ok!" : "write_msg_to_remote send msg:%d failed!",
                                msg->msg);
            }
            // The entry goes whether the send worked, failed or was skipped as too old, so a
            // message is handed to SendData at most once. The list holds only the pointer, hence
            // the separate free.
            velmora_list_rem(ctx.msgQueue, 0);
            free(msg);
        }
    }
    velmora_mx_unlock(ctx.msgQueueMutex);
    mysleep(ipc_timing().queue_pause_ms.load());
}

void* WriteThreadFun(void*) {
    print_func_line(3, "WriteThreadFun begin");
    kx_sk* sk = kx_sk_new(1);
    if (sk == nullptr) {
        print_func_line(6, "WriteThreadFun kx_sk_new failed");
        return nullptr;
    }
    // Published before the loop, because SendData and recv_data fetch the socket from the context,
    // and say_hello already sends through SendData.
    ctx.controlSocket = sk;
    int attached = 0;
    JNIEnv* env = kx_get_jni_env(&attached);
    while (!ctx.writeStop) {
        if (ctx.connected) {
            write_msg_to_remote();
        } else {
            connect_to_server(env, sk);
        }
    }
    if (attached) kx_detach_jni_env(env);
    // The reader may still wait on the socket: it is woken here and the
    // object goes once both threads have ended.
    shutdown_control_link();
    print_func_line(3, "WriteThreadFun close connect");
    print_func_line(3, "WriteThreadFun end");
    return nullptr;
}

// A refused message ends the link: its bytes cannot be skipped safely.
void refuse_message(const char* why, int code, int length) {
    print_func_line(6, "read_data_from_remote refused code:0x%x length:%d: %s", code, length, why);
    shutdown_control_link();
    ctx.connected = 0;
}

// The answer is 512 bytes of zero-ended uniqueID followed by a 4-byte index, 516 in all. It is
// stored in the first free slot; with all 16 slots taken it is dropped. A repeated answer for the
// same id takes a further slot, and the lookup returns the earlier one.
void store_data_index(const char* payload, int length) {
    if (length < 516) {
        print_func_line(6, "read_data_from_remote data-index answer of %d bytes refused", length);
        return;
    }
    // The strcpy below copies into a 512-byte field, so a zero byte must lie within the first 512
    // bytes.
    if (memchr(payload, '\0', 512) == nullptr) {
        print_func_line(6, "read_data_from_remote data-index answer without an ended uniqueID refused");
        return;
    }
    int32_t index;
    memcpy(&index, payload + 512, sizeof index);
    print_func_line(3, "read_data_from_remote read TUVILO_IPC_MSG_GET_DATA_INDEX_RSP id:%s DataIndex:%d", payload,
                    index);
    // A negative index is refused because -1 would leave the slot looking free.
    if (index < 0) {
        print_func_line(6, "read_data_from_remote negative DataIndex %d refused", index);
        return;
    }
    for (DataIndexEntry& e : ctx.dataIndex) {
        if (e.DataIndex.load(std::memory_order_acquire) != -1) continue;
        // The id must be complete before the index is stored. The release store pairs with the
        // acquire load in the lookup, so a thread that sees an index other than -1 also sees the
        // whole id. Only the read thread fills slots, so two writers never pick the same one.
        strcpy(e.uniqueID, payload);
        e.DataIndex.store(index, std::memory_order_release);
        return;
    }
}

// Runs on the read thread: a slow native or Java callback delays the reading of all further
// messages. The media event list gets the command first, then the native callback, then Java.
void dispatch_command(JNIEnv* env, const IpcServerCmd& cmd) {
    print_func_line(3, "read_data_from_remote read one cmd:%d time:%lld dataIndex:%d", cmd.cmd,
                    static_cast<long long>(cmd.time), cmd.dataIndex);
    if (cmd.dataIndex < 0) {
        print_func_line(6, "read_data_from_remote cmd:%d with negative dataIndex %d refused", cmd.cmd, cmd.dataIndex);
        return;
    }
    // The list function takes a non-const pointer, so it is given a copy and the callbacks still
    // see the command as received.
    IpcServerCmd event = cmd;
    add_cmd_to_media_envent_list(&event);
    if (auto fn = ctx.cmdCallback.load()) fn(cmd.cmd, cmd.dataIndex, cmd.time);
    call_java_on_cmd(env, cmd.cmd, cmd.dataIndex, cmd.time);
}

void read_data_from_remote(JNIEnv* env) {
    IpcMsgHeader header{};
    int r = recv_data(&header, sizeof header);
    if (r == KX_SK_PEER_GONE) {
        ctx.connected = 0;
    } else if (r == 0) {
        // Zero-filled, so fields beyond the end of a short payload read as 0 rather than as stack
        // contents.
        char payload[kMaxServerPayload] = {};
        // Lengths from 0 to 544 are accepted; 545 or a negative one is refused before any payload
        // byte is read.
        if (header.length < 0 || header.length > kMaxServerPayload) {
            refuse_message("payload longer than the receive buffer", header.code, header.length);
        } else if (header.length > 0 && (r = recv_data(payload, header.length)) != 0) {
            if (r == KX_SK_PEER_GONE) ctx.connected = 0;
        } else if (header.code == TUVILO_IPC_MSG_GET_DATA_INDEX_RSP) {
            store_data_index(payload, header.length);
        } else if (header.code == TUVILO_IPC_MSG_USE_OWN_SHM) {
            // Byte 0 holds the media flow flag and bytes 4 to 7 the index, which is used only in
            // the log. An empty payload leaves mediaFlow as it was.
            int32_t index;
            memcpy(&index, payload + 4, sizeof index);
            if (header.length >= 1) ctx.mediaFlow = static_cast<uint8_t>(payload[0]);
            print_func_line(3, "read_data_from_remote read TUVILO_IPC_MSG_USE_OWN_SHM msg dest:%d DataIndex:%d",
                            static_cast<uint8_t>(payload[0]), index);
        } else if (header.length >= 1) {
            // Any other code with a payload is taken as a command, whatever the code's value; one
            // without a payload is ignored.
            IpcServerCmd cmd;
            memcpy(&cmd, payload, sizeof cmd);
            dispatch_command(env, cmd);
        }
    }
    // The read thread calls this function only while connected, so a link that is down does not
    // produce a report on every turn. A stop asked for by uninit is not reported as a loss.
    if (!ctx.connected && !ctx.readStop) {
        print_func_line(3, "read_data_from_remote ipc_client 从ipc_server断开连接!");
        report_connection(env, 0);
    }
}

void* ReadThreadFun(void*) {
    print_func_line(3, "ReadThreadFun begin");
    int attached = 0;
    JNIEnv* env = kx_get_jni_env(&attached);
    if (env == nullptr) print_func_line(6, "ReadThreadFun AttachCurrentThread failed!");
    while (!ctx.readStop) {
        // Waits for inited as well, because the write thread may connect before init has finished.
        if (!(ctx.inited && ctx.connected)) {
            pause_unless_stopped(ctx.readStop, ipc_timing().read_idle_ms.load());
            continue;
        }
        read_data_from_remote(env);
        mysleep(ipc_timing().queue_pause_ms.load());
    }
    if (attached) kx_detach_jni_env(env);
    print_func_line(3, "ReadThreadFun end");
    return nullptr;
}

// Does nothing and returns true when the thread already exists. On failure the pointer goes back
// to null, so a later call can try again.
bool start_thread(velmora_thread** thread, velmora_thread_fn fn, const char* begin, const char* end) {
    print_func_line(3, "%s", begin);
    if (*thread == nullptr) {
        *thread = velmora_thread_new();
        if (*thread == nullptr || velmora_thread_run(*thread, fn, nullptr) != 0) {
            velmora_thread_del(*thread);
            *thread = nullptr;
            print_func_line(6, "%s failed", begin);
            return false;
        }
    }
    print_func_line(3, "%s", end);
    return true;
}

void stop_thread(velmora_thread** thread, const char* begin, const char* end) {
    print_func_line(3, "%s", begin);
    velmora_thread_del(*thread);
    *thread = nullptr;
    print_func_line(3, "%s", end);
}

// Runs on the thread that calls init. On Android, FindClass from a natively attached thread
// usually searches only the system class loader, so the class is looked up here once and kept for
// the other threads. Without it the client still works, only without Java notices.
void find_java_class() {
    int attached = 0;
    JNIEnv* env = kx_get_jni_env(&attached);
    if (env == nullptr) return;
    jclass cls = env->FindClass(kJavaClass);
    if (cls == nullptr || check_exception(env)) {
        print_func_line(6, "tuvilo_ipc_client_init not found com/tuvilo/tuviloipc/TuviloIPC!");
    } else {
        // A local reference ends with this thread's call; the global one may be used from the read
        // and write threads until uninit deletes it.
        ctx.javaClass = static_cast<jclass>(env->NewGlobalRef(cls));
        env->DeleteLocalRef(cls);
        // The signature stands for two ints and a long returning void, matching the casts in
        // call_java_on_cmd.
        ctx.onCmd = env->GetStaticMethodID(ctx.javaClass, "OnCmd", "(IIJ)V");
        if (ctx.onCmd == nullptr || check_exception(env)) {
            ctx.onCmd = nullptr;
            print_func_line(6, "tuvilo_ipc_client_init not found OnCmd!");
        }
        ctx.onConnStatusNotif = env->GetStaticMethodID(ctx.javaClass, "OnConnStatusNotif", "(I)V");
        if (ctx.onConnStatusNotif == nullptr || check_exception(env)) {
            ctx.onConnStatusNotif = nullptr;
            print_func_line(6, "tuvilo_ipc_client_init not found OnConnStatusNotif!");
        }
    }
    if (attached) kx_detach_jni_env(env);
}

}  // namespace

void call_java_on_cmd(JNIEnv* env, int cmd, int dataIndex, int64_t time) {
    if (env == nullptr || ctx.javaClass == nullptr || ctx.onCmd == nullptr) return;
    env->CallStaticVoidMethod(ctx.javaClass, ctx.onCmd, static_cast<jint>(cmd), static_cast<jint>(dataIndex),
                              static_cast<jlong>(time));
    // A Java exception left pending would upset the next JNI call on this long-lived thread.
    check_exception(env);
}

void shutdown_control_link() {
    kx_sk* sk = ctx.controlSocket.load();
    // Ends a wait in poll and makes recv return 0, which kx_sk_receive turns into KX_SK_PEER_GONE.
    if (sk != nullptr && sk->fd >= 0) shutdown(sk->fd, SHUT_RDWR);
}

void pause_unless_stopped(const std::atomic<uint8_t>& stop, int ms) {
    constexpr int kPiece = 10;
    while (ms > 0 && !stop) {
        // For example, 25 ms is slept as 10, 10 and 5, so a stop is noticed after about 10 ms at
        // most.
        int step = ms < kPiece ? ms : kPiece;
        mysleep(step);
        ms -= step;
    }
}

// Fills the buffer with exactly n bytes before it returns 0, across as many receives as needed.
// Bytes already read are kept over timeouts, so a slow message does not put the stream out of
// step. It gives up only when the peer is gone or readStop is set.
int recv_data(void* buffer, int n) {
    kx_sk* sk = ctx.controlSocket.load();
    if (n <= 0 || buffer == nullptr || sk == nullptr) return 0;
    char* p = static_cast<char*>(buffer);
    int got = 0;
    while (got < n) {
        int piece = n - got < kReceivePiece ? n - got : kReceivePiece;
        int received = 0;
        // The counter wraps round at 100, so it sets no limit on the number of tries.
        for (int attempt = 0; received == 0; attempt = (attempt + 1) % kReceiveTries) {
            // Stopping must not wait for a box that went silent.
            if (ctx.readStop) return KX_SK_NONE;
            // The size argument is an end position, not a count: with n = 1500 the first call
            // passes size 1024 and offset 0, and, once those bytes are in, the next passes 1500
            // and 1024.
            int r = kx_sk_receive(sk, p + got, got + piece, got, &received);
            if (r == KX_SK_PEER_GONE) {
                print_func_line(6, "recv_data failed");
                return KX_SK_PEER_GONE;
            }
            if (r != KX_SK_OK) {
                received = 0;
                if (r == KX_SK_ERROR || r == KX_SK_TIMEOUT || r == KX_SK_WOULD_BLOCK) mysleep(5);
            }
        }
        got += received;
    }
    return 0;
}

extern "C" {

// The caller must hold sendMutex, since header and payload go out in separate sends and another
// thread's message could otherwise land between them. A failed header means the payload is not
// tried. Returns 0 or the KX_SK code of the part that failed.
int SendData(const void* header, int headerLength, const void* payload, int payloadLength) {
    kx_sk* sk = ctx.controlSocket.load();
    if (sk == nullptr) return KX_SK_NONE;
    int r = send_part(sk, header, headerLength, "SendData 消息头 retry:%d");
    if (r != 0) {
        if (r == KX_SK_PEER_GONE) print_func_line(6, "SendData 发送消息头失败 err:%d \n", r);
        return r;
    }
    if (payload != nullptr && payloadLength > 0) {
        r = send_part(sk, payload, payloadLength, "SendData 消息数据 retry:%d");
        if (r != 0) {
            if (r == KX_SK_PEER_GONE) print_func_line(6, "SendData 发送消息数据失败 err:%d \n", r);
            return r;
        }
    }
    return 0;
}

// Must be followed by uninit before it is called again, because the reset drops the pointers to
// running threads. Callbacks are to be set after this call, since the reset clears them too.
int tuvilo_ipc_client_init(void) {
    print_func_line(3, "tuvilo_ipc_init begin");
    reset_context();
    find_java_class();
    const char* failure = nullptr;
    if (!init_media_event_context()) {
        failure = "tuvilo_ipc_init init_media_event_context failed";
    } else if ((ctx.msgQueue = velmora_list_new()) == nullptr || (ctx.shmItems = velmora_list_new()) == nullptr) {
        failure = "tuvilo_ipc_init velmora_list_new failed";
    } else if ((ctx.msgQueueMutex = velmora_mx_new()) == nullptr || (ctx.shmItemMutex = velmora_mx_new()) == nullptr ||
               (ctx.sendMutex = velmora_mx_new()) == nullptr) {
        failure = "velmora_mx_new velmora_mx_new failed";
    }
    if (failure != nullptr) {
        print_func_line(6, "%s", failure);
        print_func_line(3, "tuvilo_ipc_init end");
        return -1;
    }
    // The writer uses the queue and its mutex as soon as it connects, so threads start only after
    // everything above exists.
    start_thread(&ctx.writeThread, WriteThreadFun, "CreateWriteThread begin", "CreateWriteThread end");
    start_thread(&ctx.readThread, ReadThreadFun, "CreateReadThread begin", "CreateReadThread end");
    if (!create_media_socket_thread()) print_func_line(6, "tuvilo_ipc_init create media socket thread failed");
    // Set last: until then tuvilo_ipc_send_msg refuses messages and the read thread idles.
    ctx.inited = 1;
    print_func_line(3, "tuvilo_ipc_init end");
    return 0;
}

void tuvilo_ipc_client_uninit(void) {
    print_func_line(3, "tuvilo_ipc_client_uninit begin");
    ctx.inited = 0;
    // Both flags are set before either thread is stopped, so the reader winds down while the
    // writer is being waited for.
    ctx.writeStop = 1;
    ctx.readStop = 1;
    stop_thread(&ctx.writeThread, "DeleteWriteThread begin", "DeleteWriteThread end");
    stop_thread(&ctx.readThread, "DeleteReadThread begin", "DeleteReadThread end");
    delete_media_socket_thread();
    // Comes after the threads are stopped, as both use the socket. The exchange leaves null
    // behind, so a later SendData returns KX_SK_NONE.
    kx_sk_del(ctx.controlSocket.exchange(nullptr));
    if (ctx.msgQueue != nullptr) {
        while (velmora_list_count(ctx.msgQueue) > 0) {
            // Messages still waiting are discarded unsent.
            free(velmora_list_get(ctx.msgQueue, 0));
            velmora_list_rem(ctx.msgQueue, 0);
        }
    }
    velmora_list_del(ctx.msgQueue);
    velmora_mx_del(ctx.msgQueueMutex);
    // Needs the item list and its mutex, so it precedes their deletion.
    release_shm_items();
    velmora_list_del(ctx.shmItems);
    velmora_mx_del(ctx.shmItemMutex);
    velmora_mx_del(ctx.sendMutex);
    uninit_media_event_context();
    if (ctx.dumpFile != nullptr) fclose(ctx.dumpFile);
    if (ctx.javaClass != nullptr) {
        int attached = 0;
        // Uninit may be called from a thread without a Java environment, which is then attached
        // just for this deletion.
        if (JNIEnv* env = kx_get_jni_env(&attached)) {
            env->DeleteGlobalRef(ctx.javaClass);
            if (attached) kx_detach_jni_env(env);
        }
    }
    reset_context();
    print_func_line(3, "tuvilo_ipc_client_uninit end");
}

// Null is refused, so a callback once set can be replaced but is cleared only by init or uninit.
// It is called on the read thread.
int tuvilo_ipc_set_cmd_callback(tuvilo_ipc_cmd_callback fn) {
    if (fn == nullptr) {
        print_func_line(6, "tuvilo_ipc_set_callback fun is NULL!");
        return -1;
    }
    ctx.cmdCallback = fn;
    return 0;
}

// The callback gets 1 from the write thread after a hello and 0 from the read thread after a loss,
// so it must cope with both threads.
int tuvilo_ipc_set_conn_status_notif_callback(tuvilo_ipc_conn_status_callback fn) {
    if (fn == nullptr) {
        print_func_line(6, "tuvilo_ipc_set_conn_status_notif_callback fun is NULL!");
        return -1;
    }
    ctx.connCallback = fn;
    return 0;
}

// Returns 0 when the message is queued, which does not mean it was sent. It also queues while the
// link is down. The queue owns the message from then on, and the write thread or uninit frees it.
int tuvilo_ipc_send_msg(int msg, int submsg, int64_t param1, int64_t param2, const char* text) {
    if (!ctx.inited) {
        print_func_line(6, "tuvilo_ipc_send_msg context not init");
        return -1;
    }
    velmora_mx_lock(ctx.msgQueueMutex);
    int result = -1;
    if (velmora_list_count(ctx.msgQueue) >= kMaxQueuedMessages) {
        print_func_line(6, "tuvilo_ipc_send_msg queue full, msg:%d refused", msg);
    } else if (auto* m = static_cast<IpcUserMsg*>(calloc(1, sizeof(IpcUserMsg)))) {
        m->msg = msg;
        m->submsg = submsg;
        m->param1 = param1;
        m->param2 = param2;
        // calloc zeroed the struct and the last byte is left alone, so a longer text is cut but
        // still ends in a zero.
        if (text != nullptr) strncpy(m->string, text, sizeof m->string - 1);
        m->time = GetCurSysTime();
        if (velmora_list_add(ctx.msgQueue, m) == 0) {
            result = 0;
        } else {
            free(m);
            print_func_line(6, "tuvilo_ipc_send_msg create cmd failed");
        }
    } else {
        print_func_line(6, "tuvilo_ipc_send_msg create cmd failed");
    }
    velmora_mx_unlock(ctx.msgQueueMutex);
    return result;
}

// Sends a request and then polls the table that the read thread fills, by default up to 100 x 100
// ms, about 10 s. It must not be called from a command callback: that runs on the read thread,
// which could not store the answer while it waits here. An id already in the table is returned on
// the first look.
int tuvilo_ipc_client_get_dataindex_by_uniqueid(const char* uniqueID) {
    if (!ctx.connected) {
        print_func_line(6, "tuvilo_ipc_client_get_dataindex_by_uniqueid not connect!");
        return -1;
    }
    if (uniqueID == nullptr) {
        print_func_line(6, "tuvilo_ipc_client_get_dataindex_by_uniqueid id if NULL!");
        return -1;
    }
    // 511 characters plus the closing zero fill the 512-byte id field; the last 4 bytes of the
    // request stay zero.
    if (strlen(uniqueID) > 511) {
        print_func_line(6, "tuvilo_ipc_client_get_dataindex_by_uniqueid id longer than 511 refused");
        return -1;
    }
    IpcMsgHeader header{TUVILO_IPC_MSG_GET_DATA_INDEX_REQ, 516};
    char payload[516] = {};
    strcpy(payload, uniqueID);
    velmora_mx_lock(ctx.sendMutex);
    print_func_line(3, "tuvilo_ipc_client_get_dataindex_by_uniqueid send TUVILO_IPC_MSG_GET_DATA_INDEX_REQ uniqueid:%s",
                    uniqueID);
    int r = SendData(&header, sizeof header, payload, sizeof payload);
    velmora_mx_unlock(ctx.sendMutex);
    if (r != 0) {
        print_func_line(6, "tuvilo_ipc_client_get_dataindex_by_uniqueid send failed %d", r);
        return -1;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        for (DataIndexEntry& e : ctx.dataIndex) {
            int32_t index = e.DataIndex.load(std::memory_order_acquire);
            if (index != -1 && strcmp(e.uniqueID, uniqueID) == 0) {
                print_func_line(3, "tuvilo_ipc_client_get_dataindex_by_uniqueid data_index:%d", index);
                return index;
            }
        }
        mysleep(ipc_timing().index_poll_ms.load());
    }
    print_func_line(3, "tuvilo_ipc_client_get_dataindex_by_uniqueid data_index:%d", -1);
    return -1;
}

int getDataIndexByUniqueID(const char* uniqueID) { return tuvilo_ipc_client_get_dataindex_by_uniqueid(uniqueID); }

// Sends a table of 16 slots with only one filled, the one at dataIndex % 16. For dataIndex 18 that
// is slot 2, holding {2, 0, now}, and the rest stay zero. A failed send is not reported to the
// caller.
void tuvilo_ipc_client_write_media_flag(int dataIndex) {
    if (!ctx.connected) return;
    // The remainder of a negative number is negative or zero in C++, so it could index before the
    // table.
    if (dataIndex < 0) {
        print_func_line(6, "tuvilo_ipc_client_write_media_flag negative dataIndex %d refused", dataIndex);
        return;
    }
    struct Slot {
        int32_t slot;
        int32_t zero;
        int64_t time;
    } table[16] = {};
    int k = dataIndex % 16;
    table[k] = {k, 0, GetCurSysTime()};
    IpcMsgHeader header{TUVILO_IPC_MSG_MEDIA_FLAG, static_cast<int32_t>(sizeof table)};
    velmora_mx_lock(ctx.sendMutex);
    SendData(&header, sizeof header, table, sizeof table);
    velmora_mx_unlock(ctx.sendMutex);
}

void cmd_cmd_callback(int cmd, int dataIndex, int64_t time) {
    print_func_line(3, "cmd_cmd_callback cmd:%d  DataIndex:%d time:%lld", cmd, dataIndex, static_cast<long long>(time));
}

void process_status_callback(int pid) { print_func_line(3, "process_status_callback pid:%d ", pid); }

}  // extern "C"
