// The media codec layer: the device's state machine, configuration buffers
// ahead of the stream, and buffers handed out and given back by index.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/MediaCodecFaults.h"
#include "media/NdkMediaCodec.h"

namespace {

// A complete 64 x 48 format in which only the colour value varies, so a refusal by configure can
// be traced to it. The caller owns the result and has to delete it.
AMediaFormat* video_format(int32_t color)
{
    AMediaFormat* f = AMediaFormat_new();
    AMediaFormat_setString(f, AMEDIAFORMAT_KEY_MIME, "video/avc");
    AMediaFormat_setInt32(f, AMEDIAFORMAT_KEY_WIDTH, 64);
    AMediaFormat_setInt32(f, AMEDIAFORMAT_KEY_HEIGHT, 48);
    AMediaFormat_setInt32(f, AMEDIAFORMAT_KEY_COLOR_FORMAT, color);
    AMediaFormat_setInt32(f, AMEDIAFORMAT_KEY_BIT_RATE, 200000);
    AMediaFormat_setInt32(f, AMEDIAFORMAT_KEY_FRAME_RATE, 30);
    AMediaFormat_setInt32(f, AMEDIAFORMAT_KEY_I_FRAME_INTERVAL, 1);
    return f;
}

// Walks one encoder through its states, checking at each point which call is refused.
TEST(MediaCodec, a_configured_codec_takes_no_second_configuration_until_stopped)
{
    AMediaCodec* c = AMediaCodec_createEncoderByType("video/avc");
    ASSERT_NE(c, nullptr);
    AMediaFormat* planar = video_format(19);
    AMediaFormat* semi = video_format(21);
    // Nothing has been configured yet, so there is nothing to start.
    EXPECT_EQ(AMediaCodec_start(c), AMEDIA_ERROR_INVALID_OPERATION);
    EXPECT_EQ(AMediaCodec_configure(c, planar, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE), AMEDIA_OK);
    // The same format is accepted after the stop below, which shows that this refusal comes from
    // the codec's state and not from the format.
    EXPECT_EQ(AMediaCodec_configure(c, semi, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE),
              AMEDIA_ERROR_INVALID_OPERATION);
    // Stop succeeds on a codec that was configured but not started, and opens the way for a new
    // configuration.
    EXPECT_EQ(AMediaCodec_stop(c), AMEDIA_OK);
    EXPECT_EQ(AMediaCodec_configure(c, semi, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE), AMEDIA_OK);
    EXPECT_EQ(AMediaCodec_start(c), AMEDIA_OK);
    EXPECT_EQ(AMediaCodec_start(c), AMEDIA_ERROR_INVALID_OPERATION);
    AMediaFormat_delete(planar);
    AMediaFormat_delete(semi);
    AMediaCodec_delete(c);
}

TEST(MediaCodec, formats_without_a_key_or_of_an_unknown_colour_are_refused)
{
    AMediaCodec* c = AMediaCodec_createEncoderByType("video/avc");
    // Complete except for the colour value, so the answer is UNSUPPORTED and not
    // INVALID_PARAMETER.
    AMediaFormat* f = video_format(42);
    EXPECT_EQ(AMediaCodec_configure(c, f, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE), AMEDIA_ERROR_UNSUPPORTED);
    AMediaFormat_delete(f);
    // Only a width is set; the absent keys give the other error code.
    f = AMediaFormat_new();
    AMediaFormat_setInt32(f, AMEDIAFORMAT_KEY_WIDTH, 64);
    EXPECT_EQ(AMediaCodec_configure(c, f, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE),
              AMEDIA_ERROR_INVALID_PARAMETER);
    AMediaFormat_delete(f);
    AMediaCodec_delete(c);
    // Creation reports failure by a null pointer, both for a decoder of this type and for an
    // unknown type.
    EXPECT_EQ(AMediaCodec_createDecoderByType("video/avc"), nullptr);
    EXPECT_EQ(AMediaCodec_createEncoderByType("video/x-unknown"), nullptr);
}

// Follows a single frame through the encoder: one input buffer queued, two output buffers back.
TEST(MediaCodec, the_parameter_sets_come_first_as_a_configuration_buffer_then_a_key_frame)
{
    AMediaCodec* c = AMediaCodec_createEncoderByType("video/avc");
    AMediaFormat* f = video_format(21);
    ASSERT_EQ(AMediaCodec_configure(c, f, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE), AMEDIA_OK);
    ASSERT_EQ(AMediaCodec_start(c), AMEDIA_OK);
    ssize_t in = AMediaCodec_dequeueInputBuffer(c, 5000);
    ASSERT_GE(in, 0);
    size_t capacity = 0;
    uint8_t* mem = AMediaCodec_getInputBuffer(c, in, &capacity);
    // 64 * 48 = 3072 bytes of luma and half as many of chroma make 4608.
    ASSERT_EQ(capacity, 64u * 48 * 3 / 2);
    // A uniform picture is enough here, because the checks look at flags, order and timestamps and
    // not at image content.
    std::memset(mem, 128, capacity);
    ASSERT_EQ(AMediaCodec_queueInputBuffer(c, in, 0, capacity, 33333, 0), AMEDIA_OK);

    AMediaCodecBufferInfo info;
    ssize_t out = AMediaCodec_dequeueOutputBuffer(c, &info, 40000);
    ASSERT_GE(out, 0);
    EXPECT_EQ(info.flags, uint32_t{AMEDIACODEC_BUFFER_FLAG_CODEC_CONFIG});
    size_t size = 0;
    const uint8_t* csd = AMediaCodec_getOutputBuffer(c, out, &size);
    ASSERT_GE(size, 5u);
    // A four-byte start code puts the NAL header at index 4, hence the size check of at least 5.
    // Its low five bits are the unit type, and 7 is a sequence parameter set: 0x67 & 0x1f = 7.
    EXPECT_EQ(csd[4] & 0x1f, 7) << "a sequence parameter set first";
    EXPECT_EQ(MediaCodec_heldOutputs(c), 1u);
    EXPECT_EQ(AMediaCodec_releaseOutputBuffer(c, out, false), AMEDIA_OK);
    // The first release gave the index back, so it no longer names a held buffer.
    EXPECT_EQ(AMediaCodec_releaseOutputBuffer(c, out, false), AMEDIA_ERROR_INVALID_PARAMETER);

    out = AMediaCodec_dequeueOutputBuffer(c, &info, 40000);
    ASSERT_GE(out, 0);
    // Compared for equality, not as a bit test: no other flag may be set on this buffer.
    EXPECT_EQ(info.flags, uint32_t{AMEDIACODEC_BUFFER_FLAG_KEY_FRAME});
    EXPECT_EQ(info.presentationTimeUs, 33333);
    AMediaCodec_releaseOutputBuffer(c, out, false);
    // The one queued frame has been used up, so a further wait ends without a buffer.
    EXPECT_EQ(AMediaCodec_dequeueOutputBuffer(c, &info, 1000), AMEDIACODEC_INFO_TRY_AGAIN_LATER);
    AMediaFormat_delete(f);
    AMediaCodec_delete(c);
}

TEST(MediaCodec, an_input_buffer_not_given_back_is_missing_from_the_next_dequeues)
{
    AMediaCodec* c = AMediaCodec_createEncoderByType("video/avc");
    AMediaFormat* f = video_format(19);
    AMediaCodec_configure(c, f, nullptr, nullptr, AMEDIACODEC_CONFIGURE_FLAG_ENCODE);
    AMediaCodec_start(c);
    // Four dequeues without waiting take every input buffer; none is queued back, so the fifth has
    // nothing to return.
    for (int i = 0; i < 4; ++i) EXPECT_GE(AMediaCodec_dequeueInputBuffer(c, 0), 0);
    EXPECT_EQ(MediaCodec_heldInputs(c), 4u);
    EXPECT_EQ(AMediaCodec_dequeueInputBuffer(c, 1000), AMEDIACODEC_INFO_TRY_AGAIN_LATER);
    // One armed fault makes just the next request for input memory fail. The buffer stays held,
    // and the second request for the same index succeeds.
    MediaCodecFaults_arm(MEDIACODEC_FAULT_INPUT_MEMORY, 1);
    EXPECT_EQ(AMediaCodec_getInputBuffer(c, 0, nullptr), nullptr);
    EXPECT_NE(AMediaCodec_getInputBuffer(c, 0, nullptr), nullptr);
    EXPECT_EQ(AMediaCodec_queueInputBuffer(c, 0, 0, 0, 0, 0), AMEDIA_OK);
    // Index 0 is the only buffer given back, so it has to be the one that comes out again.
    EXPECT_EQ(AMediaCodec_dequeueInputBuffer(c, 0), 0);
    AMediaFormat_delete(f);
    AMediaCodec_delete(c);
}

TEST(MediaCodec, the_format_text_names_every_value)
{
    AMediaFormat* f = AMediaFormat_new();
    AMediaFormat_setString(f, AMEDIAFORMAT_KEY_MIME, "audio/mp4a-latm");
    AMediaFormat_setInt32(f, AMEDIAFORMAT_KEY_SAMPLE_RATE, 44100);
    const uint8_t csd[] = {0x12, 0x10};
    AMediaFormat_setBuffer(f, AMEDIAFORMAT_KEY_CSD_0, csd, sizeof csd);
    // Entries appear in name order, not in the order they were set: csd-0 was set last and comes
    // first. Byte buffers show only their length.
    EXPECT_STREQ(AMediaFormat_toString(f), "csd-0: data(2 bytes), mime: string(audio/mp4a-latm), sample-rate: int32(44100)");
    void* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(AMediaFormat_getBuffer(f, AMEDIAFORMAT_KEY_CSD_0, &data, &size));
    EXPECT_EQ(size, 2u);
    int32_t v = 0;
    EXPECT_FALSE(AMediaFormat_getInt32(f, AMEDIAFORMAT_KEY_MIME, &v));
    AMediaFormat_delete(f);
}

}  // namespace
