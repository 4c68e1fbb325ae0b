/*
 * Loads the vendor's camera library at run time, takes a table of function pointers from it and
 * sends opens, closes, settings and capability queries through that table. Frames return through a
 * C function, are matched to a camera by id and go to the framework's callback; status and action
 * reports go to the registered Java object. Init has to run before a request can reach the vendor.
 * lock_ guards the frame callbacks, handlerLock_ the table and hostLock_ the Java object; requests
 * and reports work on copies taken under the latter two.
 */
#include "NativeCameraWrapper.h"

#include "CameraJni.h"

#include <android/log.h>
#include <dlfcn.h>
#include <string.h>
#include <vornsec.h>

#include <algorithm>

namespace Pelix {

const char* const g_cameraHandlerLibName = "libpelixcamerahandler.so";

namespace {

constexpr char kTag[] = "CamSDK_NativeCameraWrapper";
constexpr char kNativeTag[] = "FrameQuarry";
// These limits bound what the vendor states about its own data. More than 16 abilities in the
// first record refuses the whole list, more than 2 in a record drops that record, and longer fps
// or size arrays are cut at 256. With 3 abilities the first record passes the first limit and is
// dropped by the second.
constexpr uint32_t kMaxIdLen = 256;
constexpr uint32_t kMaxFirstAbilities = 16;
constexpr uint32_t kMaxAbilities = 2;
constexpr uint32_t kMaxPairs = 256;
constexpr int32_t kReleaseKind = 1;
constexpr char kUtilClass[] = "com/orlamo/pelixdevice/camera/libpelixcamera/nativesdk/NativeCameraJniUtil";

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// Reads the byte at id[idLen], so the vendor has to supply the terminator right behind the stated
// length: "cam7" comes with length 4 and a zero at index 4. Callers rely on it when they build a
// std::string from the bare pointer.
bool IsCameraIdValid(const char* id, uint32_t idLen) {
    if (id == nullptr || idLen < 1 || idLen > kMaxIdLen) {
        LOGE("%s: IsCameraIdValid id invalid len=%d", "IsCameraIdValid", static_cast<int>(idLen));
        return false;
    }
    if (id[idLen] != '\0') {
        LOGE("%s: IsCameraIdValid id no end", "IsCameraIdValid");
        return false;
    }
    return true;
}

// Copies the vendor's arrays, so the result outlives them. The caller has to check fps and sizes
// for null first. Of 300 sizes the first 256 are kept.
CameraAbility TakePairs(const PELIXCameraAbility& ability) {
    CameraAbility out;
    for (uint32_t i = 0; i < std::min(ability.fpsCount, kMaxPairs); ++i)
        out.supportFpsRange.push_back({ability.fps[i].min, ability.fps[i].max});
    for (uint32_t i = 0; i < std::min(ability.sizeCount, kMaxPairs); ++i)
        out.supportSizes.push_back({ability.sizes[i].width, ability.sizes[i].height});
    return out;
}

}  // namespace

// Never deleted, because the vendor's threads may still deliver a frame or a report while the
// process is ending.
NativeCameraWrapper* NativeCameraWrapper::Instance() {
    static NativeCameraWrapper* instance = new NativeCameraWrapper();
    return instance;
}

NativeCameraWrapper::JavaHost::~JavaHost() {
    // The last owner may be a report on a vendor thread, so the JNIEnv is obtained for whichever
    // thread gets here. Without one the global references cannot be deleted and stay.
    JavaCallScope scope(vm, kCameraJniVersion, "FrameQuarry");
    if (scope.env() == nullptr) return;
    scope.env()->DeleteGlobalRef(util);
    scope.env()->DeleteGlobalRef(utilClass);
}

// Returns a copy so that vendor functions run without handlerLock_. A slow vendor call then does
// not block other requests that need the table.
PELIXCameraHandler NativeCameraWrapper::Handler() {
    std::lock_guard<std::mutex> guard(handlerLock_);
    return handler_;
}

// The shared pointer keeps the Java object and its references alive for a whole call, even if
// another object is registered meanwhile.
std::shared_ptr<NativeCameraWrapper::JavaHost> NativeCameraWrapper::Host() {
    std::lock_guard<std::mutex> guard(hostLock_);
    return host_;
}

int NativeCameraWrapper::Init() {
    {
        std::lock_guard<std::mutex> guard(handlerLock_);
        // A zeroed table means that no vendor function is available; each request tests the
        // pointer it needs for null.
        if (memset_s(&handler_, sizeof(handler_), 0, sizeof(handler_)) != 0) {
            LOGE("%s: init camera handler failed", "Init");
            return -1;
        }
    }
    // Called after the block above has released handlerLock_, because the callee takes the same
    // lock and std::mutex cannot be locked twice by one thread.
    if (!PELIXGetCameraHandler()) {
        LOGE("%s: PELIXGetCameraHandler failed", "Init");
        return -1;
    }
    return 0;
}

// Both outputs are written only once the library is open and its entry point found; on failure
// they keep their old values, so the caller tests the entry for null.
void NativeCameraWrapper::GetCreatePELIXGetCameraHandleFn(void** handle, int (*&entry)(PELIXCameraHandler*)) {
    const char* path = g_cameraHandlerLibName;
    LOGI("%s: load so: %s", "GetCreatePELIXGetCameraHandleFn", path);
    // RTLD_NOW resolves the library's symbols at once, so one that is missing makes the load fail
    // here and not in the middle of a later camera call.
    void* lib = dlopen(path, RTLD_NOW);
    if (lib == nullptr) {
        LOGE("%s: Open so failed", "GetCreatePELIXGetCameraHandleFn");
        return;
    }
    auto fn = reinterpret_cast<int (*)(PELIXCameraHandler*)>(dlsym(lib, "PELIXGetCameraHandler"));
    if (fn == nullptr) {
        LOGE("%s: get CreatePELIXGetCameraHandle function ptr failed", "GetCreatePELIXGetCameraHandleFn");
        // Without the entry point the library is of no use and is closed again. On success it has
        // to stay open, since the function pointers in the table lead into its code.
        dlclose(lib);
        return;
    }
    *handle = lib;
    entry = fn;
    LOGI("%s: get CreatePELIXGetCameraHandle function success", "GetCreatePELIXGetCameraHandleFn");
}

bool NativeCameraWrapper::PELIXGetCameraHandler() {
    // Receives a copy of the filled table, so the listener is registered after handlerLock_ is
    // released and the vendor may report back from within that call.
    PELIXCameraHandler table{};
    {
        std::lock_guard<std::mutex> guard(handlerLock_);
        GetCreatePELIXGetCameraHandleFn(&libHandle_, entry_);
        if (entry_ == nullptr) {
            LOGE("%s: Get the CreatePELIXGetCameraHandle function ptr from custom so failed", "PELIXGetCameraHandler");
            return false;
        }
        if (entry_(&handler_) != 0) {
            // What a refusing vendor left in the table is not used.
            memset_s(&handler_, sizeof(handler_), 0, sizeof(handler_));
            LOGE("%s: get PELIX Camera Handler func failed", "PELIXGetCameraHandler");
            return false;
        }
        table = handler_;
    }
    // Made once: the vendor keeps the pointer for as long as it runs.
    if (listener_ == nullptr) {
        auto listener = std::make_shared<PELIXListener>();
        // The leading :: names the C functions at the end, which turn the vendor's pointers into
        // calls on this object.
        listener->UpdateCameraStatus = ::UpdateCameraStatus;
        listener->UpdateServiceAction = ::UpdateServiceAction;
        listener_ = listener;
    }
    LOGI("%s: register camera status handler", "PELIXGetCameraHandler");
    // A vendor without this function is accepted: cameras can still be opened, and just the status
    // and action reports are not requested.
    if (table.RegisterListener == nullptr) {
        LOGE("%s: RegisterListener null handler", "PELIXGetCameraHandler");
    } else {
        table.RegisterListener(listener_.get());
    }
    return true;
}

int NativeCameraWrapper::OpenCamera(CameraParam param, FrameCallback callback) {
    {
        // The callback is stored before the vendor is asked to open, so the very first frame finds
        // it; the erase lets a second open of the same id replace the old one. lock_ is free again
        // before the vendor is called, because a frame delivered from inside that call needs it in
        // SendDataCallback.
        std::lock_guard<std::mutex> guard(lock_);
        callbacks_.erase(param.id);
        callbacks_.emplace(param.id, std::move(callback));
    }
    PELIXCameraHandler table = Handler();
    // Without the vendor library no frame would ever come: the open fails
    // rather than reporting a camera that is not there.
    if (table.RegisterSendDataCallback == nullptr || table.OpenCamera == nullptr) {
        LOGE("OpenCamera null handler");
        return -1;
    }
    // The frame function is registered for this id before the camera starts. The leading :: picks
    // the global function, not the one of the same name in this namespace.
    int ret = table.RegisterSendDataCallback(param.id.data(), static_cast<uint32_t>(param.id.size()),
                                             ::CameraSendDataCallback);
    if (ret != 0) {
        LOGE("%s: RegisterSendDataCallback ret=%d", "OpenCamera", ret);
        return -1;
    }
    PELIXCameraParam vendorParam{};
    // The pointer leads into param, which ends with this method. A vendor that needs the id for
    // longer has to copy it.
    vendorParam.id = param.id.data();
    vendorParam.idLen = static_cast<uint32_t>(param.id.size());
    vendorParam.width = static_cast<uint32_t>(param.width);
    vendorParam.height = static_cast<uint32_t>(param.height);
    vendorParam.fps = static_cast<uint32_t>(param.fps);
    vendorParam.dataFormat = static_cast<uint32_t>(param.dataFormat);
    ret = table.OpenCamera(&vendorParam);
    if (ret != 0) {
        LOGE("%s: OpenCamera ret=%d", "OpenCamera", ret);
        return -1;
    }
    return 0;
}

// The callback goes first and the vendor is told afterwards. Taking lock_ waits for a frame being
// delivered, and a later frame finds no entry and gets -1, so the framework's callback does not
// run for this id once the entry is gone. Closing an id that was not opened, or closing twice,
// gives -1 without reaching the vendor.
int NativeCameraWrapper::CloseCamera(std::string id) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = callbacks_.find(id);
        if (it == callbacks_.end()) {
            LOGE("%s: CloseCamera callback null", "CloseCamera");
            return -1;
        }
        callbacks_.erase(it);
    }
    PELIXCameraHandler table = Handler();
    if (table.CloseCamera == nullptr) {
        LOGE("%s: CloseCamera null handler", "CloseCamera");
        // Counts as closed, since the callback is already gone and there is no vendor function
        // left to tell.
        return 0;
    }
    int ret = table.CloseCamera(id.data(), static_cast<uint32_t>(id.size()));
    if (ret != 0) {
        LOGE("%s: CloseCamera ret=%d", "CloseCamera", ret);
        return -1;
    }
    return 0;
}

// Sends one vendor call per setting, in ascending key order because the map is sorted. The first
// refusal ends the loop and earlier settings stay sent: with keys 1, 3 and 5 and a refusal at 3,
// the vendor has received 1 and never sees 5. Without the vendor function the settings are dropped
// and the result is 0.
int NativeCameraWrapper::UpdateConfig(std::string id, std::map<int, std::string> config) {
    PELIXCameraHandler table = Handler();
    if (table.UpdateConfig == nullptr) {
        LOGE("%s: UpdateConfig null handler", "UpdateConfig");
        return 0;
    }
    for (const auto& [key, value] : config) {
        int ret = table.UpdateConfig(id.data(), static_cast<uint32_t>(id.size()), key, value.data(),
                                     static_cast<uint32_t>(value.size()));
        if (ret != 0) {
            LOGE("%s: UpdateConfig ret=%d", "UpdateConfig", ret);
            return -1;
        }
    }
    return 0;
}

bool NativeCameraWrapper::HasNativeCamera() {
    if (Handler().GetCameraCapability == nullptr) {
        LOGE("%s: The Native Camera Handler is null, maybe load camera so faild, or not has native camera",
             "HasNativeCamera");
        return false;
    }
    // If the vendor's query fails, the status stays at this 0 and the list comes back empty, so
    // the answer is false by way of the empty check below.
    int status = 0;
    std::vector<CameraInfoItem> infos = QueryNativeCameraInfos(status);
    if (status != 0) {
        LOGE("%s: query native camera abilities failed, ret: %d", "HasNativeCamera", status);
        return false;
    }
    if (infos.empty()) {
        LOGI("%s: Can not find native camera info", "HasNativeCamera");
        return false;
    }
    return true;
}

// The status becomes -1 when the vendor offers no query and 0 when the query worked. If the vendor
// call itself fails, the status keeps the value the caller gave it, so the starting value decides
// how that case is seen.
std::vector<CameraInfoItem> NativeCameraWrapper::QueryNativeCameraInfos(int& status) {
    PELIXCameraHandler table = Handler();
    if (table.GetCameraCapability == nullptr) {
        LOGE("%s: The Native Camera Handler is null, maybe load camera so faild, or not has native camera",
             "QueryNativeCameraInfos");
        status = -1;
        return {};
    }
    PELIXCameraCapabilities* caps = nullptr;
    uint32_t count = 0;
    int ret = table.GetCameraCapability(&caps, &count);
    if (ret != 0) {
        LOGE("%s: GetCameraCapability ret=%d", "QueryNativeCameraInfos", ret);
        return {};
    }
    status = 0;
    // The vendor's array is handed on together with the duty to release it; caps must not be used
    // after this call.
    return MakeNativeCameraInfo(caps, count);
}

// Copies the vendor's records into items and then gives the array back. A record that cannot be
// converted is skipped and the others stay, so the result may be shorter than count.
std::vector<CameraInfoItem> NativeCameraWrapper::MakeNativeCameraInfo(PELIXCameraCapabilities* caps, uint32_t count) {
    std::vector<CameraInfoItem> items;
    // The count is tested before caps[0] is read, since an empty array has no first record.
    if (caps == nullptr || (count >= 1 && caps[0].abilityCount > kMaxFirstAbilities)) {
        LOGE("%s: MakeNativeCameraInfo abilityItem null or over max", "MakeNativeCameraInfo");
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            CameraInfoItem item;
            if (CameraInfoConvert(&caps[i], item) == 0) items.push_back(std::move(item));
        }
    }
    PELIXCameraHandler table = Handler();
    // Reached for a refused list as well, so the vendor gets its memory back either way. It has to
    // come after the loop, which reads strings and arrays inside that memory.
    if (table.ReleaseCameraCapability != nullptr) table.ReleaseCameraCapability(kReleaseKind, caps, count);
    return items;
}

// Fills the item from one vendor record, for queries as well as for capability reports. It fails
// on a bad id, a null ability array or too many abilities, and the caller then has to discard the
// item.
int NativeCameraWrapper::CameraInfoConvert(PELIXCameraCapabilities* cap, CameraInfoItem& item) {
    if (!IsCameraIdValid(cap->id, cap->idLen)) {
        LOGE("%s: CameraInfoConvert cameraid invalid", "CameraInfoConvert");
        return -1;
    }
    if (cap->abilities == nullptr || cap->abilityCount > kMaxAbilities) {
        LOGE("%s: CameraInfoConvert abilities nullptr or over max", "CameraInfoConvert");
        return -1;
    }
    item.id = std::string(cap->id);
    item.hasFrameAbility = false;
    item.hasStreamAbility = false;
    // The single results are not used: an ability that is refused is left out while the camera
    // stays listed, possibly with neither flag set.
    for (uint32_t i = 0; i < cap->abilityCount; ++i) CameraAbilityConvert(&cap->abilities[i], item);
    if (cap->extendInfos != nullptr) {
        for (int32_t i = 0; i < cap->extendInfoCount; ++i) {
            const PELIXCameraExtendInfo& info = cap->extendInfos[i];
            // The pointers are tested before their first characters are read. Pairs with an empty
            // key or value are left out.
            if (info.key == nullptr || info.value == nullptr || info.key[0] == '\0' || info.value[0] == '\0') continue;
            item.extendInfos.emplace(info.key, info.value);  // a repeated key keeps its first value
        }
    }
    return 0;
}

// The dataType number alone decides the kind: 1 and 2 are streams, 4 and 17 are frames. An item
// takes one of each kind and the first usable one wins, so for 1, 2 the H264 ability is kept and
// H265 is refused, while 1, 17 fills both.
int NativeCameraWrapper::CameraAbilityConvert(PELIXCameraAbility* ability, CameraInfoItem& item) {
    switch (ability->dataType) {
        case CAMERA_STREAM_TYPE_H264:
        case CAMERA_STREAM_TYPE_H265:
            if (item.hasStreamAbility) {
                LOGE("%s: CameraAbilityConvert only support 1 stream type", "CameraAbilityConvert");
                return -1;
            }
            if (ability->fps == nullptr || ability->sizes == nullptr) {
                LOGE("%s: CameraAbilityConvert fps or size null", "CameraAbilityConvert");
                return -1;
            }
            // Set after the pointer checks, so an ability without arrays does not take the place
            // of a later usable one.
            item.hasStreamAbility = true;
            item.streamAbility.supportStreamTypes[static_cast<CameraStreamType>(ability->dataType)] = TakePairs(*ability);
            return 0;
        case CAMERA_FRAME_TYPE_RGB565:
        case CAMERA_FRAME_TYPE_NV21: {
            if (item.hasFrameAbility) {
                LOGE("%s: CameraAbilityConvert only support 1 frame type", "CameraAbilityConvert");
                return -1;
            }
            if (ability->fps == nullptr || ability->sizes == nullptr) {
                LOGE("%s: CameraAbilityConvert fps or size null", "CameraAbilityConvert");
                return -1;
            }
            CameraAbility pairs = TakePairs(*ability);
            FrameCameraAbility& frame = item.frameAbility;
            frame.supportFpsRange.insert(frame.supportFpsRange.end(), pairs.supportFpsRange.begin(),
                                         pairs.supportFpsRange.end());
            frame.supportSizes.insert(frame.supportSizes.end(), pairs.supportSizes.begin(), pairs.supportSizes.end());
            item.hasFrameAbility = true;
            frame.supportFormats.push_back(static_cast<CameraFrameType>(ability->dataType));
            return 0;
        }
        default:
            LOGE("%s: CameraAbilityConvert no support dataType=%d", "CameraAbilityConvert",
                 static_cast<int>(ability->dataType));
            return -1;
    }
}

// Entry for each vendor frame, on the vendor's thread. The data is passed on without a copy, so a
// callback that wants the frame later has to copy it. The return value is the callback's own, or
// -1 if the id is bad or has no callback.
int NativeCameraWrapper::SendDataCallback(const char* id, uint32_t idLen, const unsigned char* data, uint32_t dataLen,
                                          int32_t format) {
    if (!IsCameraIdValid(id, idLen)) {
        LOGE("%s: SendDataCallback cameraid invalid", "SendDataCallback");
        return -1;
    }
    std::string cameraId(id);
    // Held through the callback: a close waits for a delivery in progress.
    std::lock_guard<std::mutex> guard(lock_);
    // The id is the one handed to the vendor at the open, without the prefix: the framework's
    // "Camera_7" is found here as "7".
    auto it = callbacks_.find(cameraId);
    if (it == callbacks_.end()) {
        LOGE("%s: SendDataCallback callback not find", "SendDataCallback");
        return -1;
    }
    const FrameCallback& callback = it->second;
    if (!callback) {
        LOGE("%s: SendDataCallback callback null", "SendDataCallback");
        return -1;
    }
    // Runs with lock_ held, so the callback must not open or close a vendor camera on this thread;
    // both take the same lock and would wait forever.
    return callback(data, static_cast<int>(dataLen), format);
}

int NativeCameraWrapper::UpdateCameraStatusInner(std::string id, PELIXServiceStatus status) {
    LOGI("%s: update camera status, id: %s, status: %d", "UpdateCameraStatusInner", id.c_str(), status);
    // Declared before the scope below and therefore released after it. If this was the last owner,
    // the destructor obtains its own JNIEnv.
    std::shared_ptr<JavaHost> host = Host();
    if (host == nullptr) {
        LOGE("%s: Native Camera Jni Util not registered", "UpdateCameraStatusInner");
        return -1;
    }
    // Reports come on the vendor's threads, so the JNIEnv is obtained for the current thread and
    // none is kept from the registration.
    JavaCallScope scope(host->vm, kCameraJniVersion, "FrameQuarry");
    JNIEnv* env = scope.env();
    if (env == nullptr) {
        LOGE("%s: update camera status failed", "UpdateCameraStatusInner");
        return -1;
    }
    jstring jid = ConvertStringToJString(env, id);
    jint ret = env->CallIntMethod(host->util, host->statusMethod, jid, static_cast<jint>(status));
    // Checked before ret is used, because the number returned by a Java call that threw has no
    // meaning.
    if (JavaCallFailed(env, kTag, "UpdateCameraStatusInner")) ret = -1;
    if (ret != 0) {
        LOGE("%s: update camera status failed", "UpdateCameraStatusInner");
    } else {
        LOGI("%s: update camera status success", "UpdateCameraStatusInner");
    }
    return ret;
}

// The action's type says what its value points to: text of the stated length, or a capability
// record that becomes one JSON object, not a list as in a query. The value stays the vendor's and
// is not released here. A result other than 0 from Java is returned as -1, while a status report
// passes Java's number on.
int NativeCameraWrapper::UpdateCameraInfoInner(std::string id, PELIXServiceAction* action) {
    LOGI("%s: update camera info, id: %s", "UpdateCameraInfoInner", id.c_str());
    if (action == nullptr || action->value == nullptr) {
        LOGE("%s: the camera update action is null", "UpdateCameraInfoInner");
        return -1;
    }
    std::string info;
    if (action->type == PELIX_SERVICE_ACTION_TEXT) {
        // Takes exactly length bytes, so the vendor's text needs no terminator.
        info.assign(static_cast<const char*>(action->value), action->length);
    } else if (action->type == PELIX_SERVICE_ACTION_CAPABILITY) {
        CameraInfoItem item;
        if (CameraInfoConvert(static_cast<PELIXCameraCapabilities*>(action->value), item) != 0) {
            LOGE("%s: convert camera abilities failed", "UpdateCameraInfoInner");
            return -1;
        }
        info = ConvertCameraInfoToString(item);
    } else {
        LOGE("%s: the camera udpate service type error, error type: %d", "UpdateCameraInfoInner", action->type);
        return -1;
    }
    std::shared_ptr<JavaHost> host = Host();
    if (host == nullptr) {
        LOGE("%s: Native Camera Jni Util not registered", "UpdateCameraInfoInner");
        return -1;
    }
    JavaCallScope scope(host->vm, kCameraJniVersion, "FrameQuarry");
    JNIEnv* env = scope.env();
    jint ret = -1;
    if (env != nullptr) {
        jstring jid = ConvertStringToJString(env, id);
        jstring jinfo = ConvertStringToJString(env, info);
        ret = env->CallIntMethod(host->util, host->infoMethod, jid, jinfo);
        if (JavaCallFailed(env, kTag, "UpdateCameraInfoInner")) ret = -1;
    }
    if (ret != 0) {
        LOGE("%s: update camera info failed, ret: %d", "UpdateCameraInfoInner", ret);
        return -1;
    }
    LOGI("%s: update camera info success", "UpdateCameraInfoInner");
    return 0;
}

// Builds a complete new host first and publishes it at the very end. A failure on the way
// therefore leaves the object registered earlier in use, and the references made so far go with
// the unfinished host.
int NativeCameraWrapper::RegisterNativeCameraJniUtilObj(JNIEnv* env, jobject util) {
    auto host = std::make_shared<JavaHost>();
    if (env->GetJavaVM(&host->vm) != JNI_OK) host->vm = nullptr;
    // The argument is a local reference, valid only during this call and on this thread; reports
    // come later and from other threads, so a global one is needed.
    host->util = util == nullptr ? nullptr : env->NewGlobalRef(util);
    if (host->util == nullptr) {
        LOGE("%s: Register Native Camera Jni object failed", "RegisterNativeCameraJniUtilObj");
        return -1;
    }
    jclass cls = env->GetObjectClass(host->util);
    // A global reference to the class keeps it loaded, and the method ids below are valid only as
    // long as it is.
    host->utilClass = cls == nullptr ? nullptr : static_cast<jclass>(env->NewGlobalRef(cls));
    env->DeleteLocalRef(cls);
    if (host->utilClass == nullptr) {
        LOGE("%s: Get Native Camera Jni Class failed", "RegisterNativeCameraJniUtilObj");
        return -1;
    }
    host->statusMethod = env->GetMethodID(host->utilClass, "updateCameraStatus", "(Ljava/lang/String;I)I");
    // The second lookup is made only if the first left no exception, since JNI does not allow
    // GetMethodID while one is pending.
    if (!JavaCallFailed(env, kTag, "RegisterNativeCameraJniUtilObj") && host->statusMethod != nullptr)
        host->infoMethod =
            env->GetMethodID(host->utilClass, "updateCameraInfo", "(Ljava/lang/String;Ljava/lang/String;)I");
    // An object without both methods would crash the first report: it is refused.
    if (JavaCallFailed(env, kTag, "RegisterNativeCameraJniUtilObj") || host->infoMethod == nullptr ||
        host->vm == nullptr) {
        LOGE("%s: Get Native Camera Jni Class failed", "RegisterNativeCameraJniUtilObj");
        return -1;
    }
    std::lock_guard<std::mutex> guard(hostLock_);
    // A report that has already fetched the previous host goes on with it, and that host's
    // references are deleted when the report ends.
    host_ = std::move(host);
    return 0;
}

int CameraSendDataCallback(const char* id, uint32_t idLen, const unsigned char* data, uint32_t dataLen,
                           int32_t format) {
    return NativeCameraWrapper::Instance()->SendDataCallback(id, idLen, data, dataLen, format);
}

jint RegisterNativeCameraJniUtil(JNIEnv* env, jobject, jobject util) {
    __android_log_print(ANDROID_LOG_INFO, kNativeTag, "%s: Start Register Native Camera Jni Util",
                        "RegisterNativeCameraJniUtil");
    NativeCameraWrapper::Instance()->RegisterNativeCameraJniUtilObj(env, util);
    return 0;
}

jstring QueryNativeCameraInfos(JNIEnv* env, jobject) {
    __android_log_print(ANDROID_LOG_INFO, kNativeTag, "%s: Query native camera infos", "QueryNativeCameraInfos");
    // Starts at -1 so that a failed vendor query, which leaves the status alone, is reported to
    // Java as an error too.
    int status = -1;
    std::vector<CameraInfoItem> infos = NativeCameraWrapper::Instance()->QueryNativeCameraInfos(status);
    if (status == -1) {
        __android_log_print(ANDROID_LOG_ERROR, kNativeTag, "%s: query native camera info failed",
                            "QueryNativeCameraInfos");
        // Java gets this word in place of JSON on failure. A successful query without cameras
        // gives "[]", so the two cases can be told apart.
        return ConvertStringToJString(env, "ERROR");
    }
    std::string text = ConvertCameraInfoToString(infos);
    __android_log_print(ANDROID_LOG_INFO, kNativeTag, "%s: Get native camera info: %s", "QueryNativeCameraInfos",
                        text.c_str());
    return ConvertStringToJString(env, text);
}

}  // namespace Pelix

// The function the vendor receives at each open. It has C linkage because the vendor calls it
// through a plain C function pointer, and it forwards to the shared object since no context
// pointer comes with the call.
extern "C" int CameraSendDataCallback(const char* id, uint32_t idLen, const unsigned char* data, uint32_t dataLen,
                                      int32_t format) {
    return Pelix::NativeCameraWrapper::Instance()->SendDataCallback(id, idLen, data, dataLen, format);
}

extern "C" int UpdateCameraStatus(const char* id, uint32_t idLen, PELIXServiceStatus status) {
    if (id == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, Pelix::kTag, "%s: update camera status id is null", "UpdateCameraStatus");
        return -1;
    }
    // The id is read only within its stated length, as frames' ids are.
    if (!Pelix::IsCameraIdValid(id, idLen)) {
        __android_log_print(ANDROID_LOG_ERROR, Pelix::kTag, "%s: update camera status id invalid", "UpdateCameraStatus");
        return -1;
    }
    // Building the string from the bare pointer relies on the terminator that IsCameraIdValid has
    // just confirmed.
    return Pelix::NativeCameraWrapper::Instance()->UpdateCameraStatusInner(std::string(id), status);
}

extern "C" int UpdateServiceAction(const char* id, uint32_t idLen, PELIXServiceAction* action) {
    if (id == nullptr || action == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, Pelix::kTag, "%s: update camera action id or action is null",
                            "UpdateServiceAction");
        return -1;
    }
    // The id is taken as idLen bytes: a length past any camera id's would
    // read past the vendor's text.
    if (idLen > Pelix::kMaxIdLen) {
        __android_log_print(ANDROID_LOG_ERROR, Pelix::kTag, "%s: update camera action id invalid len=%u",
                            "UpdateServiceAction", idLen);
        return -1;
    }
    // The string is built from pointer and length, so unlike in a status report the id needs no
    // terminator. A length of 256 is still accepted, 257 is refused, and 0 gives the empty id.
    return Pelix::NativeCameraWrapper::Instance()->UpdateCameraInfoInner(std::string(id, idLen), action);
}
