// Native methods of the host class and the up-calls into it.
#include "AvmJni.h"

#include "AvmCalibration.h"
#include "AvmCarPackage.h"
#include "AvmCommands.h"
#include "AvmFiles.h"
#include "AvmGeometry.h"
#include "AvmGl.h"
#include "AvmInit.h"
#include "AvmTrack.h"
#include "AvmViews.h"
#include "ViewParam.h"

#include <stdio.h>
#include <string.h>

#include <vector>

AvmJniStateRec AvmJniState;
JavaVM* gVmHandle;
// Copied into the block or passed to AvmInit during start-up; these defaults hold unless they are
// changed before Init is called.
int32_t cameraLayoutRequest = 1;
int32_t screenWidthRequest = 1024, screenHeightRequest = 600;

namespace {

constexpr const char* kAvmClass = "com/kestrova/avm/AVM";
constexpr jint kNotInitialised = -9;
// An argument refused by its length or absence.
constexpr jint kRefused = -1;

// Init runs once; later calls return the first one's result.
std::mutex initMutex;
// Reused only once the library is initialised. After a failed start the next Init call runs the
// whole start-up again and replaces this value.
jint initResult;

// The calling thread's environment, attached for the call when it was not.
class UpCallEnv {
public:
    // Leaves env() null when there is no VM handle yet, when attaching fails or when the JNI
    // version is not supported. Callers have to test for null before any up-call.
    UpCallEnv() {
        if (gVmHandle == nullptr) {
            return;
        }
        void* e = nullptr;
        jint got = gVmHandle->GetEnv(&e, JNI_VERSION_1_6);
        if (got == JNI_EDETACHED) {
            if (gVmHandle->AttachCurrentThread(&e, nullptr) != JNI_OK) {
                e = nullptr;
            } else {
                // Remembers that this object made the attachment. A thread that Java already knows
                // reports JNI_OK and must not be detached here, nor must one attached by an outer
                // UpCallEnv.
                m_attached = true;
            }
        } else if (got != JNI_OK) {
            e = nullptr;
        }
        m_env = static_cast<JNIEnv*>(e);
    }
    ~UpCallEnv() {
        if (m_attached) {
            gVmHandle->DetachCurrentThread();
        }
    }
    JNIEnv* env() const { return m_env; }
    bool attached() const { return m_attached; }

private:
    JNIEnv* m_env = nullptr;
    bool m_attached = false;
};

// Clears a pending Java exception; true when there was one.
bool failed(JNIEnv* env) {
    if (env->ExceptionCheck()) {
        // Few JNI calls are allowed while an exception is pending, so it is cleared before the
        // code goes on. The Java caller therefore sees a return code and not the exception.
        env->ExceptionClear();
        return true;
    }
    return false;
}

// The acquire load pairs with the release store at the end of init: a thread that reads 1 also
// sees the block and the class references written before it.
bool initialised() {
    return AvmJniState.initialised.load(std::memory_order_acquire) == 1;
}

void loadCommon(GLuint texture, const char* path) {
    // The result is dropped, so a picture that cannot be loaded does not stop start-up.
    LoadTextureFunc(path, texture, 2);
}

void createAndLoadTextures(ViewParam& p) {
    // a start-up after a failed one keeps the names it made
    if (p.commonTexture[0] == 0) {
        // GL never hands out the name 0, so a nonzero first name shows that all these groups were
        // created by an earlier attempt.
        CreateTexture(p.commonTexture, 20);
        CreateTexture(p.radarPictureTexture, 6);
        CreateTexture(p.radarWallTexture, 3);
        CreateTexture(p.currentAnglePair, 2);
        CreateTexture(p.sidePictureTexture, 12);
        CreateTexture(p.tyreLabelTexture, 4);
        CreateTexture(p.anglePictureTexture, 384);
        CreateTexture(p.laneViewTexture, 2);
    }
    char path[64];
    snprintf(path, sizeof(path), "common/car_bottom%d.png", p.carBottomIndex);
    loadCommon(p.commonTexture[1], path);
    loadCommon(p.commonTexture[2], "common/track.png");
    loadCommon(p.commonTexture[3], "common/track_tire.png");
    loadCommon(p.commonTexture[4], "common/track_tire2.png");
    loadCommon(p.commonTexture[6], AvmFilesPath("/common/plate/plate.png").c_str());
    loadCommon(p.commonTexture[8], "common/line.png");
    loadCommon(p.commonTexture[9], "common/tire_warning.png");
    loadCommon(p.commonTexture[5], "common/power_low.png");
    loadCommon(p.commonTexture[10], "common/leak.png");
    loadCommon(p.commonTexture[11], "common/pressure_low.png");
    loadCommon(p.commonTexture[12], "common/pressure_high.png");
    loadCommon(p.commonTexture[13], "common/temperature_high.png");
    loadCommon(p.commonTexture[14], "common/tire_ok.png");
    loadCommon(p.commonTexture[16], "common/safe_line.png");
    static const char* const radar[9] = {
        "common/radar_corner_1.png", "common/radar_corner_2.png", "common/radar_corner_3.png",
        "common/radar_line_1.png",   "common/radar_line_2.png",   "common/radar_line_3.png",
        "common/radar_wall_green.png", "common/radar_wall_yellow.png", "common/radar_wall_red.png"};
    for (int i = 0; i < 9; i++) {
        // Indices 0 to 5 go to the corner and line pictures and 6 to 8 to the walls, so i = 7
        // loads the yellow wall into radarWallTexture[1].
        loadCommon(i < 6 ? p.radarPictureTexture[i] : p.radarWallTexture[i - 6], radar[i]);
    }
    // The texture names may come from an earlier attempt, but what was drawn or loaded into them
    // then no longer counts.
    memset(p.tyreLabelDrawn, 0, sizeof(p.tyreLabelDrawn));
    memset(p.anglePictureLoaded, 0, sizeof(p.anglePictureLoaded));
    memset(p.sidePictureLoaded, 0, sizeof(p.sidePictureLoaded));
    memset(p.commonTextureLoaded, 0, sizeof(p.commonTextureLoaded));
    p.currentAngleLoaded = 0;
    p.firstFrameDrawn = 0;
    p.preloadAngles = 0;
}

// Runs under initMutex. The order matters: the VM handle and method IDs come first because loading
// a texture is an up-call, then the files path, the textures, the mode fields that AvmInit reads,
// and last the initialised flag. A failure returns early and leaves that flag at 0, while the
// class reference, block and texture names stay for the next attempt.
jint init(JNIEnv* env, jstring filesPath) {
    const uint32_t start = GetTickCount();
    if (env->GetJavaVM(&gVmHandle) != JNI_OK) {
        gVmHandle = nullptr;
    }
    if (AvmJniState.avmClass == nullptr) {
        jclass local = env->FindClass(kAvmClass);
        if (failed(env) || local == nullptr) {
            AVM_LOGE("---------error,class %s not found", kAvmClass);
            return kRefused;
        }
        // The local reference dies when the native call returns; the global one stays valid for
        // up-calls from other threads and later calls.
        AvmJniState.avmClass = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        AvmJniState.notifyMethod = env->GetStaticMethodID(AvmJniState.avmClass, "signalNotifyNative", "(IIII)V");
        // A method that is missing leaves a null ID and a pending exception. Clearing it lets
        // start-up continue, and the up-call functions test the ID before using it.
        failed(env);
        AvmJniState.loadTextureMethod =
            env->GetStaticMethodID(AvmJniState.avmClass, "avmLoadTexture", "(Ljava/lang/String;II)I");
        failed(env);
        AvmJniState.unzipMethod =
            env->GetStaticMethodID(AvmJniState.avmClass, "avmUnZip", "(Ljava/lang/String;Ljava/lang/String;)I");
        failed(env);
    }
    AVM_LOGI("---------avm.so,version %.2f", 2.76);
    if (filesPath == nullptr) {
        AVM_LOGE("---------error,files_path NULL!");
        return kRefused;
    }
    // the length in modified UTF-8 is what GetStringUTFChars hands over
    if ((size_t)env->GetStringUTFLength(filesPath) > kMaxFilesPath) {
        AVM_LOGE("---------error,files_path longer than %d bytes", (int)kMaxFilesPath);
        return kRefused;
    }
    const char* chars = env->GetStringUTFChars(filesPath, nullptr);
    if (chars == nullptr) {
        failed(env);
        return kRefused;
    }
    ViewParam* p = AvmAllocViewParam();
    if (p == nullptr) {
        env->ReleaseStringUTFChars(filesPath, chars);
        return kRefused;
    }
    // Stored before the textures are loaded, since that step and AvmInit both ask AvmFilesPath for
    // paths. The characters are copied because they are released right after.
    snprintf(p->filesPath, sizeof(p->filesPath), "%s", chars);
    env->ReleaseStringUTFChars(filesPath, chars);
    p->pictureTextures = AvmJniState.pictureModeRequest;
    p->frameCount = 0;
    createAndLoadTextures(*p);
    if (p->pictureTextures == 1) {
        if (p->cameraTexture == 0) {
            CreateTexture(&p->cameraTexture, 1);
        }
        if (LoadTextureFunc(AvmDevicePath("/sdcard/avm/pic.bmp").c_str(), p->cameraTexture, 2) == 0) {
            // Falling back to 0 before AvmInit means that it neither calls GetPicLuma nor builds
            // the picture stitch programs.
            p->pictureTextures = 0;
        }
    }
    // AvmInit derives the margin trims from cameraLayout, so it has to be set before that call.
    p->cameraLayout = cameraLayoutRequest;
    p->screenPreset = AvmJniState.screenPresetRequest;
    p->screenTop = 0;
    const int32_t started = AvmInit(screenWidthRequest, screenHeightRequest, 0, 0);
    if (started != 1) {
        AVM_LOGE("---------AVM_Init failed:%d", started);
        return started;
    }
    if (p->track == nullptr) {
        p->track = new AvmTrack();
    }
    // Unsigned subtraction survives one wrap of the clock: from 4294967290 to 10 gives 16.
    AVM_LOGI("---------AVM_Init time:%d", (int)(GetTickCount() - start));
    // Must stay the last write, because other threads may enter the library as soon as they read
    // 1.
    AvmJniState.initialised.store(1, std::memory_order_release);
    return 1;
}

// Reads n ints of a Java array that must hold at least n.
bool readInts(JNIEnv* env, jintArray array, jsize n, jint* out) {
    // Null is tested first, as GetArrayLength needs a real array. A longer array is accepted and
    // only its first n values are read.
    if (array == nullptr || env->GetArrayLength(array) < n) {
        return false;
    }
    env->GetIntArrayRegion(array, 0, n, out);
    return !failed(env);
}

}  // namespace

// Can be called from any native thread, since UpCallEnv attaches it when needed. Only the first
// argument carries information; 2, 3 and 4 are fixed. An exception thrown by the Java method is
// logged and goes no further.
void NotifySigFunc(int code) {
    UpCallEnv up;
    JNIEnv* env = up.env();
    if (env == nullptr) {
        AVM_LOGE("-------------NotifySigFunc,_jniEnv:NULL");
        return;
    }
    if (AvmJniState.avmClass == nullptr || AvmJniState.notifyMethod == nullptr) {
        return;
    }
    env->CallStaticVoidMethod(AvmJniState.avmClass, AvmJniState.notifyMethod, (jint)code, (jint)2, (jint)3,
                              (jint)4);
    if (failed(env)) {
        AVM_LOGE("---------signalNotifyNative(%d) threw", code);
    }
}

// Hands the path, texture name and kind to Java and returns its result. Every failure on the way,
// including an exception in Java, gives 0, which init takes as not loaded.
int LoadTextureFunc(const char* path, GLuint texture, int kind) {
    UpCallEnv up;
    JNIEnv* env = up.env();
    if (env == nullptr) {
        AVM_LOGE("-------------LoadTextureFunc,_jniEnv:NULL");
        return 0;
    }
    if (AvmJniState.avmClass == nullptr || AvmJniState.loadTextureMethod == nullptr || path == nullptr) {
        return 0;
    }
    jstring jpath = env->NewStringUTF(path);
    if (failed(env) || jpath == nullptr) {
        return 0;
    }
    jint r = env->CallStaticIntMethod(AvmJniState.avmClass, AvmJniState.loadTextureMethod, jpath, (jint)texture,
                                      (jint)kind);
    if (failed(env)) {
        AVM_LOGE("---------avmLoadTexture(%s) threw", path);
        r = 0;
    }
    // Start-up loads dozens of pictures within one native call, and local references would pile up
    // until it returned.
    env->DeleteLocalRef(jpath);
    return r;
}

extern "C" {

JNIEXPORT jint JNICALL Java_com_kestrova_avm_AVM_Init(JNIEnv* env, jclass, jstring filesPath) {
    // A second thread calling Init waits here until the first has finished, then gets its result
    // if the start succeeded.
    std::lock_guard<std::mutex> once(initMutex);
    if (initialised()) {
        return initResult;
    }
    initResult = init(env, filesPath);
    return initResult;
}

JNIEXPORT jint JNICALL Java_com_kestrova_avm_AVM_Draw(JNIEnv* env, jclass, jintArray textures) {
    if (!initialised()) {
        return kNotInitialised;
    }
    jint camera = 0;
    // an empty array has no element 0 to read
    if (!readInts(env, textures, 1, &camera)) {
        return kRefused;
    }
    std::lock_guard<std::mutex> lock(AvmJniState.libraryMutex);
    // The mutex is held for the whole frame, so the other calls that take it wait until drawing is
    // done.
    return AvmFrame(camera);
}

JNIEXPORT jint JNICALL Java_com_kestrova_avm_AVM_SetCmd(JNIEnv*, jclass, jint cmd, jint value) {
    if (!initialised() && !AvmCommandBeforeInit(cmd)) {
        return kNotInitialised;
    }
    // Commands that need no mutex run at once, even while a frame is being drawn; the others wait
    // for it.
    if (!AvmCommandTakesMutex(cmd)) {
        return AvmSetCmd(cmd, value);
    }
    std::lock_guard<std::mutex> lock(AvmJniState.libraryMutex);
    return AvmSetCmd(cmd, value);
}

JNIEXPORT jint JNICALL Java_com_kestrova_avm_AVM_SetCar(JNIEnv* env, jclass, jstring car, jint mode) {
    std::lock_guard<std::mutex> lock(AvmJniState.libraryMutex);
    // A mode outside 0 to 10 returns the same code as a library that is not initialised.
    if (!initialised() || mode < 0 || mode > 10) {
        return kNotInitialised;
    }
    if (car == nullptr || (size_t)env->GetStringUTFLength(car) > kMaxCarArgument) {
        return kRefused;
    }
    const char* chars = env->GetStringUTFChars(car, nullptr);
    if (chars == nullptr) {
        failed(env);
        return kRefused;
    }
    const jint r = AvmSetCar(chars, mode);
    // The characters are valid only up to here, so AvmSetCar must copy whatever it keeps.
    env->ReleaseStringUTFChars(car, chars);
    return r;
}

// Returns eight rectangles of four ints each, or null when not initialised or out of memory.
// SetLuma expects its eight values in the same order.
JNIEXPORT jintArray JNICALL Java_com_kestrova_avm_AVM_GetLumaRect(JNIEnv* env, jclass) {
    if (!initialised()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(AvmJniState.libraryMutex);
    const ViewParam& p = *pViewParam;
    // Entry i names the rectangle reported in place i. In layout 2, place 1 reports rectangle 3,
    // so lumaRects 12 to 15 land in out 4 to 7.
    static const int kLayout2[8] = {0, 3, 2, 4, 1, 7, 5, 6};
    jint out[32];
    for (int i = 0; i < 8; i++) {
        const int r = p.cameraLayout == 2 ? kLayout2[i] : i;
        memcpy(out + 4 * i, p.lumaRects + 4 * r, 4 * sizeof(jint));
    }
    jintArray array = env->NewIntArray(32);
    if (failed(env) || array == nullptr) {
        return nullptr;
    }
    env->SetIntArrayRegion(array, 0, 32, out);
    if (failed(env)) {
        env->DeleteLocalRef(array);
        return nullptr;
    }
    return array;
}

// Turns eight measured brightness values into one overall level and, per camera, an offset and a
// ramp. Layout 2 uses the values directly after restoring their order; the other layouts smooth
// them over successive calls.
JNIEXPORT jint JNICALL Java_com_kestrova_avm_AVM_SetLuma(JNIEnv* env, jclass, jfloatArray values) {
    if (!initialised()) {
        return kNotInitialised;
    }
    jfloat in[8];
    if (values == nullptr || env->GetArrayLength(values) < 8) {
        return kRefused;
    }
    env->GetFloatArrayRegion(values, 0, 8, in);
    if (failed(env)) {
        return kRefused;
    }
    std::lock_guard<std::mutex> lock(AvmJniState.libraryMutex);
    ViewParam& p = *pViewParam;
    double v[8];
    if (p.cameraLayout == 2) {
        // GetLumaRect listed r0, r3, r2, r4, r1, r7, r5, r6
        static const int kFrom[8] = {0, 4, 2, 1, 3, 6, 7, 5};
        for (int r = 0; r < 8; r++) {
            // kFrom is the inverse of the order in GetLumaRect: rectangle 1 was listed in place 4
            // there, so v[1] is read from in[4].
            v[r] = in[kFrom[r]];
        }
    } else {
        float* s = AvmJniState.lumaSmoothed;
        // A first value below 1 counts as having no history, so the new values are then taken over
        // without smoothing.
        const bool first = s[0] < 1.0f;
        for (int r = 0; r < 8; r++) {
            // Moves each value a twentieth of the way to the new one: from 100, a measurement of
            // 120 gives 101.
            s[r] = first ? in[r] : s[r] + (in[r] - s[r]) * 0.05f;
            v[r] = s[r];
        }
    }
    // Each entry is the mean of two values scaled by 255: 102 and 153 give 0.5.
    const double l[4] = {(v[0] + v[2]) / 255 / 2, (v[4] + v[6]) / 255 / 2, (v[1] + v[5]) / 255 / 2,
                         (v[3] + v[7]) / 255 / 2};
    const double t = (l[0] + l[1] + l[2] + l[3]) * 0.25;
    for (int k = 0; k < 4; k++) {
        // The offset is positive for a camera darker than the mean: 0.5 against a mean of 0.6
        // gives 0.1.
        p.lumaOffsets[k] = (float)(t - l[k]);
        // The ramp is half the scaled difference within a pair: 102 and 153 give 0.1, and equal
        // values give 0.
        p.lumaRamps[k] = (float)((v[2 * k + 1] - v[2 * k]) / 255 / 2);
    }
    p.lumaAll = (float)t;
    return 1;
}

JNIEXPORT jfloatArray JNICALL Java_com_kestrova_avm_AVM_GetImagesPoints(JNIEnv* env, jclass) {
    if (!initialised()) {
        return nullptr;
    }
    // Allocated before the lock is taken, so running out of memory returns null without any
    // detection being run.
    jfloatArray out = env->NewFloatArray(kCalibPointCount);
    if (out == nullptr) {
        failed(env);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(AvmJniState.libraryMutex);
    AvmDetectCorner();
    env->SetFloatArrayRegion(out, 0, kCalibPointCount, pViewParam->CalibPoints);
    return out;
}

// Replaces the calibration block and points with the caller's, normalises the sizes and runs
// AvmDebug on them. Both arrays are read and checked before the lock, so a refused call changes
// nothing.
JNIEXPORT jint JNICALL Java_com_kestrova_avm_AVM_Debug(JNIEnv* env, jclass, jintArray block, jfloatArray points) {
    if (!initialised()) {
        return kNotInitialised;
    }
    jint b[10];
    if (!readInts(env, block, 10, b) || points == nullptr) {
        return kRefused;
    }
    const jsize n = env->GetArrayLength(points);
    // The upper bound keeps the copy below inside CalibPoints. A shorter array replaces only the
    // first n values and the rest keep their contents.
    if (n < 1 || n > kCalibPointCount) {
        return kRefused;
    }
    std::vector<jfloat> pts((size_t)n);
    env->GetFloatArrayRegion(points, 0, n, pts.data());
    if (failed(env)) {
        return kRefused;
    }
    std::lock_guard<std::mutex> lock(AvmJniState.libraryMutex);
    ViewParam& p = *pViewParam;
    AVM_LOGI("---------Debug:%d,%d,%d,%d,%d,%f,ts18:%d", b[0], b[1], b[4], b[5], b[6], pts[0], b[8]);
    memcpy(p.CalibBlock, b, sizeof(b));
    memcpy(p.CalibPoints, pts.data(), (size_t)n * sizeof(jfloat));
    int32_t* c = p.CalibBlock;
    // Puts the larger size first, which the size test below relies on.
    if (c[0] < c[1]) {
        std::swap(c[0], c[1]);
    }
    // Both limits must be exceeded: 9000 by 4000 becomes 900 by 400, while 2500 by 900 stays as it
    // is.
    if (c[0] > 2000 && c[1] > 1000) {
        c[0] /= 10;
        c[1] /= 10;
    }
    // These three values are 1.5 times 440, 480 and 520, and the sizes in c[0], c[1] and c[5] are
    // divided by the same factor with fractions cut off. With c[6] at 720, a c[0] of 900 becomes
    // 600.
    if (c[6] == 660 || c[6] == 720 || c[6] == 780) {
        c[6] = c[6] == 660 ? 440 : c[6] == 720 ? 480 : 520;
        c[0] = (int32_t)(c[0] / 1.5);
        c[1] = (int32_t)(c[1] / 1.5);
        c[5] = (int32_t)(c[5] / 1.5);
        AVM_LOGI("---------Debug:%d,%d,%d,%d", c[0], c[1], c[5], c[6]);
    }
    const int32_t r = AvmDebug();
    if (r == 1) {
        // As in staleCaches, the buffers are only marked for an update, and only when AvmDebug
        // returned 1.
        p.vboUpdatePending = 1;
    }
    return r;
}

}  // extern "C"
