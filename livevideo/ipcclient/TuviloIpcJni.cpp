// The natives of com/tuvilo/tuviloipc/TuviloIPC, bound by symbol name, and
// the library's start and stop with the Java VM.
#include <string.h>

#include "ClientContext.h"

namespace {

constexpr char kVersion[] = "1.1.1.0";
constexpr char kLogFile[] = "/sdcard/tuvilo_ipc_c.log";

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    kx_set_jvm(vm);
    JNIEnv* env = nullptr;
    // Returning -1, which is no valid JNI version, makes the VM refuse the library with an
    // UnsatisfiedLinkError; neither the log nor the client has been started by then.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return -1;
    print_func_init(kLogFile);
    print_func_line(3, "client ipc version:%s", kVersion);
    tuvilo_ipc_client_init();
    return JNI_VERSION_1_6;
}

// The VM calls this when the class loader that loaded the library is collected, so it cannot be
// counted on to run at process exit.
JNIEXPORT void JNICALL JNI_OnUnload(JavaVM*, void*) { tuvilo_ipc_client_uninit(); }

JNIEXPORT jstring JNICALL Java_com_tuvilo_tuviloipc_TuviloIPC_getVersion(JNIEnv* env, jclass) {
    return env->NewStringUTF(kVersion);
}

// A null text is sent as an empty string. The return value is 1 whatever tuvilo_ipc_send_msg gives
// back, so it tells Java nothing about delivery.
JNIEXPORT jint JNICALL Java_com_tuvilo_tuviloipc_TuviloIPC_sendMsg(JNIEnv* env, jclass, jint msg, jint submsg,
                                                                    jlong param1, jlong param2, jstring text) {
    const char* chars = text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr;
    tuvilo_ipc_send_msg(msg, submsg, param1, param2, chars != nullptr ? chars : "");
    if (chars != nullptr) env->ReleaseStringUTFChars(text, chars);
    return 1;
}

// Gives -1 for a null or empty ID and when the characters cannot be obtained; otherwise the
// client's lookup result is passed on unchanged.
JNIEXPORT jint JNICALL Java_com_tuvilo_tuviloipc_TuviloIPC_getDataIndexByUniqueID(JNIEnv* env, jclass,
                                                                                   jstring uniqueID) {
    if (uniqueID == nullptr) {
        print_func_line(6, "getDataIndexByUniqueID uniqueID is NULL");
        return -1;
    }
    const char* chars = env->GetStringUTFChars(uniqueID, nullptr);
    if (chars == nullptr) {
        print_func_line(6, "getDataIndexByUniqueID sz_uniqueID is NULL");
        return -1;
    }
    int index = -1;
    // An empty ID is refused without a lookup, but does not return here, so that the characters
    // are still released below.
    if (chars[0] == '\0') {
        print_func_line(6, "getDataIndexByUniqueID uniqueID length is 0");
    } else {
        index = tuvilo_ipc_client_get_dataindex_by_uniqueid(chars);
    }
    env->ReleaseStringUTFChars(uniqueID, chars);
    return index;
}

// Only installs the command handler, as JNI_OnLoad has already started the client. The setter
// reports success as 0, which is turned into 1 for Java.
JNIEXPORT jint JNICALL Java_com_tuvilo_tuviloipc_TuviloIPC_init(JNIEnv*, jclass) {
    if (tuvilo_ipc_set_cmd_callback(cmd_cmd_callback) != 0) {
        print_func_line(6, "tuvilo_ipc_set_cmd_callback failed");
        return 0;
    }
    return 1;
}

// Leaves the client running; it is JNI_OnUnload that stops it.
JNIEXPORT jint JNICALL Java_com_tuvilo_tuviloipc_TuviloIPC_uninit(JNIEnv*, jclass) { return 1; }

// The size sent on is worked out from w and h, while length is only compared and logged. Returns
// -100 when there is no array or its elements cannot be had, -2 when the dimensions do not fit the
// array, and otherwise PutYUVFrame's own result.
JNIEXPORT jint JNICALL Java_com_tuvilo_tuviloipc_TuviloIPC_PutYUVFrame(JNIEnv* env, jclass, jint DataIndex,
                                                                        jint yuvformat, jint w, jint h,
                                                                        jbyteArray data, jint length) {
    if (data == nullptr) {
        print_func_line(6, "PushVideoData GetByteArrayElements failed");
        return -100;
    }
    jsize arrayLength = env->GetArrayLength(data);
    if (length != arrayLength) print_func_line(5, "PushVideoData 输入数据的长度和传入的长度参数值不一致!?");
    // The frame sent is w*h*3/2 bytes, whatever length says: the array must
    // hold them.
    int64_t yuvLength = (w > 0 && h > 0) ? static_cast<int64_t>(w) * h * 3 / 2 : 0;
    print_func_line(3, "PutYUVFrame w:%d h:%d yuvformat:%d length:%d yuv_len:%lld DataIndex:%d", w, h, yuvformat,
                    length, static_cast<long long>(yuvLength), DataIndex);
    // A 1280x720 frame needs 1382400 bytes, so an array of 1382399 is refused. The size is
    // computed in 64 bits because 50000x50000 gives 3750000000, too big for an int. Passing this
    // test also bounds the size by a jsize, so the cast to int below loses nothing. A zero or
    // negative side has become 0 and is refused too.
    if (yuvLength <= 0 || yuvLength > arrayLength) {
        print_func_line(6, "PutYUVFrame array of %d bytes cannot hold %dx%d: refused", arrayLength, w, h);
        return -2;
    }
    jbyte* bytes = env->GetByteArrayElements(data, nullptr);
    if (bytes == nullptr) {
        print_func_line(6, "PushVideoData GetByteArrayElements failed");
        return -100;
    }
    int result = PutYUVFrame(DataIndex, yuvformat, w, h, bytes, static_cast<int>(yuvLength), 1);
    // Mode 0 frees the elements and, if the VM handed out a copy, writes it back, so changes made
    // to the bytes by the callee reach the Java array.
    env->ReleaseByteArrayElements(data, bytes, 0);
    return result;
}

JNIEXPORT jint JNICALL Java_com_tuvilo_tuviloipc_TuviloIPC_PutH264Frame(JNIEnv* env, jclass, jint DataIndex,
                                                                         jbyteArray data, jint datasize) {
    if (data == nullptr) {
        print_func_line(6, "PutH264Frame GetByteArrayElements failed");
        return -1;
    }
    jsize arrayLength = env->GetArrayLength(data);
    // The array may be longer than the frame: with 4096 bytes and a datasize of 1000, only 1000 is
    // passed on as the length. The opposite case would read past the end.
    if (arrayLength < datasize) {
        print_func_line(6, "PutH264Frame array length < datasize ");
        return -1;
    }
    jbyte* bytes = env->GetByteArrayElements(data, nullptr);
    if (bytes == nullptr) {
        print_func_line(6, "PutH264Frame GetByteArrayElements failed");
        return -1;
    }
    print_func_line(3, "PutH264Frame DataIndex:%d length:%d datasize:%d", DataIndex, arrayLength, datasize);
    int result = ShareMemoryPutH264Frame(DataIndex, 100, reinterpret_cast<const char*>(bytes), datasize);
    env->ReleaseByteArrayElements(data, bytes, 0);
    return result;
}

}  // extern "C"
