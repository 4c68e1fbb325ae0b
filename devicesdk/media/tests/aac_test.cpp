// The AAC encoder and decoder: their tables of refusals, the ADTS header and
// AudioSpecificConfig bytes, buffers given back on every path, and what they
// write and read against faad and ffmpeg.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "AudioDecoder.h"
#include "AudioEncoder.h"
#include "media/MediaCodecFaults.h"
#include "media_test_support.h"

namespace {

using media_test::run;

// Holds no lock: the tests read it straight after AudioEncoderProcess returns, so the frames of a
// call must have been delivered by then.
struct Collected {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> pts;
};

// The untyped first argument lets one AacInitParams serve encoder and decoder alike, so the
// callback casts to the record of the library it was given to. The bytes are copied, which keeps
// the frames usable after the encoder has been destroyed.
void collect(const void* out, void* priv)
{
    const AEncOutputData* o = static_cast<const AEncOutputData*>(out);
    Collected* c = static_cast<Collected*>(priv);
    c->frames.emplace_back(o->buffer, o->buffer + o->length);
    c->pts.push_back(o->pts);
}

// The fixed values are codec type 0, 16-bit samples and store type 0. The refusal cases below
// spell the record out when they need to change one of them.
AacInitParams init_params(int32_t channels, int32_t rate, Collected* c)
{
    return AacInitParams{0, channels, rate, 16, 0, c, collect};
}

class Aac : public ::testing::Test {
protected:
    // Armed faults are state outside the fixture, so one left over from a failed test would
    // otherwise strike the next test's codec.
    void TearDown() override { MediaCodecFaults_clear(); }

    // Uses EXPECT and not ASSERT because a fatal gtest assertion can stand only in a function
    // returning void. A failed creation is therefore reported, but the run carries on with the
    // handle as it is.
    AEncHandle* encoder(int32_t channels, int32_t rate, Collected* c)
    {
        AacInitParams init = init_params(channels, rate, c);
        AEncHandle* h = nullptr;
        EXPECT_EQ(AudioEncoderCreate(&h, &init), 0);
        AEncCfgParams cfg{128000, 128000, 0};
        EXPECT_EQ(AudioEncoderConfigure(h, &cfg), 0);
        return h;
    }

    // PCM in 10 ms writes; the frames each write collects.
    void encode(AEncHandle* h, const std::vector<int16_t>& pcm, int rate, int channels)
    {
        // Counts samples over all channels: 44100 Hz stereo gives 441 * 2 = 882 samples, or 1764
        // bytes, per write. The last write is cut to what is left.
        const size_t step = static_cast<size_t>(rate / 100) * channels;
        for (size_t i = 0; i < pcm.size(); i += step) {
            const size_t n = std::min(step, pcm.size() - i);
            // The time is in microseconds and comes from the sample position, not from adding up
            // steps, so rounding does not build up: i = 882 in stereo is frame 441, and 441 *
            // 1000000 / 44100 = 10000.
            AEncInputData in{reinterpret_cast<const uint8_t*>(&pcm[i]), static_cast<int32_t>(n * 2),
                             static_cast<int64_t>(i / channels) * 1000000 / rate};
            ASSERT_EQ(AudioEncoderProcess(h, &in), 0);
        }
    }
};

// Runs one table through both libraries. A refusal is the library's base plus the table's code, so
// the same bad record gives -100000 + want from the encoder and -200000 + want from the decoder,
// while success is 0 in both.
TEST_F(Aac, creation_records_are_checked_by_both_libraries_with_their_bases)
{
    Collected c;
    struct Case {
        AacInitParams init;
        int want;  // below the library's base
    } cases[] = {
        {init_params(2, 44100, &c), 0},
        {init_params(1, 8000, &c), 0},
        {init_params(3, 44100, &c), AAC_ERR_CHANNELS},
        {init_params(0, 44100, &c), AAC_ERR_CHANNELS},
        {{0, 2, 44100, 24, 0, &c, collect}, AAC_ERR_BIT_WIDTH},
        {{0, 2, 44100, 16, 1, &c, collect}, AAC_ERR_STORE_TYPE},
        {{0, 2, 44100, 16, 2, &c, collect}, AAC_ERR_STORE_TYPE},
        {init_params(2, 96000, &c), AAC_ERR_SAMPLE_RATE},
        {init_params(2, 7350, &c), AAC_ERR_SAMPLE_RATE},
        {{1, 2, 44100, 16, 0, &c, collect}, AAC_ERR_CODEC_TYPE},
    };
    for (const Case& k : cases) {
        const int enc_want = k.want == 0 ? 0 : -100000 + k.want, dec_want = k.want == 0 ? 0 : -200000 + k.want;
        AEncHandle* e = nullptr;
        ADecHandle* d = nullptr;
        EXPECT_EQ(AudioEncoderCreate(&e, &k.init), enc_want) << k.init.channels << " " << k.init.sampleRate;
        EXPECT_EQ(AudioDecoderCreate(&d, &k.init), dec_want) << k.init.channels << " " << k.init.sampleRate;
        if (e != nullptr) {
            EXPECT_EQ(AudioEncoderDestory(&e), 0);
        }
        if (d != nullptr) {
            EXPECT_EQ(AudioDecoderDestroy(&d), 0);
        }
        // Holds on both paths: a refused creation must leave the null pointer alone, and a
        // successful one is followed by a destroy that must reset it.
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(d, nullptr);
    }
    // The encoder hands every frame to the callback: it takes none without one.
    AacInitParams silent = init_params(2, 44100, &c);
    silent.pfnOut = nullptr;
    AEncHandle* e = nullptr;
    EXPECT_EQ(AudioEncoderCreate(&e, &silent), -100000);
    EXPECT_EQ(AudioEncoderDestory(nullptr), -100000);
    EXPECT_EQ(AudioDecoderDestroy(nullptr), -200000);

    AudioEncAbility rows[1];
    int32_t count = 0;
    EXPECT_EQ(AudioEncoderGetAbility(rows, 0, &count), -100001);
    EXPECT_EQ(AudioDecoderGetAbility(rows, 0, &count), -200001);
    // A marker value: if the query wrote the whole row, 77 would be gone and the check on attr9
    // below would fail.
    rows[0].attr9 = 77;
    ASSERT_EQ(AudioEncoderGetAbility(rows, 1, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(rows[0].maxSampleRate, 48000);
    EXPECT_EQ(rows[0].attr8, 100);
    EXPECT_EQ(rows[0].attr9, 77) << "the tenth field is not written";
}

TEST_F(Aac, configurations_are_checked_and_the_rate_control_becomes_constant)
{
    struct Case {
        AEncCfgParams cfg;
        int want;
    } cases[] = {
        {{128000, 128000, 0}, 0},
        {{128000, 128000, 7}, 0},
        {{128000, 192000, 1}, 0},
        {{0, 128000, 0}, -100008},
        {{128000, 127999, 0}, -100008},
    };
    // The loop variable is a non-const reference because CheckCfgParams rewrites rcType in place:
    // 7 and 1 go in and 0 comes out. The last row sits one below the limit, since maxBitrate may
    // equal bitrate but not be less.
    for (Case& k : cases) {
        EXPECT_EQ(CheckCfgParams(&k.cfg), k.want) << k.cfg.bitrate << " " << k.cfg.maxBitrate;
        EXPECT_EQ(k.cfg.rcType, 0);
    }
}

TEST_F(Aac, header_and_configuration_bytes)
{
    uint8_t head[7];
    // The length passed in covers header and payload, 371 + 7 = 378, and is split over three
    // bytes: the top two bits are 0 in 0x80, 378 >> 3 = 47 is 0x2F, and 378 & 7 = 2 fills the top
    // three bits of 0x5F. In 0x50 the profile is stored as 2 - 1 = 1, followed by rate index 4 for
    // 44100 Hz.
    AddAdtsHead(2, GetSampleIndex(44100), 2, head, 371 + 7);
    EXPECT_EQ(std::vector<uint8_t>(head, head + 7), (std::vector<uint8_t>{0xFF, 0xF9, 0x50, 0x80, 0x2F, 0x5F, 0xFC}));
    // The index table reaches further than creation does: 96000 Hz has index 0 here, yet the
    // creation test expects it to be refused.
    EXPECT_EQ(GetSampleIndex(96000), 0);
    EXPECT_EQ(GetSampleIndex(8000), 11);
    EXPECT_EQ(GetSampleIndex(7350), -100006);
    EXPECT_EQ(ADecGetSampleIndex(7350), -200006);

    // The two bytes pack five bits of object type, four of rate index and four of channels, then
    // three zero bits. For 44100 Hz stereo that is 00010 0100 0010 000, which reads 0x12 0x10;
    // 48000 Hz mono has index 3 and one channel, giving 0x11 0x88.
    struct Case {
        int32_t rate, channels;
        std::vector<uint8_t> csd;
    } cases[] = {{44100, 2, {0x12, 0x10}}, {48000, 1, {0x11, 0x88}}, {8000, 2, {0x15, 0x90}}};
    for (const Case& k : cases) {
        Collected c;
        AacInitParams init = init_params(k.channels, k.rate, &c);
        AMediaFormat* f = AMediaFormat_new();
        ASSERT_EQ(ADecBuildConfigureString(&init, f), 0);
        void* data = nullptr;
        size_t size = 0;
        ASSERT_TRUE(AMediaFormat_getBuffer(f, AMEDIAFORMAT_KEY_CSD_0, &data, &size));
        // The bytes belong to the format, so they are compared before AMediaFormat_delete.
        const uint8_t* b = static_cast<const uint8_t*>(data);
        EXPECT_EQ(std::vector<uint8_t>(b, b + size), k.csd) << k.rate << " Hz, " << k.channels << " channels";
        AMediaFormat_delete(f);
    }
}

TEST_F(Aac, frames_carry_the_input_time_less_ten_and_the_first_is_a_real_frame)
{
    Collected c;
    AEncHandle* h = encoder(2, 44100, &c);
    // A single write of 0.09 s is a little under four AAC frames of 1024 samples, enough for the
    // codec to give output within this one call. All frames of the call share its input time: 1000
    // in, 990 out.
    std::vector<int16_t> pcm = media_test::sine_pcm(44100, 2, 1000, 0.09);
    AEncInputData in{reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2), 1000};
    ASSERT_EQ(AudioEncoderProcess(h, &in), 0);
    ASSERT_FALSE(c.frames.empty());
    for (int64_t pts : c.pts) EXPECT_EQ(pts, 990);
    // The codec's AudioSpecificConfig (2 to 5 bytes) is no frame of its own.
    EXPECT_GT(c.frames[0].size(), 7u + 16u);
    EXPECT_EQ(c.frames[0][0], 0xFF);
    EXPECT_EQ(MediaCodec_heldOutputs(h->codec), 0u);
    AudioEncoderDestory(&h);
}

TEST_F(Aac, failed_inputs_and_outputs_give_their_buffers_back)
{
    Collected c;
    AEncHandle* h = encoder(2, 44100, &c);
    std::vector<int16_t> pcm = media_test::sine_pcm(44100, 2, 1000, 0.01);
    AEncInputData in{reinterpret_cast<const uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2), 0};
    // More bytes than an input buffer holds: the copy's own code, every time.
    std::vector<int16_t> big(20000, 0);
    AEncInputData too_big{reinterpret_cast<const uint8_t*>(big.data()), 40000, 0};
    // Repeated so that a buffer kept by each failed call would add up; the normal write that
    // follows then shows that the codec still has one to give.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(AudioEncoderProcess(h, &too_big), 34);
    EXPECT_EQ(AudioEncoderProcess(h, &in), 0) << "no input buffer was lost";
    // Armed for five calls and used up by exactly five, so the output faults below meet an encoder
    // whose input works again.
    MediaCodecFaults_arm(MEDIACODEC_FAULT_INPUT_MEMORY, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(AudioEncoderProcess(h, &in), -100011);
    MediaCodecFaults_arm(MEDIACODEC_FAULT_OUTPUT_MEMORY, 1);
    // The output faults need a write long enough to yield frames: 0.01 s is 441 samples per
    // channel, less than half an AAC frame.
    std::vector<int16_t> more = media_test::sine_pcm(44100, 2, 1000, 0.09);
    AEncInputData frames_in{reinterpret_cast<const uint8_t*>(more.data()), static_cast<int32_t>(more.size() * 2), 0};
    EXPECT_EQ(AudioEncoderProcess(h, &frames_in), -100012);
    EXPECT_EQ(MediaCodec_heldOutputs(h->codec), 0u);
    MediaCodecFaults_arm(MEDIACODEC_FAULT_OUTPUT_FORMAT, 1);
    EXPECT_EQ(AudioEncoderProcess(h, &frames_in), 0);
    EXPECT_EQ(MediaCodec_heldOutputs(h->codec), 0u);
    // The stream did not end: later PCM still comes out.
    c.frames.clear();
    EXPECT_EQ(AudioEncoderProcess(h, &frames_in), 0);
    EXPECT_FALSE(c.frames.empty());
    EXPECT_EQ(MediaCodec_heldInputs(h->codec), 0u);
    AudioEncoderDestory(&h);

    ADecHandle* d = nullptr;
    AacInitParams init = init_params(2, 44100, &c);
    ASSERT_EQ(AudioDecoderCreate(&d, &init), 0);
    MediaCodecFaults_arm(MEDIACODEC_FAULT_QUEUE_INPUT, 1);
    // The bytes start like an ADTS header whose length field says (0x01 << 3) | (0x7F >> 5) = 11,
    // while just ten bytes are handed over.
    const uint8_t garbage[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 1, 2, 3};
    ADecInputData bs{garbage, sizeof garbage, 0};
    EXPECT_EQ(AudioDecoderProcess(d, &bs), 0) << "an input the codec refused still collects";
    EXPECT_EQ(AudioDecoderProcess(d, &bs), 0) << "garbage gives no PCM and no failure";
    EXPECT_EQ(MediaCodec_heldInputs(d->codec), 0u);
    // An empty input is refused with the same code as a null argument, although its pointer is
    // valid.
    ADecInputData empty{garbage, 0, 0};
    EXPECT_EQ(AudioDecoderProcess(d, &empty), -200000);
    AudioDecoderDestroy(&d);
}

// Ten seconds of a 1 kHz tone: faad decodes the ADTS stream and finds 1 kHz.
TEST_F(Aac, faad_decodes_the_encoded_tone_at_its_frequency)
{
    Collected c;
    AEncHandle* h = encoder(2, 44100, &c);
    encode(h, media_test::sine_pcm(44100, 2, 1000, 10), 44100, 2);
    AudioEncoderDestory(&h);
    std::vector<uint8_t> adts;
    for (const auto& f : c.frames) adts.insert(adts.end(), f.begin(), f.end());
    const std::string dir = media_test::temp_dir("aenc");
    media_test::write_file(dir + "/tone.aac", adts);
    int status = 0;
    run(std::string(MEDIA_FAAD) + " -q -o " + dir + "/tone.wav " + dir + "/tone.aac 2>&1", &status);
    ASSERT_EQ(status, 0);
    int channels = 0, rate = 0;
    std::vector<int16_t> pcm = media_test::read_wav(dir + "/tone.wav", &channels, &rate);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(rate, 44100);
    // Asks for nine of the ten seconds, counted over both channels, because the codec may hold
    // back or add some samples at the ends.
    EXPECT_GT(pcm.size(), 2u * 44100 * 9);
    EXPECT_NEAR(media_test::dominant_hz(pcm, channels, rate, 900, 1100), 1000.0, 5.0);
    run("rm -rf " + dir);
}

// ADTS from an independent encoder: the decoder's PCM against faad's.
TEST_F(Aac, the_decoder_agrees_with_faad_on_a_stream_from_ffmpeg)
{
    const std::string dir = media_test::temp_dir("adec");
    // Two sweeps, so that no shift but the true one lines the channels up.
    std::vector<int16_t> tone(48000 * 3 * 2);
    for (size_t i = 0; i < tone.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 48000;
        // The phase 200t + 300t² makes the left pitch rise from 200 Hz to 2000 Hz over the three
        // seconds, while 3000t - 400t² makes the right one fall from 3000 Hz to 600 Hz.
        tone[2 * i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * (200 * t + 300 * t * t)));
        tone[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * (3000 * t - 400 * t * t)));
    }
    media_test::write_file(dir + "/in.pcm", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(tone.data()),
                                                                 reinterpret_cast<uint8_t*>(tone.data() + tone.size())));
    int status = 0;
    run(std::string(MEDIA_FFMPEG) + " -v error -y -f s16le -ar 48000 -ac 2 -i " + dir + "/in.pcm -c:a aac -b:a 128k -f adts " +
            dir + "/in.aac",
        &status);
    ASSERT_EQ(status, 0);
    run(std::string(MEDIA_FAAD) + " -q -o " + dir + "/faad.wav " + dir + "/in.aac 2>&1", &status);
    ASSERT_EQ(status, 0);
    int channels = 0, rate = 0;
    std::vector<int16_t> reference = media_test::read_wav(dir + "/faad.wav", &channels, &rate);

    struct Pcm {
        std::vector<int16_t> samples;
    } out;
    // A lambda without captures turns into the plain function pointer the library takes, so the
    // sample store has to travel through priv. length counts bytes, hence the halving for 16-bit
    // samples.
    AacInitParams init{0, 2, 48000, 16, 0, &out, [](const void* o, void* priv) {
                           const ADecOutputData* d = static_cast<const ADecOutputData*>(o);
                           auto* s = &static_cast<Pcm*>(priv)->samples;
                           const int16_t* p = reinterpret_cast<const int16_t*>(d->buffer);
                           s->insert(s->end(), p, p + d->length / 2);
                       }};
    ADecHandle* d = nullptr;
    ASSERT_EQ(AudioDecoderCreate(&d, &init), 0);
    std::vector<uint8_t> adts = media_test::read_file(dir + "/in.aac");
    // Pieces that cut frames apart, as a socket would hand them over.
    for (size_t i = 0; i < adts.size(); i += 500) {
        // At 128 kb/s and 48000 Hz a frame averages 128000 / 8 * 1024 / 48000 = 341 bytes, so a
        // 500-byte piece usually ends inside one. The decoder has to keep the rest until the next
        // call.
        ADecInputData in{&adts[i], static_cast<int32_t>(std::min<size_t>(500, adts.size() - i)), 0};
        ASSERT_EQ(AudioDecoderProcess(d, &in), 0);
    }
    AudioDecoderDestroy(&d);
    ASSERT_GT(out.samples.size(), tone.size() * 9 / 10);
    // The two decoders may start at different offsets, so up to 2048 samples per channel, two AAC
    // frames, are tried in both directions before the comparison.
    EXPECT_GT(media_test::best_snr_db(reference, out.samples, 2, 2048), 40.0);
    run("rm -rf " + dir);
}

}  // namespace
