// The decoder's driving of the platform's media classes, against stand-ins
// of those classes under a real VM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaCodecDecoder.h"
#include "TestJavaVm.h"

namespace {

class MediaCodecDriver : public ::testing::Test {
protected:
    JNIEnv* env = nullptr;
    jclass list = nullptr, codec = nullptr, format = nullptr;

    void SetUp() override {
        env = test_jvm::Start(UTILS_JAVA_CLASSES);
        list = env->FindClass("android/media/MediaCodecList");
        codec = env->FindClass("android/media/MediaCodec");
        format = env->FindClass("android/media/MediaFormat");
        ASSERT_TRUE(list && codec && format);
        // The registered codecs are static state of the Java class and would last as long as the
        // VM, so a codec from one test could be chosen in the next without this reset.
        env->CallStaticVoidMethod(list, env->GetStaticMethodID(list, "reset", "()V"));
        check();
    }
    void TearDown() override {
        env->DeleteLocalRef(list);
        env->DeleteLocalRef(codec);
        env->DeleteLocalRef(format);
        // HotSpot's JNI checking, when it is on, reports misuse in lines with this word, so a call
        // made with an exception pending, for example, fails the test even if its result was
        // right.
        EXPECT_EQ(std::string::npos, test_jvm::Output().find("WARNING")) << test_jvm::Output();
    }
    // A fatal assertion returns only from the function it stands in: a failure here marks the test
    // as failed, but the caller carries on with its next line.
    void check() { ASSERT_FALSE(env->ExceptionCheck()); }
    void add_codec(const char* name, bool encoder, std::vector<const char*> types, std::vector<int> colors) {
        jclass str = env->FindClass("java/lang/String");
        jobjectArray jtypes = env->NewObjectArray(static_cast<jsize>(types.size()), str, nullptr);
        for (size_t i = 0; i < types.size(); ++i) {
            jstring t = env->NewStringUTF(types[i]);
            env->SetObjectArrayElement(jtypes, static_cast<jsize>(i), t);
            // This code is not called from a Java method, so no return to Java frees its local
            // references. They are deleted by hand, here once per loop pass so that their number
            // does not grow with the list.
            env->DeleteLocalRef(t);
        }
        jintArray jcolors = env->NewIntArray(static_cast<jsize>(colors.size()));
        env->SetIntArrayRegion(jcolors, 0, static_cast<jsize>(colors.size()), colors.data());
        jstring jname = env->NewStringUTF(name);
        env->CallStaticVoidMethod(list, env->GetStaticMethodID(list, "add", "(Ljava/lang/String;Z[Ljava/lang/String;[I)V"),
                                  jname, encoder, jtypes, jcolors);
        check();
        env->DeleteLocalRef(jname);
        env->DeleteLocalRef(jtypes);
        env->DeleteLocalRef(jcolors);
        env->DeleteLocalRef(str);
    }
    // The stand-in's next output format and frames.
    void script_output(std::vector<std::pair<const char*, int>> values, int frameBytes, int frameOffset) {
        // The null type and zero sizes only serve to obtain a format object; the values that
        // matter are put in by key in the loop below.
        jobject f = env->CallStaticObjectMethod(
            format, env->GetStaticMethodID(format, "createVideoFormat", "(Ljava/lang/String;II)Landroid/media/MediaFormat;"),
            nullptr, 0, 0);
        check();
        jmethodID set = env->GetMethodID(format, "setInteger", "(Ljava/lang/String;I)V");
        for (auto& [key, value] : values) {
            jstring k = env->NewStringUTF(key);
            env->CallVoidMethod(f, set, k, value);
            check();
            env->DeleteLocalRef(k);
        }
        // The format and the two frame numbers are static fields, so they hold until the next call
        // overwrites them. Both tests that use this set them after media_codec_start and before
        // the first media_codec_get_frame.
        env->SetStaticObjectField(codec, env->GetStaticFieldID(codec, "outputFormat", "Landroid/media/MediaFormat;"), f);
        test_jvm::SetStaticInt(env, "android/media/MediaCodec", "frameBytes", frameBytes);
        test_jvm::SetStaticInt(env, "android/media/MediaCodec", "frameOffset", frameOffset);
        env->DeleteLocalRef(f);
    }
    // Hands out a new local reference, which the caller must delete.
    jobject last_codec() {
        return env->GetStaticObjectField(codec, env->GetStaticFieldID(codec, "last", "Landroid/media/MediaCodec;"));
    }
    std::string last_string(const char* field) {
        jobject c = last_codec();
        auto s = static_cast<jstring>(env->GetObjectField(c, env->GetFieldID(codec, field, "Ljava/lang/String;")));
        std::string out = test_jvm::JavaText(env, s);
        env->DeleteLocalRef(s);
        env->DeleteLocalRef(c);
        return out;
    }
    // Reads from the format object stored in the codec's "configured" field, so it shows what
    // reached the Java side and not what the MediaCodecConfig held.
    int configured_int(const char* key) {
        jobject c = last_codec();
        jobject f = env->GetObjectField(c, env->GetFieldID(codec, "configured", "Landroid/media/MediaFormat;"));
        jstring k = env->NewStringUTF(key);
        int v = env->CallIntMethod(f, env->GetMethodID(format, "getInteger", "(Ljava/lang/String;)I"), k);
        check();
        env->DeleteLocalRef(k);
        env->DeleteLocalRef(f);
        env->DeleteLocalRef(c);
        return v;
    }
    std::vector<uint8_t> configured_bytes(const char* key) {
        jobject c = last_codec();
        jobject f = env->GetObjectField(c, env->GetFieldID(codec, "configured", "Landroid/media/MediaFormat;"));
        jstring k = env->NewStringUTF(key);
        auto arr = static_cast<jbyteArray>(env->CallObjectMethod(f, env->GetMethodID(format, "getBytes", "(Ljava/lang/String;)[B"), k));
        check();
        // The vector is sized from the Java array first, because GetByteArrayRegion copies into
        // memory that the caller provides.
        std::vector<uint8_t> out(static_cast<size_t>(env->GetArrayLength(arr)));
        env->GetByteArrayRegion(arr, 0, static_cast<jsize>(out.size()), reinterpret_cast<jbyte*>(out.data()));
        env->DeleteLocalRef(arr);
        env->DeleteLocalRef(k);
        env->DeleteLocalRef(f);
        env->DeleteLocalRef(c);
        return out;
    }
    // The flags and time of the codec's input n.
    std::pair<int, long long> queued(int n) {
        jobject c = last_codec();
        jobject flags = env->GetObjectField(c, env->GetFieldID(codec, "flags", "Ljava/util/List;"));
        jobject times = env->GetObjectField(c, env->GetFieldID(codec, "times", "Ljava/util/List;"));
        jclass listCls = env->FindClass("java/util/List");
        // The lists hold boxed Integer and Long objects, so an entry is fetched as a plain Object
        // and then unboxed through intValue or longValue.
        jmethodID get = env->GetMethodID(listCls, "get", "(I)Ljava/lang/Object;");
        jobject f = env->CallObjectMethod(flags, get, n);
        check();
        jobject t = env->CallObjectMethod(times, get, n);
        check();
        jclass integer = env->FindClass("java/lang/Integer"), lng = env->FindClass("java/lang/Long");
        int fv = env->CallIntMethod(f, env->GetMethodID(integer, "intValue", "()I"));
        check();
        long long tv = env->CallLongMethod(t, env->GetMethodID(lng, "longValue", "()J"));
        check();
        // In C++ jclass and jobject are different pointer types, and a braced list in a range-for
        // needs a single element type, hence two loops.
        for (jobject o : {c, flags, times, f, t}) env->DeleteLocalRef(o);
        for (jclass o : {listCls, integer, lng}) env->DeleteLocalRef(o);
        return {fv, tv};
    }
    // Zeroing the whole struct leaves both parameter sets null with length 0; a test that wants
    // them fills in the csd fields itself.
    MediaCodecConfig video(int w, int h) {
        MediaCodecConfig cfg{};
        cfg.isVideo = 1;
        strcpy(cfg.mime, "video/avc");
        cfg.width = w;
        cfg.height = h;
        return cfg;
    }
};

TEST_F(MediaCodecDriver, finds_the_decoder_configures_it_decodes_and_packs_padded_frames) {
    add_codec("enc.avc", true, {"video/avc"}, {21});
    add_codec("dec.mp3", false, {"audio/mpeg"}, {0});  // throws for video/avc: skipped
    add_codec("OMX.test.avc", false, {"video/hevc", "video/avc"}, {21, 19});
    MediaCodecContext* ctx = init_media_codec(env);
    ASSERT_NE(nullptr, ctx);
    char name[256];
    ASSERT_EQ(1, media_codec_get_codec_name(env, ctx, "audio/mpeg", name));
    EXPECT_STREQ("dec.mp3", name);
    EXPECT_EQ(0, media_codec_start(env, ctx));  // not configured
    MediaCodecConfig cfg = video(640, 360);
    // The low five bits of the byte after the start code give the NAL type: 0x67 & 0x1f is 7, a
    // sequence parameter set, and 0x68 & 0x1f is 8, a picture parameter set.
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e}, pps[] = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
    cfg.csd0 = sps;
    cfg.csd0Length = sizeof(sps);
    cfg.csd1 = pps;
    cfg.csd1Length = sizeof(pps);
    ASSERT_EQ(1, media_codec_set_config_info(env, ctx, &cfg));
    ASSERT_EQ(1, media_codec_start(env, ctx));
    EXPECT_EQ(MEDIA_CODEC_STATUS_STARTED, media_codec_get_status(ctx));
    EXPECT_EQ("OMX.test.avc", last_string("name"));
    EXPECT_EQ("started", last_string("state"));
    // The config asked for 640 x 360, yet this codec is handed zeros. The next test uses a codec
    // name for which real sizes are passed.
    EXPECT_EQ(0, configured_int("width"));
    EXPECT_EQ(0, configured_int("height"));
    EXPECT_EQ(0, configured_int("max-input-size"));
    EXPECT_EQ(std::vector<uint8_t>(sps, sps + sizeof(sps)), configured_bytes("csd-0"));
    EXPECT_EQ(std::vector<uint8_t>(pps, pps + sizeof(pps)), configured_bytes("csd-1"));
    // The comparison yields 1 when the call returns 0, so this expects a refusal.
    EXPECT_EQ(1, media_codec_set_config_info(env, ctx, &cfg) == 0);  // not while started

    // A decoder frame: 704 x 368 stride and slice, the picture 640 x 360.
    const int stride = 704, slice = 368, w = 640, h = 360;
    // The buffer is 704 * 368 * 3 / 2 = 388608 bytes, with chroma starting at 704 * 368 = 259072.
    // The crop edges are inclusive, so a width of 640 has its right edge at 639.
    script_output({{"width", w}, {"height", h}, {"stride", stride}, {"slice-height", slice}, {"color-format", 21},
                   {"crop-left", 0}, {"crop-top", 0}, {"crop-right", w - 1}, {"crop-bottom", h - 1}},
                  stride * slice * 3 / 2, 16);
    // The time comes in two 32-bit halves, low one first: 0x89abcdef and 0x1 make 0x189abcdef. The
    // low half has its top bit set, so a sign extension while joining them would show in the
    // queued time.
    ASSERT_EQ(1, media_codec_decode(env, ctx, sps, sizeof(sps), 0x89abcdef, 0x1));
    const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    ASSERT_EQ(1, media_codec_decode(env, ctx, idr, sizeof(idr), 5, 0));
    // Flag 2 is Android's BUFFER_FLAG_CODEC_CONFIG. The first input has NAL type 7 and gets it;
    // the second has 0x65 & 0x1f = 5, a picture slice, and gets 0.
    EXPECT_EQ(2, queued(0).first);  // a parameter set goes as codec config
    EXPECT_EQ(0x189abcdefLL, queued(0).second);
    EXPECT_EQ(0, queued(1).first);
    uint8_t* out = nullptr;
    int length = 0;
    // The first call reports the new output format as -2 and delivers no frame. The sizes can be
    // read from then on, and the picture comes with the next call.
    EXPECT_EQ(-2, media_codec_get_frame(env, ctx, &out, &length, 1000, 0));
    EXPECT_EQ(w, media_codec_get_width(ctx));
    EXPECT_EQ(h, media_codec_get_height(ctx));
    EXPECT_EQ(21, media_codec_get_format(ctx));
    ASSERT_EQ(0, media_codec_get_frame(env, ctx, &out, &length, 1000, 0));
    // Packed, the frame is 640 * 360 * 3 / 2 = 345600 bytes, without the 64 padding bytes a row
    // and the 8 padding rows of luma.
    ASSERT_EQ(w * h * 3 / 2, length);
    // Byte i of the decoder's buffer is i * 7 + the input's first byte (0).
    auto at = [](int i) { return static_cast<uint8_t>(i * 7); };
    // Mismatches are counted and checked once, not reported byte by byte. For r = 1, c = 0 the
    // packed byte 640 must equal byte 704 of the source, which is 704 * 7 = 4928, or 64 in eight
    // bits.
    int wrong = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) wrong += out[r * w + c] != at(r * stride + c);
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w; ++c) wrong += out[w * h + r * w + c] != at(slice * stride + r * stride + c);
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(1, media_codec_release_output(env, ctx, 0));
    ASSERT_EQ(1, media_codec_stop(env, ctx));
    // Stopping already releases the Java codec, while the native context stays usable for status
    // queries until uninit_media_codec.
    EXPECT_EQ("released", last_string("state"));
    EXPECT_EQ(MEDIA_CODEC_STATUS_STOPPED, media_codec_get_status(ctx));
    EXPECT_EQ(-1, media_codec_get_frame(env, ctx, &out, &length, 0, 0));
    EXPECT_EQ(0, media_codec_decode(env, ctx, idr, sizeof(idr), 0, 0));
    EXPECT_EQ(1, uninit_media_codec(env, ctx));
}

TEST_F(MediaCodecDriver, a_frame_beyond_the_configured_size_gets_room_and_the_named_chip_its_size) {
    add_codec("OMX.allwinner.video.decoder.avc", false, {"video/avc"}, {19});
    MediaCodecContext* ctx = init_media_codec(env);
    ASSERT_NE(nullptr, ctx);
    // The height goes in as 1088 and is expected at the codec as 1080, while the width passes
    // unchanged.
    MediaCodecConfig cfg = video(1920, 1088);
    ASSERT_EQ(1, media_codec_set_config_info(env, ctx, &cfg));
    ASSERT_EQ(1, media_codec_start(env, ctx));
    EXPECT_EQ(1920, configured_int("width"));
    EXPECT_EQ(1080, configured_int("height"));
    // Planar output, copied whole: larger than the configured picture.
    const int bytes = 1920 * 1088 * 3 / 2 + 4096;
    // No stride, slice height or crop is given here. The frame is 1920 * 1088 * 3 / 2 + 4096 =
    // 3137536 bytes, 4096 more than the configured picture needs, so an output buffer sized from
    // the configuration alone would be too small.
    script_output({{"width", 1920}, {"height", 1088}, {"color-format", 19}}, bytes, 0);
    const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    ASSERT_EQ(1, media_codec_decode(env, ctx, idr, sizeof(idr), 0, 0));
    uint8_t* out = nullptr;
    int length = 0;
    EXPECT_EQ(-2, media_codec_get_frame(env, ctx, &out, &length, 0, 0));
    EXPECT_EQ(1920, media_codec_get_width(ctx));  // the stride, from the width
    ASSERT_EQ(0, media_codec_get_frame(env, ctx, &out, &length, 0, 0));
    ASSERT_EQ(bytes, length);
    // The last byte shows that the copy reached the end: 3137536 is a multiple of 256, so the
    // expected value is -7 modulo 256, which is 249.
    EXPECT_EQ(static_cast<uint8_t>((bytes - 1) * 7), out[bytes - 1]);
    EXPECT_EQ(1, uninit_media_codec(env, ctx));  // stops a started codec first
}

TEST_F(MediaCodecDriver, no_decoder_for_the_type_or_a_bad_configuration_fails_cleanly) {
    add_codec("dec.mp3", false, {"audio/mpeg"}, {0});
    MediaCodecContext* ctx = init_media_codec(env);
    ASSERT_NE(nullptr, ctx);
    MediaCodecConfig cfg = video(640, 360);
    // The configuration is accepted even though no registered codec handles the type. The lack of
    // a decoder shows only in media_codec_start, which leaves the status at configured.
    ASSERT_EQ(1, media_codec_set_config_info(env, ctx, &cfg));
    EXPECT_EQ(0, media_codec_start(env, ctx));
    EXPECT_EQ(MEDIA_CODEC_STATUS_CONFIGURED, media_codec_get_status(ctx));
    MediaCodecConfig nomime{};
    EXPECT_EQ(0, media_codec_set_config_info(env, ctx, &nomime));
    EXPECT_EQ(0, media_codec_set_config_info(env, ctx, &cfg));  // configured still: start again or stop
    EXPECT_EQ(1, uninit_media_codec(env, ctx));
    // Parameter sets without their bytes are refused, not read.
    add_codec("OMX.test.avc", false, {"video/avc"}, {21});
    ctx = init_media_codec(env);
    ASSERT_NE(nullptr, ctx);
    // The csd pointers are still null from video(), so these lengths promise bytes that do not
    // exist. Setting the configuration succeeds and starting is what fails.
    cfg.csd0Length = 8;
    cfg.csd1Length = 8;
    ASSERT_EQ(1, media_codec_set_config_info(env, ctx, &cfg));
    EXPECT_EQ(0, media_codec_start(env, ctx));
    EXPECT_EQ(1, uninit_media_codec(env, ctx));
    EXPECT_EQ(-1, media_codec_get_status(nullptr));
    EXPECT_EQ(nullptr, init_media_codec(nullptr));
}

}  // namespace
