// The platform's decoder through its Java media classes. Every Java call is
// followed by an exception check: a pending exception is cleared and the
// operation fails.
#include "MediaCodecDecoder.h"

#include <android/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tuvilo_ipc_utils.h"

// Decodes video or audio with android.media.MediaCodec over JNI, one context per decoder.
// init_media_codec resolves the Java classes and members, a configuration is stored, and start
// finds, configures and starts a decoder. From then on media_codec_decode queues input and
// media_codec_get_frame fetches output, whose non-negative index goes back through
// media_codec_release_output. The status field enforces this order. A frame is copied into the
// context, so the pointer handed out holds until the next frame or stop.
#define LOG_TAG "TUVILO_IPC_CLIENT"
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)

namespace {

// Indexes both kClassNames and the context's classes, so a new entry needs its name at the same
// place in that list.
enum Cls { kList, kInfo, kCaps, kLevel, kCodec, kFormat, kBufferInfo, kByteBuffer, kObject, kClassCount };

const char* const kClassNames[kClassCount] = {
    "android/media/MediaCodecList",
    "android/media/MediaCodecInfo",
    "android/media/MediaCodecInfo$CodecCapabilities",
    "android/media/MediaCodecInfo$CodecProfileLevel",
    "android/media/MediaCodec",
    "android/media/MediaFormat",
    "android/media/MediaCodec$BufferInfo",
    "java/nio/ByteBuffer",
    "java/lang/Object",
};

// Chooses which of the four JNI lookup calls resolves a member.
enum Kind { kMethod, kStaticMethod, kField, kStaticField };

// The order must match the rows of kMembers. The four buffer getters stay last, because lookup
// takes everything from mGetInputBuffers on as optional.
enum Member {
    mGetCodecCount, mGetCodecInfoAt, mIsEncoder, mGetSupportedTypes, mGetName, mGetCapabilitiesForType,
    fProfileLevels, fColorFormats, sfYuv420Planar, sfYuv420SemiPlanar, fProfile, fLevel,
    mCreateDecoderByType, mCreateByCodecName, mConfigure, mStart, mStop, mFlush, mRelease, mGetOutputFormat,
    mDequeueInputBuffer, mDequeueOutputBuffer, mQueueInputBuffer, mReleaseOutputBuffer,
    mCreateVideoFormat, mCreateAudioFormat, mSetInteger, mGetInteger, mSetByteBuffer,
    mBufferInfoInit, fSize, fOffset, fPresentationTimeUs, mAllocateDirect, mLimit, mToString,
    mGetInputBuffers, mGetOutputBuffers, mGetInputBuffer, mGetOutputBuffer, kMemberCount
};

struct MemberSpec {
    Cls cls;
    Kind kind;
    const char* name;
    const char* sig;
};

// Row i describes Member i. A row out of place would file an id under the wrong name, and the
// lookup itself would not notice.
const MemberSpec kMembers[kMemberCount] = {
    {kList, kStaticMethod, "getCodecCount", "()I"},
    {kList, kStaticMethod, "getCodecInfoAt", "(I)Landroid/media/MediaCodecInfo;"},
    {kInfo, kMethod, "isEncoder", "()Z"},
    {kInfo, kMethod, "getSupportedTypes", "()[Ljava/lang/String;"},
    {kInfo, kMethod, "getName", "()Ljava/lang/String;"},
    {kInfo, kMethod, "getCapabilitiesForType", "(Ljava/lang/String;)Landroid/media/MediaCodecInfo$CodecCapabilities;"},
    {kCaps, kField, "profileLevels", "[Landroid/media/MediaCodecInfo$CodecProfileLevel;"},
    {kCaps, kField, "colorFormats", "[I"},
    {kCaps, kStaticField, "COLOR_FormatYUV420Planar", "I"},
    {kCaps, kStaticField, "COLOR_FormatYUV420SemiPlanar", "I"},
    {kLevel, kField, "profile", "I"},
    {kLevel, kField, "level", "I"},
    {kCodec, kStaticMethod, "createDecoderByType", "(Ljava/lang/String;)Landroid/media/MediaCodec;"},
    {kCodec, kStaticMethod, "createByCodecName", "(Ljava/lang/String;)Landroid/media/MediaCodec;"},
    {kCodec, kMethod, "configure", "(Landroid/media/MediaFormat;Landroid/view/Surface;Landroid/media/MediaCrypto;I)V"},
    {kCodec, kMethod, "start", "()V"},
    {kCodec, kMethod, "stop", "()V"},
    {kCodec, kMethod, "flush", "()V"},
    {kCodec, kMethod, "release", "()V"},
    {kCodec, kMethod, "getOutputFormat", "()Landroid/media/MediaFormat;"},
    {kCodec, kMethod, "dequeueInputBuffer", "(J)I"},
    {kCodec, kMethod, "dequeueOutputBuffer", "(Landroid/media/MediaCodec$BufferInfo;J)I"},
    {kCodec, kMethod, "queueInputBuffer", "(IIIJI)V"},
    {kCodec, kMethod, "releaseOutputBuffer", "(IZ)V"},
    {kFormat, kStaticMethod, "createVideoFormat", "(Ljava/lang/String;II)Landroid/media/MediaFormat;"},
    {kFormat, kStaticMethod, "createAudioFormat", "(Ljava/lang/String;II)Landroid/media/MediaFormat;"},
    {kFormat, kMethod, "setInteger", "(Ljava/lang/String;I)V"},
    {kFormat, kMethod, "getInteger", "(Ljava/lang/String;)I"},
    {kFormat, kMethod, "setByteBuffer", "(Ljava/lang/String;Ljava/nio/ByteBuffer;)V"},
    {kBufferInfo, kMethod, "<init>", "()V"},
    {kBufferInfo, kField, "size", "I"},
    {kBufferInfo, kField, "offset", "I"},
    {kBufferInfo, kField, "presentationTimeUs", "J"},
    {kByteBuffer, kStaticMethod, "allocateDirect", "(I)Ljava/nio/ByteBuffer;"},
    {kByteBuffer, kMethod, "limit", "(I)Ljava/nio/Buffer;"},
    {kObject, kMethod, "toString", "()Ljava/lang/String;"},
    // Either pair below: the per-index one where there is one.
    {kCodec, kMethod, "getInputBuffers", "()[Ljava/nio/ByteBuffer;"},
    {kCodec, kMethod, "getOutputBuffers", "()[Ljava/nio/ByteBuffer;"},
    {kCodec, kMethod, "getInputBuffer", "(I)Ljava/nio/ByteBuffer;"},
    {kCodec, kMethod, "getOutputBuffer", "(I)Ljava/nio/ByteBuffer;"},
};

// From this member on, a failed lookup is not an error by itself; lookup then asks for one
// complete pair.
constexpr int kFirstOptional = mGetInputBuffers;

}  // namespace

// The status goes from none to configured, started and stopped, and from stopped back to
// configured. Java objects are kept as global references, because local ones end when the native
// call returns.
struct MediaCodecContext {
    MediaCodecConfig config{};
    int status = MEDIA_CODEC_STATUS_NONE;
    // The latest frame; media_codec_get_frame hands out a pointer into it, which a resize or stop
    // makes invalid.
    std::vector<uint8_t> yuv;
    // The layout the codec reports: stride is the bytes from one row to the next, sliceHeight the
    // rows from the start of luma to the start of chroma.
    int colorFormat = 0, stride = 0, sliceHeight = 0;
    // The edges are inclusive, so a width is right - left + 1.
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    jclass classes[kClassCount] = {};
    // Method and field ids share one array. M and F cast them back, so each must be used only with
    // members of its own kind.
    void* ids[kMemberCount] = {};
    jobject codec = nullptr;
    jobject bufferInfo = nullptr;
    // Filled only where the codec lacks the per-index getters.
    jobjectArray inputBuffers = nullptr;
    jobjectArray outputBuffers = nullptr;
    std::string codecName;

    jmethodID M(Member m) const { return static_cast<jmethodID>(ids[m]); }
    jfieldID F(Member m) const { return static_cast<jfieldID>(ids[m]); }
    bool perIndexBuffers() const { return ids[mGetInputBuffer] != nullptr; }
};

namespace {

// A pending exception is cleared and reported as a failure.
bool failed(JNIEnv* env) {
    if (!env->ExceptionCheck()) return false;
    // Most JNI functions must not be called while an exception is pending, so it has to go before
    // the next call.
    env->ExceptionClear();
    return true;
}

// Fills classes and ids. On failure they are partly filled, and init_media_codec lets
// uninit_media_codec drop the references made so far.
bool lookup(JNIEnv* env, MediaCodecContext* c) {
    for (int i = 0; i < kClassCount; ++i) {
        jclass local = env->FindClass(kClassNames[i]);
        if (failed(env) || local == nullptr) {
            LOGE("InitJNIFields Unable to find class %s", kClassNames[i]);
            return false;
        }
        // FindClass gives a local reference; the global one also keeps the class loaded, and with
        // it the member ids valid.
        c->classes[i] = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
    }
    for (int i = 0; i < kMemberCount; ++i) {
        const MemberSpec& m = kMembers[i];
        jclass cls = c->classes[m.cls];
        switch (m.kind) {
        case kMethod: c->ids[i] = env->GetMethodID(cls, m.name, m.sig); break;
        case kStaticMethod: c->ids[i] = env->GetStaticMethodID(cls, m.name, m.sig); break;
        case kField: c->ids[i] = env->GetFieldID(cls, m.name, m.sig); break;
        case kStaticField: c->ids[i] = env->GetStaticFieldID(cls, m.name, m.sig); break;
        }
        // A platform without this member throws here. Clearing the exception lets the loop go on
        // to the other optional members.
        if (failed(env)) c->ids[i] = nullptr;
        if (c->ids[i] == nullptr && i < kFirstOptional) {
            LOGE("InitJNIFields Unable to find the member %s in %s", m.name, kClassNames[m.cls]);
            return false;
        }
    }
    // A getter is of use only with its partner, so half a pair does not count.
    const bool arrays = c->ids[mGetInputBuffers] != nullptr && c->ids[mGetOutputBuffers] != nullptr;
    const bool perIndex = c->ids[mGetInputBuffer] != nullptr && c->ids[mGetOutputBuffer] != nullptr;
    if (!arrays && !perIndex) {
        LOGE("InitJNIFields Unable to find get Output/Input Buffer/Buffers");
        return false;
    }
    // With both pairs present the array getters are dropped, so that the rest of the code takes
    // one route only.
    if (perIndex) c->ids[mGetInputBuffers] = c->ids[mGetOutputBuffers] = nullptr;
    return true;
}

// Sets the reference to null after deleting it, so a second call does nothing.
void drop(JNIEnv* env, jobject& ref) {
    if (ref != nullptr) env->DeleteGlobalRef(ref);
    ref = nullptr;
}

// A jclass or jobjectArray variable cannot bind to a jobject reference, so the value goes through
// a copy and the original is set to null here.
template <typename T>
void drop(JNIEnv* env, T& ref) {
    jobject o = ref;
    drop(env, o);
    ref = nullptr;
}

// A null string and a failed conversion both give an empty string. The characters are copied
// before they are released.
std::string java_text(JNIEnv* env, jstring s) {
    if (s == nullptr) return {};
    const char* chars = env->GetStringUTFChars(s, nullptr);
    if (chars == nullptr) {
        failed(env);
        return {};
    }
    std::string out(chars);
    env->ReleaseStringUTFChars(s, chars);
    return out;
}

// The first decoder whose types hold mime exactly; its first colour format.
bool find_decoder(JNIEnv* env, MediaCodecContext* c, const char* mime, std::string* name, int* colorFormat) {
    jclass list = c->classes[kList];
    const jint count = env->CallStaticIntMethod(list, c->M(mGetCodecCount));
    if (failed(env)) return false;
    jstring jmime = env->NewStringUTF(mime);
    if (failed(env) || jmime == nullptr) return false;
    bool found = false;
    // Follows the platform's own order and stops at the first match. A codec that throws on the
    // way is skipped and does not end the search.
    for (jint i = 0; i < count && !found; ++i) {
        jobject info = env->CallStaticObjectMethod(list, c->M(mGetCodecInfoAt), i);
        if (failed(env) || info == nullptr) continue;
        const bool encoder = env->CallBooleanMethod(info, c->M(mIsEncoder));
        if (failed(env) || encoder) {
            env->DeleteLocalRef(info);
            continue;
        }
        jobject caps = env->CallObjectMethod(info, c->M(mGetCapabilitiesForType), jmime);
        // The platform throws for a type that the codec does not support, so this only means that
        // the next one is tried.
        if (failed(env) || caps == nullptr) {
            env->DeleteLocalRef(info);
            continue;
        }
        auto types = static_cast<jobjectArray>(env->CallObjectMethod(info, c->M(mGetSupportedTypes)));
        if (!failed(env) && types != nullptr) {
            const jsize n = env->GetArrayLength(types);
            for (jsize t = 0; t < n && !found; ++t) {
                auto type = static_cast<jstring>(env->GetObjectArrayElement(types, t));
                if (failed(env)) break;
                // The comparison is case-sensitive, so the caller must write the type as the
                // platform does.
                found = java_text(env, type) == mime;
                // Local references are freed on each round, since they would otherwise pile up
                // with the length of the codec list.
                env->DeleteLocalRef(type);
            }
            env->DeleteLocalRef(types);
        }
        if (found) {
            auto jname = static_cast<jstring>(env->CallObjectMethod(info, c->M(mGetName)));
            *name = failed(env) ? std::string() : java_text(env, jname);
            if (jname != nullptr) env->DeleteLocalRef(jname);
            auto formats = static_cast<jintArray>(env->GetObjectField(caps, c->F(fColorFormats)));
            if (!failed(env) && formats != nullptr) {
                // An empty list leaves the caller's colour format as it was.
                if (env->GetArrayLength(formats) > 0) env->GetIntArrayRegion(formats, 0, 1, colorFormat);
                failed(env);
                env->DeleteLocalRef(formats);
            }
            // A match whose name cannot be read is no use to createByCodecName, so the search goes
            // on.
            found = !name->empty();
        }
        env->DeleteLocalRef(caps);
        env->DeleteLocalRef(info);
    }
    env->DeleteLocalRef(jmime);
    return found;
}

// A direct buffer holding the bytes, with room for 20 more and its limit at the end.
jobject direct_buffer(JNIEnv* env, MediaCodecContext* c, const uint8_t* data, int32_t length) {
    jobject buf = env->CallStaticObjectMethod(c->classes[kByteBuffer], c->M(mAllocateDirect), length + 20);
    if (failed(env) || buf == nullptr) return nullptr;
    void* addr = env->GetDirectBufferAddress(buf);
    if (addr == nullptr) return nullptr;
    memcpy(addr, data, static_cast<size_t>(length));
    // The limit hides the 20 spare bytes from the codec. The call returns the same buffer as a
    // second local reference, which is released on its own.
    jobject same = env->CallObjectMethod(buf, c->M(mLimit), length);
    if (failed(env)) return nullptr;
    if (same != nullptr) env->DeleteLocalRef(same);
    return buf;
}

bool set_integer(JNIEnv* env, MediaCodecContext* c, jobject format, const char* key, int value) {
    jstring k = env->NewStringUTF(key);
    if (failed(env)) return false;
    env->CallVoidMethod(format, c->M(mSetInteger), k, value);
    const bool ok = !failed(env);
    env->DeleteLocalRef(k);
    return ok;
}

// A key the format lacks reads as 0.
int get_integer(JNIEnv* env, MediaCodecContext* c, jobject format, const char* key) {
    jstring k = env->NewStringUTF(key);
    if (failed(env)) return 0;
    jint v = env->CallIntMethod(format, c->M(mGetInteger), k);
    // The result of a call that threw is not defined, so it is set here.
    if (failed(env)) v = 0;
    env->DeleteLocalRef(k);
    return v;
}

// Hands codec setup bytes to the format as a direct buffer, the form that setByteBuffer takes.
bool set_csd(JNIEnv* env, MediaCodecContext* c, jobject format, const char* key, const uint8_t* data, int32_t length) {
    jobject buf = direct_buffer(env, c, data, length);
    if (buf == nullptr) return false;
    jstring k = env->NewStringUTF(key);
    if (failed(env)) return false;
    env->CallVoidMethod(format, c->M(mSetByteBuffer), k, buf);
    const bool ok = !failed(env);
    env->DeleteLocalRef(k);
    env->DeleteLocalRef(buf);
    return ok;
}

// Works at any stage, also after a start that failed halfway. stop may throw on a codec that never
// started; that is cleared and release still follows. All references end up null, so calling it
// twice does no harm.
void release_codec(JNIEnv* env, MediaCodecContext* c) {
    if (c->codec != nullptr) {
        env->CallVoidMethod(c->codec, c->M(mStop));
        failed(env);
        env->CallVoidMethod(c->codec, c->M(mRelease));
        failed(env);
    }
    drop(env, c->codec);
    drop(env, c->bufferInfo);
    drop(env, c->inputBuffers);
    drop(env, c->outputBuffers);
}

// The array is used by later native calls, so it is returned as a global reference that the
// context must drop.
jobjectArray buffers_of(JNIEnv* env, MediaCodecContext* c, Member getter) {
    jobject local = env->CallObjectMethod(c->codec, c->M(getter));
    if (failed(env) || local == nullptr) return nullptr;
    auto global = static_cast<jobjectArray>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}

// The codec's buffer at index (a local reference), its address and capacity.
jobject buffer_at(JNIEnv* env, MediaCodecContext* c, bool input, int index, uint8_t** addr, int64_t* capacity) {
    jobject buf = nullptr;
    if (c->perIndexBuffers()) {
        buf = env->CallObjectMethod(c->codec, c->M(input ? mGetInputBuffer : mGetOutputBuffer), index);
    } else {
        jobjectArray arr = input ? c->inputBuffers : c->outputBuffers;
        // An index beyond the array leaves buf null and is reported as a failure below.
        if (arr != nullptr && index < env->GetArrayLength(arr)) buf = env->GetObjectArrayElement(arr, index);
    }
    if (failed(env) || buf == nullptr) return nullptr;
    *addr = static_cast<uint8_t*>(env->GetDirectBufferAddress(buf));
    *capacity = env->GetDirectBufferCapacity(buf);
    // A buffer without a native address cannot be copied to or from. Its reference is freed here,
    // while on success the caller frees it.
    if (*addr == nullptr || *capacity <= 0) {
        env->DeleteLocalRef(buf);
        return nullptr;
    }
    return buf;
}

// Edges 0 and 1919 give 1920. Without a crop the stride serves, and before any output format is
// known, the configured width.
int cropped_width(const MediaCodecContext* c) {
    if (c->cropRight > 0) return c->cropRight - c->cropLeft + 1;
    return c->stride > 0 ? c->stride : c->config.width;
}

// The same rule for rows: edges 0 and 1079 give 1080, then the slice height, then the configured
// height.
int cropped_height(const MediaCodecContext* c) {
    if (c->cropBottom > 0) return c->cropBottom - c->cropTop + 1;
    return c->sliceHeight > 0 ? c->sliceHeight : c->config.height;
}

// The frame of [data, data + size) into the context's buffer: semi-planar
// frames whose slice height differs from the picture are packed to it.
int copy_frame(MediaCodecContext* c, const uint8_t* data, int64_t size) {
    const int f = c->colorFormat;
    const int cw = cropped_width(c), ch = cropped_height(c);
    // Packing needs a known size and a stride at least as wide as the picture; other frames are
    // copied as the codec laid them out.
    if ((f == 21 || f == 0x7fa30c00 || f == 0x7fa30c04) && c->sliceHeight != ch && cw > 0 && ch > 0 &&
        c->stride >= cw) {
        const int64_t stride = c->stride, slice = c->sliceHeight;
        // The ends of the last rows to be read. For 1920 by 1080 with stride 1920 and slice height
        // 1088, luma ends at 2073600 and chroma at 2088960 + 1036800 = 3125760. A frame shorter
        // than that takes the plain copy.
        const int64_t lastLuma = (ch - 1) * stride + cw;
        const int64_t lastChroma = slice * stride + (ch / 2 - 1) * stride + cw;
        if (lastLuma <= size && lastChroma <= size) {
            // Full-size luma plus half as much chroma: 1920 * 1080 * 3 / 2 = 3110400 bytes.
            c->yuv.resize(static_cast<size_t>(int64_t{cw} * ch * 3 / 2));
            uint8_t* out = c->yuv.data();
            for (int r = 0; r < ch; ++r) memcpy(out + int64_t{r} * cw, data + r * stride, static_cast<size_t>(cw));
            out += int64_t{cw} * ch;
            // Chroma has half the rows, each as wide as a luma row because its two components
            // alternate. It starts after slice rows, not ch, which skips the padding below the
            // luma.
            for (int r = 0; r < ch / 2; ++r)
                memcpy(out + int64_t{r} * cw, data + slice * stride + r * stride, static_cast<size_t>(cw));
            return static_cast<int>(c->yuv.size());
        }
    }
    // A frame larger than the configured size gets a buffer that holds it.
    c->yuv.resize(static_cast<size_t>(size));
    memcpy(c->yuv.data(), data, static_cast<size_t>(size));
    return static_cast<int>(size);
}

void read_output_format(JNIEnv* env, MediaCodecContext* c) {
    jobject format = env->CallObjectMethod(c->codec, c->M(mGetOutputFormat));
    // On failure the layout known so far stays in force.
    if (failed(env) || format == nullptr) return;
    const int width = get_integer(env, c, format, "width");
    const int height = get_integer(env, c, format, "height");
    c->stride = get_integer(env, c, format, "stride");
    c->sliceHeight = get_integer(env, c, format, "slice-height");
    c->colorFormat = get_integer(env, c, format, "color-format");
    c->cropLeft = get_integer(env, c, format, "crop-left");
    c->cropTop = get_integer(env, c, format, "crop-top");
    c->cropRight = get_integer(env, c, format, "crop-right");
    c->cropBottom = get_integer(env, c, format, "crop-bottom");
    // A missing key was read as 0, so the plain width and height take the place of an absent
    // stride and slice height.
    if (c->stride < 1) c->stride = width;
    if (c->sliceHeight < 1) c->sliceHeight = height;
    // For this format half the top crop comes off the slice height: 1088 with a top crop of 16
    // gives 1080. The crop is cleared only after that use, and from then on sizes count from the
    // frame's origin.
    if (c->colorFormat == 0x7f000100) {
        c->sliceHeight -= c->cropTop / 2;
        c->cropTop = 0;
        c->cropLeft = 0;
    }
    env->DeleteLocalRef(format);
}

}  // namespace

// Returns null if a class or a required member cannot be found. The JNIEnv is not kept, since it
// belongs to one thread; the other functions take that of their caller.
extern "C" MediaCodecContext* init_media_codec(JNIEnv* env) {
    if (env == nullptr) return nullptr;
    auto* c = new MediaCodecContext;
    if (!lookup(env, c)) {
        LOGE("init_media_codec_context InitJNIFields failed");
        uninit_media_codec(env, c);
        return nullptr;
    }
    return c;
}

extern "C" int media_codec_set_config_info(JNIEnv*, MediaCodecContext* ctx, const MediaCodecConfig* config) {
    if (ctx == nullptr || config == nullptr) return 0;
    // A second configuration is refused until the first has been started and stopped.
    if (ctx->status != MEDIA_CODEC_STATUS_NONE && ctx->status != MEDIA_CODEC_STATUS_STOPPED) {
        LOGE("media_codec_set_config_info status error");
        return 0;
    }
    // The type is used as a C string later, so its terminator must lie within the array.
    if (memchr(config->mime, 0, sizeof(config->mime)) == nullptr || config->mime[0] == '\0') {
        LOGE("media_codec_set_config_info not set mime");
        return 0;
    }
    ctx->config = *config;
    ctx->status = MEDIA_CODEC_STATUS_CONFIGURED;
    return 1;
}

// Needs a stored configuration. If it fails, the status stays configured, so it can be called
// again without setting the configuration anew.
extern "C" int media_codec_start(JNIEnv* env, MediaCodecContext* ctx) {
    if (env == nullptr || ctx == nullptr || ctx->status != MEDIA_CODEC_STATUS_CONFIGURED) return 0;
    MediaCodecConfig& cfg = ctx->config;
    const bool video = cfg.isVideo != 0;
    jobject format = nullptr;
    jstring jmime = nullptr, jname = nullptr;
    int colorFormat = 0;
    bool ok = false;
    // Runs once; a break from any step leads to the shared cleanup below, which undoes whatever
    // has been made by then.
    do {
        if (video) {
            // The product is taken in 64 bits so that it cannot overflow. The limit is 67108864
            // pixels, which 8192 by 8192 just meets.
            if (cfg.width <= 0 || cfg.height <= 0 || int64_t{cfg.width} * cfg.height > (1 << 26)) break;
            ctx->yuv.assign(static_cast<size_t>(int64_t{cfg.width} * cfg.height * 3 / 2), 0);
        }
        if (!find_decoder(env, ctx, cfg.mime, &ctx->codecName, &colorFormat)) break;
        ctx->colorFormat = colorFormat;
        jname = env->NewStringUTF(ctx->codecName.c_str());
        if (failed(env)) break;
        jobject codec = env->CallStaticObjectMethod(ctx->classes[kCodec], ctx->M(mCreateByCodecName), jname);
        if (failed(env) || codec == nullptr) break;
        // Later decode and frame calls use the codec, so a global reference is needed.
        ctx->codec = env->NewGlobalRef(codec);
        env->DeleteLocalRef(codec);
        jmime = env->NewStringUTF(cfg.mime);
        if (failed(env)) break;
        if (video) {
            // Only the codec named below gets the configured size; for the others the format is
            // made with 0 by 0.
            int w = 0, h = 0;
            if (ctx->codecName == "OMX.allwinner.video.decoder.avc") {
                LOGI("media_codec_start allwinner chip");
                w = cfg.width;
                // 1088 is 1080 rounded up to whole 16-row macroblocks, the height that
                // h264_decode_sps gives for such a stream.
                h = cfg.height == 1088 ? 1080 : cfg.height;
            }
            format = env->CallStaticObjectMethod(ctx->classes[kFormat], ctx->M(mCreateVideoFormat), jmime, w, h);
            if (failed(env) || format == nullptr) break;
            // Both parameter sets or neither, each from bytes that are there.
            if (cfg.csd0Length > 0 && cfg.csd1Length != 0) {
                // The test above lets a negative second length through, so it is caught here.
                if (cfg.csd0 == nullptr || cfg.csd1 == nullptr || cfg.csd1Length < 0) break;
                if (!set_csd(env, ctx, format, "csd-0", cfg.csd0, cfg.csd0Length) ||
                    !set_csd(env, ctx, format, "csd-1", cfg.csd1, cfg.csd1Length))
                    break;
            }
            if (!set_integer(env, ctx, format, "max-input-size", 0)) break;
        } else {
            format = env->CallStaticObjectMethod(ctx->classes[kFormat], ctx->M(mCreateAudioFormat), jmime,
                                                 cfg.sampleRate, cfg.channelCount);
            if (failed(env) || format == nullptr) break;
        }
        // Without a surface the decoded pixels come back in byte buffers, which copy_frame needs.
        // Flags of 0 mean a decoder.
        env->CallVoidMethod(ctx->codec, ctx->M(mConfigure), format, nullptr, nullptr, 0);
        if (failed(env)) break;
        env->CallVoidMethod(ctx->codec, ctx->M(mStart));
        if (failed(env)) break;
        // The arrays can be fetched only once the codec has started.
        if (!ctx->perIndexBuffers()) {
            ctx->inputBuffers = buffers_of(env, ctx, mGetInputBuffers);
            ctx->outputBuffers = buffers_of(env, ctx, mGetOutputBuffers);
            if (ctx->inputBuffers == nullptr || ctx->outputBuffers == nullptr) break;
        }
        jobject info = env->NewObject(ctx->classes[kBufferInfo], ctx->M(mBufferInfoInit));
        if (failed(env) || info == nullptr) break;
        // One object serves every dequeue, which overwrites its fields.
        ctx->bufferInfo = env->NewGlobalRef(info);
        env->DeleteLocalRef(info);
        ok = true;
    } while (false);
    if (format != nullptr) env->DeleteLocalRef(format);
    if (jmime != nullptr) env->DeleteLocalRef(jmime);
    if (jname != nullptr) env->DeleteLocalRef(jname);
    if (!ok) {
        // Frees the codec even if it was only created, and any buffer arrays already fetched.
        release_codec(env, ctx);
        ctx->yuv.clear();
        LOGE("start_media_codec error end");
        return 0;
    }
    ctx->status = MEDIA_CODEC_STATUS_STARTED;
    return 1;
}

// Queues one unit of input. A result of 0 can also mean that no input buffer came free in time, in
// which case the same data can be offered again.
extern "C" int media_codec_decode(JNIEnv* env, MediaCodecContext* ctx, const uint8_t* data, int size,
                                  uint32_t ptsLow, uint32_t ptsHigh) {
    if (env == nullptr || ctx == nullptr || ctx->status != MEDIA_CODEC_STATUS_STARTED || data == nullptr || size <= 0)
        return 0;
    const int nal = get_nal_type(data, size);
    // Types 7 and 8 are the sequence and picture parameter sets; flag 2 marks them as codec
    // configuration, not as a picture.
    const jint flags = nal == 7 || nal == 8 ? 2 : 0;
    // Waits up to 5000 us. The explicit jlong matters, because a variadic call passes an int as it
    // is while the Java method reads 64 bits.
    const jint index = env->CallIntMethod(ctx->codec, ctx->M(mDequeueInputBuffer), jlong{5000});
    if (failed(env) || index < 0) return 0;
    uint8_t* addr = nullptr;
    int64_t capacity = 0;
    jobject buf = buffer_at(env, ctx, true, index, &addr, &capacity);
    if (buf == nullptr) return 0;
    const int n = static_cast<int>(std::min<int64_t>(size, capacity));
    memcpy(addr, data, static_cast<size_t>(n));
    env->DeleteLocalRef(buf);
    // The high half is widened before the shift: high 1 with low 0 gives 4294967296 us.
    const jlong pts = static_cast<jlong>((uint64_t{ptsHigh} << 32) | ptsLow);
    // From here on the buffer belongs to the codec again, and addr must not be used.
    env->CallVoidMethod(ctx->codec, ctx->M(mQueueInputBuffer), index, 0, n, pts, flags);
    return failed(env) ? 0 : 1;
}

// An index of 0 or more must be given back through media_codec_release_output. -1 means no output
// yet or a failure, -2 a new output format and -3 new output buffers; after the last two the
// caller simply asks again.
extern "C" int media_codec_get_frame(JNIEnv* env, MediaCodecContext* ctx, uint8_t** out, int* outLength,
                                     uint32_t timeoutLow, uint32_t timeoutHigh) {
    if (env == nullptr || ctx == nullptr || ctx->status != MEDIA_CODEC_STATUS_STARTED) return -1;
    const jlong timeout = static_cast<jlong>((uint64_t{timeoutHigh} << 32) | timeoutLow);
    const jint index = env->CallIntMethod(ctx->codec, ctx->M(mDequeueOutputBuffer), ctx->bufferInfo, timeout);
    if (failed(env)) return -1;
    if (index >= 0) {
        uint8_t* addr = nullptr;
        int64_t capacity = 0;
        jobject buf = buffer_at(env, ctx, false, index, &addr, &capacity);
        // The index is returned even without a frame, so the caller can still give the buffer
        // back.
        if (buf == nullptr) return index;
        const jint offset = env->GetIntField(ctx->bufferInfo, ctx->F(fOffset));
        const jint size = env->GetIntField(ctx->bufferInfo, ctx->F(fSize));
        // The codec's own numbers are bounded by its buffer.
        if (offset >= 0 && size >= 0 && int64_t{offset} + size <= capacity) {
            // The pixels are copied out, so the codec's buffer can be released as soon as this
            // returns.
            const int n = copy_frame(ctx, addr + offset, size);
            if (out != nullptr) *out = ctx->yuv.data();
            if (outLength != nullptr) *outLength = n;
        } else if (outLength != nullptr) {
            *outLength = 0;
        }
        env->DeleteLocalRef(buf);
        return index;
    }
    // The codec has replaced its buffers and the old array is stale. Per-index getters ask the
    // codec each time and need no refresh.
    if (index == -3 && !ctx->perIndexBuffers()) {
        drop(env, ctx->outputBuffers);
        ctx->outputBuffers = buffers_of(env, ctx, mGetOutputBuffers);
    } else if (index == -2) {
        // The new layout is reported ahead of the frames that use it, so copy_frame has the right
        // stride and slice height for them.
        read_output_format(env, ctx);
    }
    return index;
}

extern "C" int media_codec_release_output(JNIEnv* env, MediaCodecContext* ctx, int index) {
    if (env == nullptr || ctx == nullptr || ctx->codec == nullptr || index < 0) return 0;
    // False means the buffer is not rendered. A codec whose buffers are not given back runs out of
    // them and stops producing frames.
    env->CallVoidMethod(ctx->codec, ctx->M(mReleaseOutputBuffer), index, JNI_FALSE);
    return failed(env) ? 0 : 1;
}

// Releases the codec altogether, so another start needs media_codec_set_config_info first.
extern "C" int media_codec_stop(JNIEnv* env, MediaCodecContext* ctx) {
    if (env == nullptr || ctx == nullptr || ctx->status != MEDIA_CODEC_STATUS_STARTED) return 0;
    ctx->codecName.clear();
    release_codec(env, ctx);
    ctx->yuv.clear();
    // clear alone would keep the memory of the last frame.
    ctx->yuv.shrink_to_fit();
    ctx->status = MEDIA_CODEC_STATUS_STOPPED;
    return 1;
}

// Frees the context itself, so neither it nor a frame pointer taken from it may be used
// afterwards.
extern "C" int uninit_media_codec(JNIEnv* env, MediaCodecContext* ctx) {
    if (env == nullptr || ctx == nullptr) return 0;
    if (ctx->status == MEDIA_CODEC_STATUS_STARTED) media_codec_stop(env, ctx);
    // Does nothing after a stop, whose references are already null.
    release_codec(env, ctx);
    for (jclass& cls : ctx->classes) drop(env, cls);
    delete ctx;
    return 1;
}

// Looks the name up without touching the context's own codec, so it can be called in any status.
extern "C" int media_codec_get_codec_name(JNIEnv* env, MediaCodecContext* ctx, const char* mime, char* out) {
    if (env == nullptr || ctx == nullptr || mime == nullptr || out == nullptr) return 0;
    std::string name;
    int format = 0;
    if (!find_decoder(env, ctx, mime, &name, &format)) return 0;
    // The caller's array must hold 256 bytes; a longer name is cut to 255 and its terminator.
    snprintf(out, 256, "%s", name.c_str());
    return 1;
}

// After a start this is the first format that the decoder lists, until the codec reports the one
// it really uses.
extern "C" int media_codec_get_format(MediaCodecContext* ctx) { return ctx != nullptr ? ctx->colorFormat : -1; }
extern "C" int media_codec_get_width(MediaCodecContext* ctx) { return ctx != nullptr ? cropped_width(ctx) : 0; }
extern "C" int media_codec_get_height(MediaCodecContext* ctx) { return ctx != nullptr ? cropped_height(ctx) : 0; }
extern "C" int media_codec_get_status(MediaCodecContext* ctx) { return ctx != nullptr ? ctx->status : -1; }
