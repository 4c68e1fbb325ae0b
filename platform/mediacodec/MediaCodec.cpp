// The media codec over libavcodec: H.264 and H.265 encoders (libx264,
// libx265), the AAC encoder and the AAC decoder, with the device's state
// machine, its numbered input and output buffers and its configuration
// buffers (parameter sets, AudioSpecificConfig) sent ahead of the stream.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "MediaFormatValues.h"
#include "media/MediaCodecFaults.h"
#include "media/NdkMediaCodec.h"

namespace {

// Runs libavcodec behind an index-based buffer interface, with one lock and one condition variable
// per codec. Configure opens the stream and sizes the inputs, start frees the inputs and queues
// any configuration buffer, and stop tears everything down to the created state. Encoding and
// decoding happen inside the queue call, on the caller's thread, so finished outputs are waiting
// before that call returns. Output slots pass from ready to held to free and are then reused.
// Armed fault counters are shared by the whole process and make chosen calls fail.
constexpr int32_t kColorFormatYuv420Planar = 19;
constexpr int32_t kColorFormatYuv420SemiPlanar = 21;
constexpr int32_t kColorFormatYuv420Flexible = 0x7F420888;
constexpr size_t kInputBufferCount = 4;
// In bytes. For stereo 16-bit PCM this holds 4096 samples per channel, which is four AAC frames of
// 1024.
constexpr size_t kAudioInputCapacity = 16384;

// Failures still to come, by kind. These sit outside any codec's lock and are shared between
// codecs, hence the atomics.
std::array<std::atomic<int>, MEDIACODEC_FAULT_KIND_COUNT> g_faults{};

// Uses up one armed failure and tells whether there was one. With a count of 2, the next two calls
// return true and the third returns false.
bool fault_now(MediaCodecFault kind)
{
    int left = g_faults[kind].load();
    while (left > 0) {
        // A failed exchange reloads left with the current count, so the loop tests again and two
        // threads cannot spend the same failure.
        if (g_faults[kind].compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

enum class Kind { VideoEncoder, AacEncoder, AacDecoder };
enum class State { Created, Configured, Started };

struct Output {
    std::vector<uint8_t> data;
    AMediaCodecBufferInfo info{};
    // True from dequeue until release. Only a held slot gives out its memory or can be released.
    bool held = false;
};

}  // namespace

// The codec's whole state. The entry points take the lock before touching it, and the helpers that
// work on the stream expect it to be held already.
struct AMediaCodec {
    Kind kind;
    std::string mime;
    // Name of the libavcodec encoder for video, null for AAC, which is looked up by codec id
    // instead.
    const char* av_name;
    State state = State::Created;

    std::mutex lock;
    // Shared by threads waiting for inputs and threads waiting for outputs, so it is signalled
    // with notify_all; waking a single thread could pick the wrong sort.
    std::condition_variable changed;

    AVCodecContext* ctx = nullptr;
    // Made only for ADTS input, null otherwise.
    AVCodecParserContext* parser = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    AMediaFormat output_format;

    int32_t width = 0, height = 0, color_format = 0;
    int32_t channels = 0, sample_rate = 0;
    bool adts = false;

    // Sized by configure and not resized until the stream is closed, so a pointer given to the
    // user stays good while the buffer is held.
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<bool> input_held;
    std::deque<size_t> free_inputs;

    // Grows when no slot is free. Growth moves the Output objects but not the bytes their vectors
    // own, so pointers already given out stay valid.
    std::vector<Output> outputs;
    // Slots in the order they were produced, which is the order the user gets them.
    std::deque<size_t> ready_outputs;
    std::vector<size_t> free_outputs;

    // Video: input times by frame number. Audio encoder: PCM not yet a whole
    // frame, and the time of the stream's first sample.
    int64_t frames_in = 0;
    std::map<int64_t, int64_t> frame_times;
    std::vector<int16_t> pcm_pending;
    int64_t samples_in = 0;
    // Time of the first non-empty PCM buffer; -1 means none has come yet.
    int64_t first_time_us = -1;
};

namespace {

// Frees the stream and resets the counters. It also copes with a half-opened stream, since
// configure calls it on failure. The state field is left to the caller.
void close_stream(AMediaCodec* c)
{
    if (c->parser != nullptr) av_parser_close(c->parser);
    avcodec_free_context(&c->ctx);
    av_frame_free(&c->frame);
    av_packet_free(&c->packet);
    // av_parser_close takes the pointer by value and cannot clear it, unlike the three av free
    // calls, which null theirs.
    c->parser = nullptr;
    c->inputs.clear();
    c->input_held.clear();
    c->free_inputs.clear();
    c->outputs.clear();
    c->ready_outputs.clear();
    c->free_outputs.clear();
    c->frame_times.clear();
    c->pcm_pending.clear();
    c->frames_in = c->samples_in = 0;
    c->first_time_us = -1;
    c->output_format.values.clear();
}

// Copies the bytes into a slot, so the caller may reuse or unref its packet straight afterwards.
// Released slots are taken before the list grows.
void push_output(AMediaCodec* c, const uint8_t* data, size_t size, int64_t time_us, uint32_t flags)
{
    size_t slot;
    if (c->free_outputs.empty()) {
        slot = c->outputs.size();
        c->outputs.emplace_back();
    } else {
        slot = c->free_outputs.back();
        c->free_outputs.pop_back();
    }
    Output& out = c->outputs[slot];
    out.data.assign(data, data + size);
    out.info = AMediaCodecBufferInfo{0, static_cast<int32_t>(size), time_us, flags};
    out.held = false;
    c->ready_outputs.push_back(slot);
    c->changed.notify_all();
}

// Turns a packet's pts back into microseconds. Video pts are frame numbers looked up in
// frame_times; audio pts count samples from the first input time. At 48000 Hz, pts 1024 is 21333
// us after the base.
int64_t packet_time_us(AMediaCodec* c, const AVPacket* p)
{
    if (c->kind == Kind::VideoEncoder) {
        auto it = c->frame_times.find(p->pts);
        if (it == c->frame_times.end()) return 0;
        int64_t t = it->second;
        // Drops the match and any earlier frames too, so frames that gave no packet do not pile
        // up. This relies on packets leaving in input order, which holds because B-frames are off.
        c->frame_times.erase(c->frame_times.begin(), std::next(it));
        return t;
    }
    int64_t base = c->first_time_us < 0 ? 0 : c->first_time_us;
    return base + av_rescale(p->pts, 1000000, c->sample_rate);
}

// Takes packets until the encoder has none ready. Run after each accepted frame, it keeps the
// encoder's output from filling up and refusing the next one.
void drain_packets(AMediaCodec* c)
{
    while (avcodec_receive_packet(c->ctx, c->packet) == 0) {
        const uint32_t flags = (c->packet->flags & AV_PKT_FLAG_KEY) ? uint32_t{AMEDIACODEC_BUFFER_FLAG_KEY_FRAME} : 0u;
        push_output(c, c->packet->data, c->packet->size, packet_time_us(c, c->packet), flags);
        av_packet_unref(c->packet);
    }
}

// The end is marked by an empty buffer of its own, not by a flag on the last data buffer.
void deliver_end_of_stream(AMediaCodec* c, int64_t time_us)
{
    push_output(c, nullptr, 0, time_us, AMEDIACODEC_BUFFER_FLAG_END_OF_STREAM);
}

// False when the key is missing or holds another type; the target then keeps its old value.
bool get_required(AMediaFormat* f, const char* key, int32_t* out)
{
    return AMediaFormat_getInt32(f, key, out);
}

// Checks the format, opens the encoder and sizes the inputs. On an error it may leave a context
// behind, which configure frees through close_stream.
media_status_t open_video_encoder(AMediaCodec* c, AMediaFormat* f)
{
    int32_t bitrate = 0, frame_rate = 0, key_interval = 0;
    if (!get_required(f, AMEDIAFORMAT_KEY_WIDTH, &c->width) || !get_required(f, AMEDIAFORMAT_KEY_HEIGHT, &c->height) ||
        !get_required(f, AMEDIAFORMAT_KEY_COLOR_FORMAT, &c->color_format) ||
        !get_required(f, AMEDIAFORMAT_KEY_BIT_RATE, &bitrate) ||
        !get_required(f, AMEDIAFORMAT_KEY_FRAME_RATE, &frame_rate) ||
        !get_required(f, AMEDIAFORMAT_KEY_I_FRAME_INTERVAL, &key_interval))
        return AMEDIA_ERROR_INVALID_PARAMETER;
    // The flexible format is accepted here and read as semi-planar by encode_picture.
    if (c->color_format != kColorFormatYuv420Planar && c->color_format != kColorFormatYuv420SemiPlanar &&
        c->color_format != kColorFormatYuv420Flexible)
        return AMEDIA_ERROR_UNSUPPORTED;
    // Both sides must be even because chroma is halved in each direction. Or-ing them lets one
    // test catch either: 640 | 481 has its lowest bit set.
    if (c->width < 16 || c->height < 16 || c->width > 4096 || c->height > 4096 || (c->width | c->height) & 1 ||
        bitrate < 1 || frame_rate < 1 || frame_rate > 240 || key_interval < 0)
        return AMEDIA_ERROR_UNSUPPORTED;
    const AVCodec* codec = avcodec_find_encoder_by_name(c->av_name);
    if (codec == nullptr) return AMEDIA_ERROR_UNSUPPORTED;
    c->ctx = avcodec_alloc_context3(codec);
    c->ctx->width = c->width;
    c->ctx->height = c->height;
    c->ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, matching the frame numbers that encode_picture uses as pts.
    c->ctx->time_base = AVRational{1, frame_rate};
    c->ctx->framerate = AVRational{frame_rate, 1};
    c->ctx->bit_rate = bitrate;
    c->ctx->rc_max_rate = bitrate;
    // The rate buffer holds one second's worth of bits at the target rate.
    c->ctx->rc_buffer_size = bitrate;
    // The interval is in seconds: 2 at 30 frames per second gives 60. An interval of 0 becomes 1,
    // making each frame a key frame.
    c->ctx->gop_size = std::max(1, key_interval * frame_rate);
    // Without B-frames packets keep the order of the input, which packet_time_us depends on.
    c->ctx->max_b_frames = 0;
    // Parameter sets go ahead of the stream as a configuration buffer, as
    // the device's encoders send them.
    c->ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->ctx->priv_data, "preset", "veryfast", 0);
    av_opt_set(c->ctx->priv_data, "tune", "zerolatency", 0);
    // x265 has its own logger, which the level set through av_log does not govern.
    if (c->mime == "video/hevc") av_opt_set(c->ctx->priv_data, "x265-params", "log-level=error", 0);
    if (avcodec_open2(c->ctx, codec, nullptr) < 0) return AMEDIA_ERROR_UNSUPPORTED;
    AMediaFormat_setString(&c->output_format, AMEDIAFORMAT_KEY_MIME, c->mime.c_str());
    AMediaFormat_setInt32(&c->output_format, AMEDIAFORMAT_KEY_WIDTH, c->width);
    AMediaFormat_setInt32(&c->output_format, AMEDIAFORMAT_KEY_HEIGHT, c->height);
    AMediaFormat_setInt32(&c->output_format, AMEDIAFORMAT_KEY_BIT_RATE, bitrate);
    AMediaFormat_setInt32(&c->output_format, AMEDIAFORMAT_KEY_FRAME_RATE, frame_rate);
    // A full luma plane plus two quarter-size chroma planes: 640x480 needs 460800 bytes.
    c->inputs.assign(kInputBufferCount, std::vector<uint8_t>(static_cast<size_t>(c->width) * c->height * 3 / 2));
    return AMEDIA_OK;
}

// Opens the encoder or the decoder, depending on the codec's kind. Channel count and sample rate
// are required for both, the bit rate only for encoding.
media_status_t open_aac(AMediaCodec* c, AMediaFormat* f)
{
    if (!get_required(f, AMEDIAFORMAT_KEY_CHANNEL_COUNT, &c->channels) ||
        !get_required(f, AMEDIAFORMAT_KEY_SAMPLE_RATE, &c->sample_rate))
        return AMEDIA_ERROR_INVALID_PARAMETER;
    // Defaults for optional keys: a format without a profile passes the check below, and one
    // without the ADTS key means raw AAC packets.
    int32_t profile = 2, is_adts = 0, bitrate = 0;
    AMediaFormat_getInt32(f, AMEDIAFORMAT_KEY_AAC_PROFILE, &profile);
    AMediaFormat_getInt32(f, AMEDIAFORMAT_KEY_IS_ADTS, &is_adts);
    if (c->channels < 1 || c->channels > 2 || c->sample_rate < 8000 || c->sample_rate > 96000 || profile != 2)
        return AMEDIA_ERROR_UNSUPPORTED;
    const bool encoder = c->kind == Kind::AacEncoder;
    if (encoder && (!get_required(f, AMEDIAFORMAT_KEY_BIT_RATE, &bitrate) || bitrate < 1 || is_adts != 0))
        return AMEDIA_ERROR_UNSUPPORTED;
    const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_AAC) : avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return AMEDIA_ERROR_UNSUPPORTED;
    c->ctx = avcodec_alloc_context3(codec);
    c->ctx->sample_rate = c->sample_rate;
    av_channel_layout_default(&c->ctx->ch_layout, c->channels);
    if (encoder) {
        // Planar float is what the encoder takes; encode_pcm converts to it.
        c->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->ctx->bit_rate = bitrate;
        c->ctx->time_base = AVRational{1, c->sample_rate};
        c->ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    } else {
        void* csd = nullptr;
        size_t csd_size = 0;
        if (AMediaFormat_getBuffer(f, AMEDIAFORMAT_KEY_CSD_0, &csd, &csd_size) && csd_size > 0) {
            // Copied because csd points into the caller's format. libavcodec needs the zeroed
            // padding after the data and av_malloc memory, since it frees extradata with the
            // context.
            c->ctx->extradata = static_cast<uint8_t*>(av_mallocz(csd_size + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(c->ctx->extradata, csd, csd_size);
            c->ctx->extradata_size = static_cast<int>(csd_size);
        }
        c->adts = is_adts != 0;
        // ADTS input may split or join frames anywhere, so a parser has to find their bounds.
        if (c->adts) c->parser = av_parser_init(AV_CODEC_ID_AAC);
    }
    if (avcodec_open2(c->ctx, codec, nullptr) < 0) return AMEDIA_ERROR_UNSUPPORTED;
    // The output format names what comes out: the AAC type when encoding, raw PCM when decoding.
    AMediaFormat_setString(&c->output_format, AMEDIAFORMAT_KEY_MIME, encoder ? c->mime.c_str() : "audio/raw");
    AMediaFormat_setInt32(&c->output_format, AMEDIAFORMAT_KEY_CHANNEL_COUNT, c->channels);
    AMediaFormat_setInt32(&c->output_format, AMEDIAFORMAT_KEY_SAMPLE_RATE, c->sample_rate);
    c->inputs.assign(kInputBufferCount, std::vector<uint8_t>(kAudioInputCapacity));
    return AMEDIA_OK;
}

// One picture from the input buffer: planar as it is, semi-planar with its
// interleaved chroma split into the two planes the encoder takes.
media_status_t encode_picture(AMediaCodec* c, const uint8_t* bytes, size_t size, int64_t time_us)
{
    const size_t luma = static_cast<size_t>(c->width) * c->height;
    // A larger buffer is fine and its tail is ignored.
    if (size < luma * 3 / 2) return AMEDIA_ERROR_INVALID_PARAMETER;
    AVFrame* fr = c->frame;
    // Lets go of the previous picture's buffer and resets the fields, which is why format and size
    // are set again each time.
    av_frame_unref(fr);
    fr->format = AV_PIX_FMT_YUV420P;
    fr->width = c->width;
    fr->height = c->height;
    if (av_frame_get_buffer(fr, 0) < 0) return AMEDIA_ERROR_UNKNOWN;
    const int cw = c->width / 2, ch = c->height / 2;
    // Copied row by row because linesize may be wider than the picture for alignment, while the
    // input rows are packed.
    for (int y = 0; y < c->height; ++y)
        std::memcpy(fr->data[0] + y * fr->linesize[0], bytes + static_cast<size_t>(y) * c->width, c->width);
    const uint8_t* chroma = bytes + luma;
    for (int y = 0; y < ch; ++y) {
        uint8_t* u = fr->data[1] + y * fr->linesize[1];
        uint8_t* v = fr->data[2] + y * fr->linesize[2];
        if (c->color_format == kColorFormatYuv420Planar) {
            std::memcpy(u, chroma + static_cast<size_t>(y) * cw, cw);
            // V follows the whole U plane. For 16x16, luma is 256 bytes, U starts at 256 and V at
            // 320, and the picture ends at 384.
            std::memcpy(v, chroma + luma / 4 + static_cast<size_t>(y) * cw, cw);
        } else {
            // An interleaved chroma row is as wide as a luma row: width / 2 pairs, U first.
            const uint8_t* uv = chroma + static_cast<size_t>(y) * c->width;
            for (int x = 0; x < cw; ++x) {
                u[x] = uv[2 * x];
                v[x] = uv[2 * x + 1];
            }
        }
    }
    fr->pts = c->frames_in++;
    // Stored before the frame is sent, as drain_packets below may already ask for this time.
    c->frame_times[fr->pts] = time_us;
    if (avcodec_send_frame(c->ctx, fr) < 0) return AMEDIA_ERROR_UNKNOWN;
    drain_packets(c);
    return AMEDIA_OK;
}

// Whole frames of interleaved 16-bit PCM go to the encoder as planar floats.
void encode_pcm(AMediaCodec* c, bool flush)
{
    // Counted in 16-bit values over all channels: 1024 samples in stereo make 2048. The encoder
    // sets frame_size when it is opened.
    const size_t per_frame = static_cast<size_t>(c->ctx->frame_size) * c->channels;
    // Without flush, a remainder shorter than a frame waits for the next buffer. With flush it is
    // sent too: 3000 values at 2048 per frame give one full frame and one with 952 values and
    // zeros behind them.
    while (c->pcm_pending.size() >= per_frame || (flush && !c->pcm_pending.empty())) {
        // Pads only a short last frame; with enough data the size stays as it is.
        c->pcm_pending.resize(std::max(c->pcm_pending.size(), per_frame), 0);
        AVFrame* fr = c->frame;
        av_frame_unref(fr);
        fr->format = AV_SAMPLE_FMT_FLTP;
        fr->nb_samples = c->ctx->frame_size;
        fr->sample_rate = c->sample_rate;
        av_channel_layout_copy(&fr->ch_layout, &c->ctx->ch_layout);
        if (av_frame_get_buffer(fr, 0) < 0) return;
        for (int ch = 0; ch < c->channels; ++ch) {
            float* dst = reinterpret_cast<float*>(fr->data[ch]);
            // Scales to the range -1 to just under 1: -32768 becomes -1.0 and 16384 becomes 0.5.
            for (int i = 0; i < fr->nb_samples; ++i) dst[i] = c->pcm_pending[i * c->channels + ch] / 32768.0f;
        }
        fr->pts = c->samples_in;
        // Moves on even if the encoder refuses the frame, so later packets keep their place in
        // time.
        c->samples_in += fr->nb_samples;
        c->pcm_pending.erase(c->pcm_pending.begin(), c->pcm_pending.begin() + per_frame);
        if (avcodec_send_frame(c->ctx, fr) == 0) drain_packets(c);
    }
    // A null frame tells the encoder that the stream is over, and it then gives up the packets it
    // held back. It takes no more frames after this.
    if (flush && avcodec_send_frame(c->ctx, nullptr) == 0) drain_packets(c);
}

// Decodes one AAC packet and queues each resulting frame as interleaved 16-bit PCM.
void decode_packet(AMediaCodec* c, const uint8_t* data, int size, int64_t time_us)
{
    AVPacket* p = c->packet;
    av_packet_unref(p);
    // The new packet carries the padding libavcodec reads past the end, which the user's buffer
    // does not promise.
    if (av_new_packet(p, size) < 0) return;
    std::memcpy(p->data, data, size);
    // A packet the decoder cannot take (garbage, a truncated frame) gives no output.
    if (avcodec_send_packet(c->ctx, p) < 0) return;
    while (avcodec_receive_frame(c->ctx, c->frame) == 0) {
        AVFrame* fr = c->frame;
        const int chans = fr->ch_layout.nb_channels;
        std::vector<int16_t> pcm(static_cast<size_t>(fr->nb_samples) * chans);
        for (int i = 0; i < fr->nb_samples; ++i) {
            for (int ch = 0; ch < chans; ++ch) {
                float s = fr->format == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<float*>(fr->data[ch])[i] : 0.0f;
                // Clamped before the cast, as converting an out-of-range float to an integer is
                // undefined. Full scale 1.0 gives 32768 and is held to 32767.
                s = std::clamp(s * 32768.0f, -32768.0f, 32767.0f);
                pcm[static_cast<size_t>(i) * chans + ch] = static_cast<int16_t>(s);
            }
        }
        push_output(c, reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t), time_us, 0);
        // If one packet yields several frames, each starts where the last ended: 1024 samples at
        // 44100 Hz add 23220 us.
        time_us += av_rescale(fr->nb_samples, 1000000, c->sample_rate);
        av_frame_unref(fr);
    }
}

// Without ADTS the input buffer is exactly one packet. With it, the parser cuts the bytes into
// frames and keeps an unfinished one for the next call.
void decode_bytes(AMediaCodec* c, const uint8_t* data, size_t size, int64_t time_us)
{
    if (!c->adts) {
        decode_packet(c, data, static_cast<int>(size), time_us);
        return;
    }
    while (size > 0) {
        uint8_t* out = nullptr;
        int out_size = 0;
        int used = av_parser_parse2(c->parser, c->ctx, &out, &out_size, data, static_cast<int>(size), AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        if (used < 0) return;
        data += used;
        size -= static_cast<size_t>(used);
        // The parser can consume bytes without completing a frame, so out_size may be 0 here.
        if (out_size > 0) decode_packet(c, out, out_size, time_us);
        // No bytes used and no frame out means no progress; without this exit the loop would not
        // end.
        if (used == 0 && out_size == 0) return;
    }
}

// Returns null for a type it does not know, including any video type asked for as a decoder. No
// libavcodec context is made until configure.
AMediaCodec* create_codec(const char* mime, bool encoder)
{
    if (mime == nullptr) return nullptr;
    // The device's codecs print nothing of their own.
    static std::once_flag quiet;
    // The log level belongs to the whole process, so setting it once is enough.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    std::string m = mime;
    Kind kind;
    const char* av_name = nullptr;
    if (encoder && m == "video/avc") {
        kind = Kind::VideoEncoder;
        av_name = "libx264";
    } else if (encoder && m == "video/hevc") {
        kind = Kind::VideoEncoder;
        av_name = "libx265";
    } else if (m == "audio/mp4a-latm") {
        kind = encoder ? Kind::AacEncoder : Kind::AacDecoder;
    } else {
        return nullptr;
    }
    // libx264 and libx265 are optional parts of libavcodec, so a missing one is reported at
    // creation rather than at configure.
    if (av_name != nullptr && avcodec_find_encoder_by_name(av_name) == nullptr) return nullptr;
    AMediaCodec* c = new AMediaCodec();
    c->kind = kind;
    c->mime = m;
    c->av_name = av_name;
    return c;
}

}  // namespace

// Replaces the count left from an earlier call rather than adding to it; zero or less disarms the
// kind. Kinds out of range are ignored.
void MediaCodecFaults_arm(MediaCodecFault kind, int count)
{
    if (kind >= 0 && kind < MEDIACODEC_FAULT_KIND_COUNT) g_faults[kind] = count;
}

void MediaCodecFaults_clear(void)
{
    for (auto& f : g_faults) f = 0;
}

AMediaCodec* AMediaCodec_createEncoderByType(const char* mime) { return create_codec(mime, true); }

AMediaCodec* AMediaCodec_createDecoderByType(const char* mime) { return create_codec(mime, false); }

// Takes no lock, since the lock dies with the codec. The caller must see to it that no other call
// is running or waiting on it. Any state is accepted.
media_status_t AMediaCodec_delete(AMediaCodec* codec)
{
    if (codec == nullptr) return AMEDIA_ERROR_INVALID_OBJECT;
    close_stream(codec);
    delete codec;
    return AMEDIA_OK;
}

media_status_t AMediaCodec_configure(AMediaCodec* c, const AMediaFormat* format, ANativeWindow*, AMediaCrypto*,
                                     uint32_t flags)
{
    if (c == nullptr || format == nullptr) return AMEDIA_ERROR_INVALID_OBJECT;
    std::lock_guard<std::mutex> hold(c->lock);
    // As on the device, only a codec that is not configured takes a configuration.
    if (c->state != State::Created) return AMEDIA_ERROR_INVALID_OPERATION;
    const bool encode = (flags & AMEDIACODEC_CONFIGURE_FLAG_ENCODE) != 0;
    // The encode flag must agree with how the codec was created.
    if (encode != (c->kind != Kind::AacDecoder)) return AMEDIA_ERROR_INVALID_PARAMETER;
    AMediaFormat* f = const_cast<AMediaFormat*>(format);
    const char* mime = nullptr;
    // The MIME type may be left out of the format, but if present it must match the codec's own.
    if (AMediaFormat_getString(f, AMEDIAFORMAT_KEY_MIME, &mime) && c->mime != mime) return AMEDIA_ERROR_INVALID_PARAMETER;
    media_status_t r = c->kind == Kind::VideoEncoder ? open_video_encoder(c, f) : open_aac(c, f);
    // The frame and packet are allocated only if the stream opened. After any failure the stream
    // is closed and the state stays Created, so configure can be tried again.
    if (r != AMEDIA_OK || (c->frame = av_frame_alloc()) == nullptr || (c->packet = av_packet_alloc()) == nullptr) {
        close_stream(c);
        return r != AMEDIA_OK ? r : AMEDIA_ERROR_UNKNOWN;
    }
    c->input_held.assign(c->inputs.size(), false);
    c->state = State::Configured;
    return AMEDIA_OK;
}

media_status_t AMediaCodec_start(AMediaCodec* c)
{
    if (c == nullptr) return AMEDIA_ERROR_INVALID_OBJECT;
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->state != State::Configured) return AMEDIA_ERROR_INVALID_OPERATION;
    c->state = State::Started;
    for (size_t i = 0; i < c->inputs.size(); ++i) c->free_inputs.push_back(i);
    // Queued before any input can be taken, so it comes out ahead of the stream. A decoder's
    // extradata came from the caller and is not sent back.
    if (c->kind != Kind::AacDecoder && c->ctx->extradata_size > 0)
        push_output(c, c->ctx->extradata, static_cast<size_t>(c->ctx->extradata_size), 0,
                    AMEDIACODEC_BUFFER_FLAG_CODEC_CONFIG);
    return AMEDIA_OK;
}

// Also accepted when configured but not started. Every index and buffer pointer the user still has
// becomes invalid, and the codec must be configured again before use.
media_status_t AMediaCodec_stop(AMediaCodec* c)
{
    if (c == nullptr) return AMEDIA_ERROR_INVALID_OBJECT;
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->state == State::Created) return AMEDIA_ERROR_INVALID_OPERATION;
    close_stream(c);
    c->state = State::Created;
    // Wakes threads blocked in the dequeue calls, which see the changed state and return an error.
    c->changed.notify_all();
    return AMEDIA_OK;
}

ssize_t AMediaCodec_dequeueInputBuffer(AMediaCodec* c, int64_t timeoutUs)
{
    if (c == nullptr) return AMEDIA_ERROR_INVALID_OBJECT;
    std::unique_lock<std::mutex> hold(c->lock);
    if (c->state != State::Started) return AMEDIA_ERROR_UNKNOWN;
    // A negative timeout counts as zero, so the call does not block.
    c->changed.wait_for(hold, std::chrono::microseconds(std::max<int64_t>(timeoutUs, 0)),
                        [c] { return !c->free_inputs.empty() || c->state != State::Started; });
    // Checked again because the wait gives up the lock, and a stop may have run meanwhile.
    if (c->state != State::Started) return AMEDIA_ERROR_UNKNOWN;
    if (c->free_inputs.empty()) return AMEDIACODEC_INFO_TRY_AGAIN_LATER;
    size_t idx = c->free_inputs.front();
    c->free_inputs.pop_front();
    c->input_held[idx] = true;
    return static_cast<ssize_t>(idx);
}

uint8_t* AMediaCodec_getInputBuffer(AMediaCodec* c, size_t idx, size_t* out_size)
{
    if (c == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(c->lock);
    // Tested before the fault, so a call that is wrong anyway does not use up an armed failure.
    if (c->state != State::Started || idx >= c->inputs.size() || !c->input_held[idx]) return nullptr;
    if (fault_now(MEDIACODEC_FAULT_INPUT_MEMORY)) return nullptr;
    if (out_size != nullptr) *out_size = c->inputs[idx].size();
    return c->inputs[idx].data();
}

media_status_t AMediaCodec_queueInputBuffer(AMediaCodec* c, size_t idx, off_t offset, size_t size, uint64_t time,
                                            uint32_t flags)
{
    if (c == nullptr) return AMEDIA_ERROR_INVALID_OBJECT;
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->state != State::Started) return AMEDIA_ERROR_INVALID_OPERATION;
    if (idx >= c->inputs.size() || !c->input_held[idx]) return AMEDIA_ERROR_INVALID_PARAMETER;
    const std::vector<uint8_t>& buffer = c->inputs[idx];
    // The offset is checked first so that the subtraction cannot wrap. With a 100-byte buffer and
    // offset 60, size may be at most 40.
    if (offset < 0 || static_cast<size_t>(offset) > buffer.size() || size > buffer.size() - offset)
        return AMEDIA_ERROR_INVALID_PARAMETER;
    // The codec takes the bytes at once (or drops them when it fails); the
    // buffer is free again.
    c->input_held[idx] = false;
    c->free_inputs.push_back(idx);
    c->changed.notify_all();
    // Comes after the buffer is given back, so a refused call still leaves it free and its user no
    // longer holds it.
    if (fault_now(MEDIACODEC_FAULT_QUEUE_INPUT)) return AMEDIA_ERROR_UNKNOWN;
    const uint8_t* bytes = buffer.data() + offset;
    const int64_t time_us = static_cast<int64_t>(time);
    const bool end = (flags & AMEDIACODEC_BUFFER_FLAG_END_OF_STREAM) != 0;
    media_status_t r = AMEDIA_OK;
    switch (c->kind) {
    case Kind::VideoEncoder:
        // An empty buffer is allowed, for instance one that only carries the end flag.
        if (size > 0) r = encode_picture(c, bytes, size, time_us);
        // Flushes the frames still inside the encoder so that they go out before the end marker.
        if (end && avcodec_send_frame(c->ctx, nullptr) == 0) drain_packets(c);
        break;
    case Kind::AacEncoder:
        if (c->first_time_us < 0 && size > 0) c->first_time_us = time_us;
        c->pcm_pending.insert(c->pcm_pending.end(), reinterpret_cast<const int16_t*>(bytes),
                              reinterpret_cast<const int16_t*>(bytes) + size / sizeof(int16_t));
        encode_pcm(c, end);
        break;
    case Kind::AacDecoder:
        if (size > 0) decode_bytes(c, bytes, size, time_us);
        break;
    }
    // Queued last, behind whatever the flush produced. It is sent even if this buffer's own data
    // failed, so a reader waiting for the end still gets it.
    if (end) deliver_end_of_stream(c, time_us);
    return r;
}

// Hands out the oldest ready slot and marks it held; the user must release it by the returned
// index. The same timeout rules apply as for inputs.
ssize_t AMediaCodec_dequeueOutputBuffer(AMediaCodec* c, AMediaCodecBufferInfo* info, int64_t timeoutUs)
{
    if (c == nullptr || info == nullptr) return AMEDIA_ERROR_INVALID_OBJECT;
    std::unique_lock<std::mutex> hold(c->lock);
    if (c->state != State::Started) return AMEDIA_ERROR_UNKNOWN;
    c->changed.wait_for(hold, std::chrono::microseconds(std::max<int64_t>(timeoutUs, 0)),
                        [c] { return !c->ready_outputs.empty() || c->state != State::Started; });
    if (c->state != State::Started) return AMEDIA_ERROR_UNKNOWN;
    if (c->ready_outputs.empty()) return AMEDIACODEC_INFO_TRY_AGAIN_LATER;
    size_t slot = c->ready_outputs.front();
    c->ready_outputs.pop_front();
    c->outputs[slot].held = true;
    *info = c->outputs[slot].info;
    return static_cast<ssize_t>(slot);
}

uint8_t* AMediaCodec_getOutputBuffer(AMediaCodec* c, size_t idx, size_t* out_size)
{
    if (c == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(c->lock);
    // No state check is needed: stop empties the slots, so any index fails afterwards.
    if (idx >= c->outputs.size() || !c->outputs[idx].held) return nullptr;
    if (fault_now(MEDIACODEC_FAULT_OUTPUT_MEMORY)) return nullptr;
    Output& out = c->outputs[idx];
    if (out_size != nullptr) *out_size = out.data.size();
    // An empty buffer still has memory, as on the device.
    if (out.data.capacity() == 0) out.data.reserve(1);
    return out.data.data();
}

// Available once configured, without waiting for output. The result is a copy, so it outlives a
// stop.
AMediaFormat* AMediaCodec_getOutputFormat(AMediaCodec* c)
{
    if (c == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->state == State::Created || fault_now(MEDIACODEC_FAULT_OUTPUT_FORMAT)) return nullptr;
    return new AMediaFormat{c->output_format.values, {}};
}

media_status_t AMediaCodec_releaseOutputBuffer(AMediaCodec* c, size_t idx, bool)
{
    if (c == nullptr) return AMEDIA_ERROR_INVALID_OBJECT;
    std::lock_guard<std::mutex> hold(c->lock);
    if (idx >= c->outputs.size() || !c->outputs[idx].held) return AMEDIA_ERROR_INVALID_PARAMETER;
    c->outputs[idx].held = false;
    // Clearing keeps the vector's capacity, so a reused slot seldom needs new memory.
    c->outputs[idx].data.clear();
    c->free_outputs.push_back(idx);
    return AMEDIA_OK;
}

// Counts buffers dequeued but not yet queued back. It falls to 0 after a stop, which empties the
// list. The codec must not be null.
size_t MediaCodec_heldInputs(AMediaCodec* c)
{
    std::lock_guard<std::mutex> hold(c->lock);
    return static_cast<size_t>(std::count(c->input_held.begin(), c->input_held.end(), true));
}

size_t MediaCodec_heldOutputs(AMediaCodec* c)
{
    std::lock_guard<std::mutex> hold(c->lock);
    return static_cast<size_t>(
        std::count_if(c->outputs.begin(), c->outputs.end(), [](const Output& out) { return out.held; }));
}
