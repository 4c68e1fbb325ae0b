/*
 * Carries audio requests from C++ to a Java host object over JNI. Init resolves the classes,
 * method ids and field ids, creates the host object and keeps it in a global reference; the
 * request methods then get an env through JavaCallScope, turn their arguments into Java objects
 * and call the host. Writes copy audio into a new Java array, while reads send a blank array and
 * copy back what the host left in the record. Requests made after a failed Init find jniObj null
 * and report failure.
 */
#include "VirtualAudioJni.h"

#include "JavaCall.h"
#include "JniTypeConvert.h"

#include <android/log.h>
#include <vornsec.h>

#include <memory>

namespace {

constexpr char kTag[] = "VirtualAudioJni";
constexpr jint kJniVersion = 0x10006;
// The size given to memcpy_s for a read's destination, because the record carries no capacity. A
// host that delivers 5000 bytes gets the read refused, even if head->length asked for that many.
constexpr size_t kReadLimit = 4096;

constexpr char kJniToolsClass[] = "com/orlamo/pelixdevice/audio/jni/JniTools";
constexpr char kHeaderClass[] = "com/orlamo/pelixdevice/audio/dao/VirtualStreamDataHeader";
constexpr char kDataClass[] = "com/orlamo/pelixdevice/audio/dao/VirtualStreamData";
constexpr char kDataSig[] = "(Ljava/lang/String;ILcom/orlamo/pelixdevice/audio/dao/VirtualStreamData;)I";

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

bool Failed(JNIEnv* env, const char* op) { return Pelix::JavaCallFailed(env, kTag, op); }

// A lookup that may throw (NoClassDefFoundError, NoSuchMethodError): the
// exception is cleared and the result is null.
template <typename T>
T Quiet(JNIEnv* env, T value) {
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    return value;
}

jclass GlobalClass(JNIEnv* env, const char* name) {
    // FindClass gives a local reference, valid only in this thread and until the native call
    // returns; the global one lets later requests on other threads use the class.
    jclass local = Quiet(env, env->FindClass(name));
    if (local == nullptr) return nullptr;
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}

}  // namespace

VirtualAudioJni* VirtualAudioJni::GetInstance() {
    static VirtualAudioJni* instance = new VirtualAudioJni();
    return instance;
}

VirtualAudioJni::~VirtualAudioJni() {
    // Global references can only be deleted through an env, so without one they are left alone.
    // The JniTypeConvert cache is static, so dropping it ends string conversion for its other
    // users too.
    Pelix::JavaCallScope scope(mJVM, kJniVersion, kTag);
    if (scope.env() == nullptr) {
        LOGE("%s:env == NULL", "~VirtualAudioJni");
        return;
    }
    ReleaseGlobals(scope.env());
    JniTypeConvert::DestroyJni(scope.env());
}

// Works on the addresses of the members so that they also become null: a second call deletes
// nothing, and requests stop at their null checks. Method ids stay set, since they are not
// references.
void VirtualAudioJni::ReleaseGlobals(JNIEnv* env) {
    for (jobject* ref : {&jniObj, reinterpret_cast<jobject*>(&headerClass), reinterpret_cast<jobject*>(&dataClass),
                         reinterpret_cast<jobject*>(&mapClass)}) {
        if (*ref != nullptr) env->DeleteGlobalRef(*ref);
        *ref = nullptr;
    }
}

void VirtualAudioJni::DestroyJni(JNIEnv* env) { ReleaseGlobals(env); }

bool VirtualAudioJni::Init(JNIEnv* env) {
    LOGI("%s:start intialize JNI", "Init");
    if (env == nullptr) {
        LOGE("%s:env == NULL", "Init");
        return false;
    }
    // The result is not used: without the cached strings CppStrToJStr returns null, and the
    // requests that pass a service id fail at that point.
    JniTypeConvert::InitJni(env);
    jint status = env->GetJavaVM(&mJVM);
    LOGE("%s:GetJavaVM result is %d", "Init", status);
    if (mJVM == nullptr) LOGE("%s:mJVM is NULL", "Init");
    if (InitMethod(env)) {
        // The class is needed only for the lookups. jniObj, an instance of it, keeps it from being
        // unloaded, and the method ids stay valid as long as it is loaded.
        env->DeleteGlobalRef(jniClass);
        jniClass = nullptr;
        if (InitObject(env)) {
            LOGI("%s:initialize end", "Init");
            return true;
        }
    }
    // Reached when either step failed. jniClass is non-null only if InitMethod found the class and
    // failed later.
    if (jniClass != nullptr) env->DeleteGlobalRef(jniClass);
    jniClass = nullptr;
    ReleaseGlobals(env);
    return false;
}

bool VirtualAudioJni::InitMethod(JNIEnv* env) {
    jniClass = GlobalClass(env, kJniToolsClass);
    if (jniClass == nullptr) return false;
    jmethodID jniCon = Quiet(env, env->GetMethodID(jniClass, "<init>", "()V"));
    if (jniCon == nullptr) {
        LOGE("%s:jniCon == NULL", "InitMethod");
        return false;
    }
    jobject obj = env->NewObject(jniClass, jniCon);
    if (Failed(env, "InitMethod") || obj == nullptr) {
        LOGE("%s:jniObj == NULL", "InitMethod");
        return false;
    }
    jniObj = env->NewGlobalRef(obj);
    env->DeleteLocalRef(obj);
    struct Lookup {
        jmethodID* id;
        const char* name;
        const char* sig;
        const char* missing;
    };
    // All of these methods are required. A host without getAudioExtendedAttributes, the last
    // entry, fails the whole setup although the six ids before it were found, and its null message
    // means nothing is logged for it. The other messages are format strings that take the
    // operation name.
    const Lookup lookups[] = {
        {&oarMid, "openAudioRecord", "(Ljava/lang/String;IILjava/util/Map;)V", "%s:oarMid == NULL"},
        {&carMid, "closeAudioRecord", "(I)V", "%s:carMid == NULL"},
        {&catMid, "closeAudioTrack", "(I)V", "%s:catMid == NULL"},
        {&sapMid, "setAudioParameter", "(Ljava/lang/String;ILjava/util/Map;)V", "%s:sapMid == NULL"},
        {&wsbMid, "writeStreamBuffer", kDataSig, "%s:wsbMid == NULL"},
        {&rsbMid, "readStreamBuffer", kDataSig, "%s:rsbMid == NULL"},
        {&gaeaMid, "getAudioExtendedAttributes", "()Lcom/orlamo/pelixdevice/audio/dao/AudioExtendedAttributes;",
         nullptr},
    };
    for (const Lookup& l : lookups) {
        *l.id = Quiet(env, env->GetMethodID(jniClass, l.name, l.sig));
        if (*l.id == nullptr) {
            if (l.missing != nullptr) LOGE(l.missing, "InitMethod");
            return false;
        }
    }
    return true;
}

bool VirtualAudioJni::InitObject(JNIEnv* env) {
    headerClass = GlobalClass(env, kHeaderClass);
    if (headerClass == nullptr) {
        LOGE("%s:headerClass == NULL", "InitObject");
        return false;
    }
    dataClass = GlobalClass(env, kDataClass);
    if (dataClass == nullptr) {
        LOGE("%s:dataClass == NULL", "InitObject");
        return false;
    }
    // Arguments are header, byte array and long. NewObject takes them as C varargs, so callers
    // must cast the last to jlong: a plain int would be read with the wrong size.
    dataConMid = Quiet(env, env->GetMethodID(dataClass, "<init>",
                                             "(Lcom/orlamo/pelixdevice/audio/dao/VirtualStreamDataHeader;[BJ)V"));
    if (dataConMid == nullptr) {
        LOGE("%s:dataConMid == NULL", "InitObject");
        return false;
    }
    // The two ints are the type and one value. The byte count is not among them; the host has the
    // array's length for that.
    headerConMid = Quiet(env, env->GetMethodID(headerClass, "<init>", "(II)V"));
    if (headerConMid == nullptr) {
        LOGE("%s:headerConMid == NULL", "InitObject");
        return false;
    }
    dataFieldID = Quiet(env, env->GetFieldID(dataClass, "data", "[B"));
    if (dataFieldID == nullptr) {
        LOGE("%s:dataFieldID == NULL", "InitObject");
        return false;
    }
    headFieldID = Quiet(env, env->GetFieldID(dataClass, "head", "Lcom/orlamo/pelixdevice/audio/dao/VirtualStreamDataHeader;"));
    if (headFieldID == nullptr) {
        LOGE("%s:headFieldID == NULL", "InitObject");
        return false;
    }
    mapClass = GlobalClass(env, "java/util/HashMap");
    if (mapClass == nullptr) {
        LOGE("%s:mapClass == NULL", "InitObject");
        return false;
    }
    initMid = Quiet(env, env->GetMethodID(mapClass, "<init>", "()V"));
    if (initMid == nullptr) {
        LOGE("%s:initMid == NULL", "InitObject");
        return false;
    }
    putMid = Quiet(env, env->GetMethodID(mapClass, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;"));
    if (putMid == nullptr) {
        LOGE("%s:putMid == NULL", "InitObject");
        return false;
    }
    return true;
}

std::string VirtualAudioJni::IntToString(int value) { return std::to_string(value); }

// Fills out only when both answers arrived. An earlier return leaves the caller's values as they
// were, and those are false by default.
void VirtualAudioJni::GetAudioExtendedAttributes(Pelix::AudioExtendedAttributes& out) const {
    Pelix::JavaCallScope scope(mJVM, kJniVersion, kTag);
    JNIEnv* env = scope.env();
    if (env == nullptr) {
        LOGE("%s:env == NULL", "GetAudioExtendedAttributes");
        return;
    }
    if (gaeaMid == nullptr || jniObj == nullptr) {
        LOGW("get audio extended attributes function is null.");
        return;
    }
    jobject attrs = env->CallObjectMethod(jniObj, gaeaMid);
    if (Failed(env, "GetAudioExtendedAttributes")) attrs = nullptr;
    jclass cls = attrs != nullptr ? env->GetObjectClass(attrs) : nullptr;
    if (cls == nullptr) {
        LOGW("get audio extended attributes class fail.");
        return;
    }
    // Looked up on the class of the returned object, so no reference to that class has to be
    // cached. A host with only one of the two methods counts as having neither.
    jmethodID micMid = Quiet(env, env->GetMethodID(cls, "isSupportAAudioMic", "()Z"));
    jmethodID spkMid = Quiet(env, env->GetMethodID(cls, "isSupportAAudioSpeaker", "()Z"));
    if (micMid == nullptr || spkMid == nullptr) {
        LOGW("get audio extended attributes class fail.");
        return;
    }
    jboolean mic = env->CallBooleanMethod(attrs, micMid);
    if (Failed(env, "GetAudioExtendedAttributes")) return;
    jboolean spk = env->CallBooleanMethod(attrs, spkMid);
    if (Failed(env, "GetAudioExtendedAttributes")) return;
    out.aaudioMic = mic != JNI_FALSE;
    out.aaudioSpeaker = spk != JNI_FALSE;
    LOGI("get audio extended attribute aaudio mic %d aaudio spk %d", mic, spk);
}

// Gives a new local reference to a HashMap that the caller deletes, or null. Keys and values both
// become Java strings: {"channel", 2} is put as "channel" and "2", so the host has to parse the
// numbers. One entry that fails gives up the whole map.
jobject VirtualAudioJni::NewJavaMap(JNIEnv* env, const std::map<std::string, int>& profiles, const char* op) {
    if (mapClass == nullptr || initMid == nullptr || putMid == nullptr) {
        LOGE("%s:mapObj == NULL", op);
        return nullptr;
    }
    jobject map = env->NewObject(mapClass, initMid);
    if (Failed(env, op) || map == nullptr) {
        LOGE("%s:mapObj == NULL", op);
        return nullptr;
    }
    for (const auto& [key, value] : profiles) {
        // NewStringUTF of a key that is no modified UTF-8 aborts a VM that checks JNI.
        if (!Pelix::IsModifiedUtf8(key)) {
            LOGE("%s:profile key is no UTF-8", op);
            return nullptr;
        }
        jstring jkey = env->NewStringUTF(key.c_str());
        if (Failed(env, op) || jkey == nullptr) return nullptr;
        jstring jvalue = env->NewStringUTF(IntToString(value).c_str());
        if (Failed(env, op) || jvalue == nullptr) return nullptr;
        jobject previous = env->CallObjectMethod(map, putMid, jkey, jvalue);
        if (Failed(env, op)) return nullptr;
        // put returns the value it replaced, or null for a new key, which DeleteLocalRef accepts.
        // Freeing the references in every round keeps a large map from filling the VM's local
        // reference table.
        env->DeleteLocalRef(previous);
        env->DeleteLocalRef(jvalue);
        env->DeleteLocalRef(jkey);
    }
    return map;
}

// Refuses an empty id or map before touching the VM. True means that the Java method returned
// without an exception; it is void, so an exception is the only failure the host can report here.
bool VirtualAudioJni::SetAudioParameter(std::string serviceId, int streamId, std::map<std::string, int> profiles) {
    if (serviceId.empty() || profiles.empty()) {
        LOGE("%s:serviceId == NULL || profiles == NULL", "SetAudioParameter");
        return false;
    }
    Pelix::JavaCallScope scope(mJVM, kJniVersion, kTag);
    JNIEnv* env = scope.env();
    if (env == nullptr) {
        LOGE("%s:env == NULL", "SetAudioParameter");
        return false;
    }
    if (jniObj == nullptr || sapMid == nullptr) return false;
    jobject map = NewJavaMap(env, profiles, "SetAudioParameter");
    if (map == nullptr) return false;
    jstring id = JniTypeConvert::CppStrToJStr(env, serviceId);
    if (id == nullptr) return false;
    env->CallVoidMethod(jniObj, sapMid, id, static_cast<jint>(streamId), map);
    bool ok = !Failed(env, "SetAudioParameter");
    env->DeleteLocalRef(id);
    env->DeleteLocalRef(map);
    return ok;
}

bool VirtualAudioJni::OpenAudioRecord(std::string serviceId, int streamId, int recordParam,
                                      std::map<std::string, int> profiles) {
    if (serviceId.empty() || profiles.empty()) {
        LOGE("%s:serviceId == NULL || profiles == NULL", "OpenAudioRecord");
        return false;
    }
    Pelix::JavaCallScope scope(mJVM, kJniVersion, kTag);
    JNIEnv* env = scope.env();
    if (env == nullptr) {
        LOGE("%s:env == NULL", "OpenAudioRecord");
        return false;
    }
    if (jniObj == nullptr || oarMid == nullptr) return false;
    jobject map = NewJavaMap(env, profiles, "OpenAudioRecord");
    if (map == nullptr) return false;
    jstring id = JniTypeConvert::CppStrToJStr(env, serviceId);
    if (id == nullptr) return false;
    // The order must follow the signature in InitMethod: id, stream number, record parameter, map.
    // With varargs the compiler cannot check it.
    env->CallVoidMethod(jniObj, oarMid, id, static_cast<jint>(streamId), static_cast<jint>(recordParam), map);
    bool ok = !Failed(env, "OpenAudioRecord");
    env->DeleteLocalRef(id);
    env->DeleteLocalRef(map);
    return ok;
}

// The host gets only the stream number. True says that no exception came back, not that such a
// track was open.
bool VirtualAudioJni::CloseAudioTrack(int streamId) {
    Pelix::JavaCallScope scope(mJVM, kJniVersion, kTag);
    JNIEnv* env = scope.env();
    if (env == nullptr) {
        LOGE("%s:env == NULL", "CloseAudioTrack");
        return false;
    }
    if (jniObj == nullptr || catMid == nullptr) return false;
    env->CallVoidMethod(jniObj, catMid, static_cast<jint>(streamId));
    return !Failed(env, "CloseAudioTrack");
}

bool VirtualAudioJni::CloseAudioRecord(int streamId) {
    Pelix::JavaCallScope scope(mJVM, kJniVersion, kTag);
    JNIEnv* env = scope.env();
    if (env == nullptr) {
        LOGE("%s:env == NULL", "CloseAudioRecord");
        return false;
    }
    if (jniObj == nullptr || carMid == nullptr) return false;
    env->CallVoidMethod(jniObj, carMid, static_cast<jint>(streamId));
    return !Failed(env, "CloseAudioRecord");
}

// The record is passed by value but its pointers are the caller's, so data and head must stay
// valid until this returns. They are not needed afterwards, as the audio is copied into a Java
// array. The result is the host's int, or -1 for a failure on the way.
int VirtualAudioJni::WriteStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) {
    if (buffer.data == nullptr || buffer.head == nullptr || serviceId.empty()) {
        LOGE("%s:serviceId == NULL || datas == NULL || header == NULL", "WriteStreamBuffer");
        return -1;
    }
    Pelix::JavaCallScope scope(mJVM, kJniVersion, kTag);
    if (scope.env() == nullptr) {
        LOGE("%s:env == NULL", "WriteStreamBuffer");
        return -1;
    }
    return WriteStreamToJni(scope.env(), serviceId, streamId, buffer, buffer.head);
}

int VirtualAudioJni::WriteStreamToJni(JNIEnv* env, std::string serviceId, int streamId, VirtualStreamData buffer,
                                      VirtualStreamDataHeader* head) {
    // A negative length must stop here: as size_t, -1 would become the largest value, and the
    // allocation below would ask for that much.
    if (head->length < 0) {
        LOGE("%s:length %d is invalid", "WriteStreamToJni", head->length);
        return -1;
    }
    if (jniObj == nullptr || wsbMid == nullptr || headerClass == nullptr || dataClass == nullptr) return -1;
    // Of the list {7, 9} the host gets 7, and of an empty list 0, because the Java header has room
    // for one value.
    int value = head->values.empty() ? 0 : head->values.front();
    jobject jhead = env->NewObject(headerClass, headerConMid, static_cast<jint>(head->type), static_cast<jint>(value));
    if (Failed(env, "WriteStreamToJni") || jhead == nullptr) {
        LOGE("%s:head == NULL", "WriteStreamToJni");
        return -1;
    }
    auto length = static_cast<size_t>(head->length);
    std::unique_ptr<jbyte[]> scratch(new jbyte[length]);
    if (memcpy_s(scratch.get(), length, buffer.data, length) != 0) {
        LOGE("%s: memcpy_s failed", "WriteStreamToJni");
        env->DeleteLocalRef(jhead);
        return -1;
    }
    jbyteArray bytes = env->NewByteArray(head->length);
    if (Failed(env, "WriteStreamToJni") || bytes == nullptr) {
        env->DeleteLocalRef(jhead);
        return -1;
    }
    env->SetByteArrayRegion(bytes, 0, head->length, scratch.get());
    jobject data = env->NewObject(dataClass, dataConMid, jhead, bytes, static_cast<jlong>(buffer.extra));
    if (Failed(env, "WriteStreamToJni") || data == nullptr) {
        LOGE("%s:dataObj == NULL", "WriteStreamToJni");
        env->DeleteLocalRef(jhead);
        env->DeleteLocalRef(bytes);
        return -1;
    }
    jstring id = JniTypeConvert::CppStrToJStr(env, serviceId);
    int result = -1;
    if (id != nullptr) {
        result = env->CallIntMethod(jniObj, wsbMid, id, static_cast<jint>(streamId), data);
        // The int from a call that threw has no meaning, so it must not reach the caller.
        if (Failed(env, "WriteStreamToJni")) result = -1;
        env->DeleteLocalRef(id);
    }
    // On a thread that stays attached to the VM, local references can last until they are deleted.
    // Writes repeat for as long as audio plays, so leftovers would add up.
    env->DeleteLocalRef(jhead);
    env->DeleteLocalRef(bytes);
    env->DeleteLocalRef(data);
    return result;
}

// Failures give 0 here, where a write gives -1, so a caller cannot tell them from a read that
// delivered nothing.
int VirtualAudioJni::ReadStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) {
    if (buffer.data == nullptr || buffer.head == nullptr || serviceId.empty()) {
        LOGE("%s:serviceId == NULL || data == NULL||head == NULL", "ReadStreamBuffer");
        return 0;
    }
    Pelix::JavaCallScope scope(mJVM, kJniVersion, kTag);
    if (scope.env() == nullptr) {
        LOGE("%s:env == NULL", "ReadStreamBuffer");
        return 0;
    }
    return ReadStreamFromJni(scope.env(), serviceId, streamId, buffer, buffer.head);
}

int VirtualAudioJni::ReadStreamFromJni(JNIEnv* env, std::string serviceId, int streamId, VirtualStreamData buffer,
                                       VirtualStreamDataHeader* head) {
    // A negative size made NewByteArray throw and the call go on with no array.
    if (head->length < 0) {
        LOGE("%s:length %d is invalid", "ReadStreamFromJni", head->length);
        return 0;
    }
    if (jniObj == nullptr || rsbMid == nullptr || headerClass == nullptr || dataClass == nullptr) return 0;
    jobject jhead = env->NewObject(headerClass, headerConMid, static_cast<jint>(head->type), 0);
    if (Failed(env, "ReadStreamFromJni") || jhead == nullptr) {
        LOGE("%s:jHead == NULL", "ReadStreamFromJni");
        return 0;
    }
    // The array's length is how the host learns how many bytes are wanted, since the header has no
    // count.
    jbyteArray bytes = env->NewByteArray(head->length);
    if (Failed(env, "ReadStreamFromJni") || bytes == nullptr) return 0;
    jobject data = env->NewObject(dataClass, dataConMid, jhead, bytes, static_cast<jlong>(0));
    if (Failed(env, "ReadStreamFromJni") || data == nullptr) {
        LOGE("%s:dataObj == NULL", "ReadStreamFromJni");
        return 0;
    }
    jstring id = JniTypeConvert::CppStrToJStr(env, serviceId);
    if (id == nullptr) return 0;
    int n = env->CallIntMethod(jniObj, rsbMid, id, static_cast<jint>(streamId), data);
    if (Failed(env, "ReadStreamFromJni")) return 0;
    // The host may have put another array in the record: n is checked
    // against the one that is there, not against the one sent.
    auto delivered = static_cast<jbyteArray>(env->GetObjectField(data, dataFieldID));
    jsize available = delivered != nullptr ? env->GetArrayLength(delivered) : 0;
    // With 1920 bytes requested and the same array returned, n = 960 passes and n = 2000 is
    // refused for exceeding the array. With an array of 5000, n = 5000 fits it but exceeds the
    // 4096 limit.
    if (n < 0 || n > available || static_cast<size_t>(n) > kReadLimit) {
        LOGE("%s: memcpy_s failed", "ReadStreamFromJni");
        return 0;
    }
    jbyte* elements = env->GetByteArrayElements(delivered, nullptr);
    if (Failed(env, "ReadStreamFromJni") || elements == nullptr) return 0;
    int copied = memcpy_s(buffer.data, kReadLimit, elements, static_cast<size_t>(n));
    // Released before the copy's result is looked at, so both outcomes give the elements back.
    // Mode 0 ends the access and writes back a copy if the VM made one.
    env->ReleaseByteArrayElements(delivered, elements, 0);
    if (copied != 0) {
        LOGE("%s: memcpy_s failed", "ReadStreamFromJni");
        return 0;
    }
    jobject hostHead = env->GetObjectField(data, headFieldID);
    jclass hostHeadClass = hostHead != nullptr ? env->GetObjectClass(hostHead) : nullptr;
    jfieldID typeField = hostHeadClass != nullptr ? Quiet(env, env->GetFieldID(hostHeadClass, "type", "I")) : nullptr;
    // The audio is already in the caller's buffer at this point, but head is untouched and the
    // result is 0, so the caller must go by the result and not by the buffer.
    if (typeField == nullptr) {
        LOGE("%s:jHead == NULL", "ReadStreamFromJni");
        return 0;
    }
    head->type = env->GetIntField(hostHead, typeField);
    // Replaces the requested length with the delivered one. After asking for 1920 and getting 960,
    // a caller reusing the same head would ask for 960 next, so the length has to be set again
    // before another read.
    head->length = n;
    return n;
}

// Runs the same setup as JNI_OnLoad on the same instance; env must belong to the calling thread.
extern "C" bool VirtualAudioJniInit(JNIEnv* env) { return VirtualAudioJni::GetInstance()->Init(env); }
