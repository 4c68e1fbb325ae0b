// The video encoder: its tables of refusals, the colour-format probe, the
// parameter sets in front of key frames, and what it writes as ffprobe and
// ffmpeg decode it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "VideoEncoder.h"
#include "media/MediaCodecFaults.h"
#include "media_test_support.h"

namespace {

using media_test::run;

// Filled on the encoder's output thread while the test thread waits, so frames and pts change
// together under lock.
struct Collected {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> pts;
};

void collect(const VEncOutputData* out, void* priv)
{
    Collected* c = static_cast<Collected*>(priv);
    std::lock_guard<std::mutex> hold(c->lock);
    c->frames.emplace_back(out->buffer, out->buffer + out->length);
    c->pts.push_back(out->pts);
    c->arrived.notify_all();
}

// Gives up after 60 seconds and returns false, so an encoder that loses a frame fails the test
// instead of hanging it. The predicate also sees frames that arrived before the call.
bool wait_for_frames(Collected& c, size_t count)
{
    std::unique_lock<std::mutex> hold(c.lock);
    return c.arrived.wait_for(hold, std::chrono::seconds(60), [&] { return c.frames.size() >= count; });
}

// Profile stays 0; csp is 0 for planar and 1 for semi-planar pictures.
VEncInitParams init_params(int32_t codec, int32_t width, int32_t height, int32_t csp, Collected* c)
{
    return VEncInitParams{codec, 0, width, height, csp, c, collect};
}

class VideoEncoder : public ::testing::Test {
protected:
    // Runs the ability query ahead of the tests, so that a creation test run on its own starts
    // from the same state as one run after the probe test. The parameterised suite inherits this
    // and runs it again for itself.
    static void SetUpTestSuite()
    {
        VideoEncAbility rows[2];
        int32_t count = 0;
        ASSERT_EQ(VideoEncoderGetAbility(rows, 2, &count), 0);
    }
    void TearDown() override { MediaCodecFaults_clear(); }
};

TEST_F(VideoEncoder, the_probe_finds_both_colour_types_on_codecs_of_their_own)
{
    // One codec configured three times would take only the first format.
    VideoEncAbility rows[2] = {};
    int32_t count = 0;
    ASSERT_EQ(VideoEncoderGetAbility(rows, 2, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(rows[0].codecType, 0);
    EXPECT_EQ(rows[1].codecType, 1);
    // One bit per colour type, so 3 stands for planar and semi-planar together.
    EXPECT_EQ(rows[0].cspTypeMask, 3);
    EXPECT_EQ(rows[1].cspTypeMask, 3);
    EXPECT_EQ(rows[0].maxWidth, 1920);
    EXPECT_EQ(rows[0].profileMask, 7);

    // With room for one row, the count reports the one row written and not the two that exist.
    VideoEncAbility one[1] = {};
    ASSERT_EQ(VideoEncoderGetAbility(one, 1, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(one[0].codecType, 0);
    EXPECT_EQ(VideoEncoderGetAbility(one, 0, &count), VENC_ERR_MAX_ENC_NUM);
    EXPECT_EQ(VideoEncoderGetAbility(nullptr, 1, &count), VENC_ERR_NULL);
    EXPECT_EQ(VideoEncoderGetAbility(one, 1, nullptr), VENC_ERR_NULL);
}

// Each refused row breaks one rule, so its code points to that check. 1921 is one above the
// maximum width of 1920, and profile 3 is the first one outside a mask of 7. Profile 32 needs a
// range check ahead of the mask: on common processors a 32-bit shift by 32 acts like a shift by 0
// and would pass for profile 0.
TEST_F(VideoEncoder, creation_records_are_checked_against_the_ability_row)
{
    Collected c;
    struct Case {
        VEncInitParams init;
        int want;
    } cases[] = {
        {init_params(0, 1920, 1080, 0, &c), 0},
        {init_params(1, 1920, 1080, 1, &c), 0},
        {init_params(0, 1921, 1080, 0, &c), VENC_ERR_SIZE},
        {init_params(0, 127, 128, 0, &c), VENC_ERR_SIZE},
        {init_params(2, 640, 480, 0, &c), VENC_ERR_CODEC_TYPE},
        {init_params(-1, 640, 480, 0, &c), VENC_ERR_CODEC_TYPE},
        {{0, 3, 640, 480, 0, &c, collect}, VENC_ERR_PROFILE},
        {{0, 32, 640, 480, 0, &c, collect}, VENC_ERR_PROFILE},
        {init_params(0, 640, 480, 2, &c), VENC_ERR_COLOR},
        {{0, 0, 640, 480, 0, &c, nullptr}, VENC_ERR_NULL},
    };
    for (const Case& k : cases) {
        // Starts from a pointer that is not null and not valid, so creation must not read what the
        // caller left there. It is destroyed only when creation succeeded and replaced it.
        VEncHandle* h = reinterpret_cast<VEncHandle*>(1);
        int got = VideoEncoderCreate(&h, &k.init);
        EXPECT_EQ(got, k.want) << k.init.codecType << " " << k.init.width << "x" << k.init.height << " profile "
                               << k.init.profile << " csp " << k.init.cspType;
        if (got == 0) {
            EXPECT_EQ(VideoEncoderDestory(&h), 0);
            EXPECT_EQ(h, nullptr);
        }
    }
    EXPECT_EQ(VideoEncoderDestory(nullptr), VENC_ERR_NULL);

    // A platform that took only planar pictures leaves semi-planar refused.
    const int32_t mask = g_videoEncAbility[0].cspTypeMask;
    g_videoEncAbility[0].cspTypeMask = 1;
    VEncHandle* h = nullptr;
    VEncInitParams semi = init_params(0, 640, 480, 1, &c);
    EXPECT_EQ(VideoEncoderCreate(&h, &semi), VENC_ERR_COLOR);
    g_videoEncAbility[0].cspTypeMask = mask;
}

TEST_F(VideoEncoder, configurations_are_checked_and_the_key_frame_interval_is_in_whole_seconds)
{
    struct Case {
        VEncCfgParams cfg;
        int want;
        int32_t interval;
        int32_t rc_after;
    } cases[] = {
        {{30, 60, 4000000, 4000000, 0}, 0, 1, 0},
        {{60, 30, 4000000, 8000000, 0}, 0, 2, 0},
        {{30, 30, 4000000, 4000000, 5}, 0, 1, 0},
        {{30, 30, 4000000, 4000000, 2}, 0, 1, 0},
        {{30, 30, 0, 4000000, 0}, VENC_ERR_CONFIG, 0, 0},
        {{30, 30, 4000000, 3999999, 0}, VENC_ERR_CONFIG, 0, 0},
        {{30, 0, 4000000, 4000000, 0}, VENC_ERR_CONFIG, 0, 0},
    };
    Collected c;
    VEncInitParams init = init_params(0, 640, 480, 0, &c);
    for (Case& k : cases) {
        int got = VEncCheckCfgParams(&k.cfg);
        EXPECT_EQ(got, k.want) << k.cfg.keyInterval << "/" << k.cfg.frameRate << " " << k.cfg.bitrate;
        EXPECT_EQ(k.cfg.rcType, k.rc_after);
        // Only accepted records go on to the format; the interval in a refused row is a filler.
        if (got != 0) continue;
        AMediaFormat* f = AMediaFormat_new();
        ASSERT_EQ(BuildConfigureString(&init, &k.cfg, f, false), 0);
        int32_t interval = 0;
        EXPECT_TRUE(AMediaFormat_getInt32(f, AMEDIAFORMAT_KEY_I_FRAME_INTERVAL, &interval));
        EXPECT_EQ(interval, k.interval);
        AMediaFormat_delete(f);
    }
}

TEST_F(VideoEncoder, key_frames_without_parameter_sets_get_the_stored_ones_in_front)
{
    // The test looks for the three-byte start code at the very front: with four bytes the third is
    // still 0, so the answer is no although 0x67 follows. The last case has the right start but,
    // with 4 bytes, is too short.
    EXPECT_FALSE(IsHaveSps(std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42}.data(), 6));
    EXPECT_TRUE(IsHaveSps(std::vector<uint8_t>{0, 0, 1, 0x67, 0x42}.data(), 5));
    EXPECT_FALSE(IsHaveSps(std::vector<uint8_t>{0, 0, 1, 0x67}.data(), 4));

    Collected c;
    VEncInitParams init = init_params(0, 640, 480, 0, &c);
    VEncCsdStore store{};
    // In H.264 the low five bits of the byte after the start code are the unit type: 0x67 is 7, a
    // sequence parameter set, 0x68 is 8, a picture parameter set, and 0x65 is 5, a key picture.
    const std::vector<uint8_t> csd = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3};
    SaveCsdBufferData(csd.data(), static_cast<int32_t>(csd.size()), &store);
    ASSERT_EQ(store.csdFlag, 1);
    const std::vector<uint8_t> key = {0, 0, 0, 1, 0x65, 9, 9};
    const std::vector<uint8_t> key_with_sps = {0, 0, 1, 0x67, 5, 5};
    AMediaCodecBufferInfo key_info{0, 7, 40, AMEDIACODEC_BUFFER_FLAG_KEY_FRAME};
    AMediaCodecBufferInfo plain_info{0, 7, 80, 0};
    // Three cases: a bare key frame gets the 13 stored bytes in front and becomes 20 long, a frame
    // without the key flag passes unchanged, and a key frame with its own set is not given a
    // second one. The callback runs inside these calls, so the frames are read without the lock.
    OutputVideoBitstream(key.data(), 7, &init, &store, &key_info);
    OutputVideoBitstream(key.data(), 7, &init, &store, &plain_info);
    // The length handed over is 6 while key_info says 7; the result is compared with all 6 bytes,
    // so the length argument is the one that counts.
    OutputVideoBitstream(key_with_sps.data(), 6, &init, &store, &key_info);
    ASSERT_EQ(c.frames.size(), 3u);
    std::vector<uint8_t> merged = csd;
    merged.insert(merged.end(), key.begin(), key.end());
    EXPECT_EQ(c.frames[0], merged);
    EXPECT_EQ(c.pts[0], 40);
    EXPECT_EQ(c.frames[1], key);
    EXPECT_EQ(c.frames[2], key_with_sps);
    // The store owns the copy made by SaveCsdBufferData, and no handle is there to release it.
    free(store.csdBuffer);
}

TEST_F(VideoEncoder, a_picture_of_another_size_or_stride_is_refused_before_the_codec_is_asked)
{
    Collected c;
    VEncInitParams init = init_params(0, 1920, 1080, 0, &c);
    VEncHandle* h = nullptr;
    ASSERT_EQ(VideoEncoderCreate(&h, &init), 0);
    VEncCfgParams cfg{30, 30, 4000000, 4000000, 0};
    ASSERT_EQ(VideoEncoderConfigure(h, &cfg), 0);
    // Large enough for the padded stride of 1928, so the refusal comes from the stride and not
    // from a short buffer. The fields are then mended one at a time, so that each call meets a
    // single bad value.
    std::vector<uint8_t> picture(1928 * 1080 * 3 / 2);
    VEncInputData input{picture.data(), 1920, 1080, 1928, 0};
    EXPECT_EQ(VideoEncoderProcess(h, &input), VENC_ERR_SIZE);
    input.picStride = 1920;
    input.picHeight = 1088;
    EXPECT_EQ(VideoEncoderProcess(h, &input), VENC_ERR_PICTURE_SIZE);
    input.picHeight = 1080;
    input.yuvDataBuf = nullptr;
    EXPECT_EQ(VideoEncoderProcess(h, &input), VENC_ERR_NULL);
    // None of the refused pictures may have taken an input buffer from the codec.
    EXPECT_EQ(MediaCodec_heldInputs(h->codec), 0u);
    EXPECT_EQ(VideoEncoderProcess(nullptr, &input), VENC_ERR_NULL);
    EXPECT_EQ(VideoEncoderDestory(&h), 0);

    // An odd size passes the table but no 4:2:0 codec takes it.
    VEncInitParams odd = init_params(0, 1281, 721, 1, &c);
    ASSERT_EQ(VideoEncoderCreate(&h, &odd), 0);
    EXPECT_EQ(VideoEncoderConfigure(h, &cfg), VENC_ERR_CONFIGURE);
    EXPECT_EQ(VideoEncoderDestory(&h), 0);
}

TEST_F(VideoEncoder, an_input_buffer_without_memory_fails_the_picture_and_the_stream_goes_on)
{
    Collected c;
    VEncInitParams init = init_params(0, 320, 240, 0, &c);
    VEncHandle* h = nullptr;
    ASSERT_EQ(VideoEncoderCreate(&h, &init), 0);
    VEncCfgParams cfg{30, 30, 500000, 500000, 0};
    ASSERT_EQ(VideoEncoderConfigure(h, &cfg), 0);
    std::vector<uint8_t> picture = media_test::picture_i420(320, 240, 0);
    VEncInputData input{picture.data(), 320, 240, 320, 0};
    MediaCodecFaults_arm(MEDIACODEC_FAULT_INPUT_MEMORY, 1);
    // The failure has the same code as a codec with no free buffer, so a caller that retries on
    // VENC_ERR_INPUT gets past it too.
    EXPECT_EQ(VideoEncoderProcess(h, &input), VENC_ERR_INPUT);
    for (int i = 1; i <= 5; ++i) {
        input.pts = i * 33333;
        EXPECT_EQ(VideoEncoderProcess(h, &input), 0);
    }
    // The failed picture produced nothing, so five frames are due for the five that were accepted.
    EXPECT_TRUE(wait_for_frames(c, 5)) << "frames after the failed one still come";
    EXPECT_EQ(MediaCodec_heldInputs(h->codec), 0u);
    EXPECT_EQ(VideoEncoderDestory(&h), 0);
}

// One row per encoded stream. name becomes part of the test's name, where gtest allows only
// letters, digits and underscores, and ffmpeg_format is used as the file extension that tells
// ffmpeg how to read the raw stream.
struct Stream {
    const char* name;
    int32_t codec;
    int32_t csp;
    const char* ffmpeg_format;
};

// Takes the parameter interface and not TestWithParam, because VideoEncoder already derives from
// gtest's Test and a second copy of that base would be ambiguous.
class EncodedStream : public VideoEncoder, public ::testing::WithParamInterface<Stream> {};

// 300 pictures at 4 Mb/s: ffprobe reads every frame, the first key frame
// decodes on its own, and ffmpeg's decode is within 35 dB of the input.
TEST_P(EncodedStream, decodes_whole_in_an_independent_decoder)
{
    const Stream s = GetParam();
    constexpr int kWidth = 1280, kHeight = 720, kFrames = 300;
    Collected c;
    VEncInitParams init = init_params(s.codec, kWidth, kHeight, s.csp, &c);
    VEncHandle* h = nullptr;
    ASSERT_EQ(VideoEncoderCreate(&h, &init), 0);
    VEncCfgParams cfg{30, 30, 4000000, 4000000, 0};
    ASSERT_EQ(VideoEncoderConfigure(h, &cfg), 0);
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < kFrames; ++i) {
        // The planar picture is kept for the comparison at the end even when the encoder gets the
        // semi-planar form, since ffmpeg is asked for planar output.
        pictures.push_back(media_test::picture_i420(kWidth, kHeight, i));
        std::vector<uint8_t> in = s.csp == 0 ? pictures.back() : media_test::i420_to_nv12(pictures.back(), kWidth, kHeight);
        // in lasts only for this turn of the loop, so the call must be done with the bytes when it
        // returns.
        VEncInputData input{in.data(), kWidth, kHeight, kWidth, i * 33333LL};
        int ret = VideoEncoderProcess(h, &input);
        // The codec may hold every input buffer for a moment.
        for (int tries = 0; ret == VENC_ERR_INPUT && tries < 1000; ++tries) ret = VideoEncoderProcess(h, &input);
        ASSERT_EQ(ret, 0) << "picture " << i;
    }
    // Waits for all frames before the destroy, which ends output. After that the frames are read
    // without the lock, which relies on the output thread having finished.
    ASSERT_TRUE(wait_for_frames(c, kFrames));
    EXPECT_EQ(VideoEncoderDestory(&h), 0);
    // The second frame out is the second picture in, with its time unchanged: frames are not
    // reordered.
    EXPECT_EQ(c.pts[1], 33333);

    const std::string dir = media_test::temp_dir("venc");
    const std::string stream = dir + "/out." + s.ffmpeg_format, first = dir + "/first." + s.ffmpeg_format;
    std::vector<uint8_t> all;
    for (const auto& f : c.frames) all.insert(all.end(), f.begin(), f.end());
    media_test::write_file(stream, all);
    // The first frame alone must hold the parameter sets as well as the picture, or a decoder
    // could not start from it.
    media_test::write_file(first, c.frames[0]);
    const std::string count = std::string(MEDIA_FFPROBE) +
                              " -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                              "-of csv=p=0 ";
    int status = 0;
    EXPECT_EQ(std::stoi(run(count + stream, &status)), kFrames);
    EXPECT_EQ(std::stoi(run(count + first, &status)), 1) << "the first key frame decodes alone";
    const std::string raw = dir + "/decoded.yuv";
    run(std::string(MEDIA_FFMPEG) + " -v error -y -i " + stream + " -f rawvideo -pix_fmt yuv420p " + raw, &status);
    ASSERT_EQ(status, 0);
    std::vector<uint8_t> decoded = media_test::read_file(raw);
    const size_t picture = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
    // Exact size: 300 pictures of 1382400 bytes. A single frame lost or repeated by the decoder
    // would also shift the comparison below.
    ASSERT_EQ(decoded.size(), picture * kFrames);
    double worst = 99;
    // Compares each tenth picture, 30 in all, and keeps the lowest value, so one bad picture
    // cannot hide in an average.
    for (int i = 0; i < kFrames; i += 10) {
        std::vector<uint8_t> one(decoded.begin() + i * picture, decoded.begin() + (i + 1) * picture);
        worst = std::min(worst, media_test::psnr(pictures[i], one));
    }
    EXPECT_GT(worst, 35.0);
    run("rm -rf " + dir);
}

INSTANTIATE_TEST_SUITE_P(Streams, EncodedStream,
                         ::testing::Values(Stream{"h264_planar", 0, 0, "h264"}, Stream{"h264_semi_planar", 0, 1, "h264"},
                                           Stream{"h265_planar", 1, 0, "hevc"}),
                         [](const ::testing::TestParamInfo<Stream>& i) { return std::string(i.param.name); });

}  // namespace
