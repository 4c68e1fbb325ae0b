// Encode time of the media libraries against the ffmpeg command encoding
// the same pictures and PCM with the same settings.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "AudioEncoder.h"
#include "VideoEncoder.h"
#include "media_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Shared by the encoder's output thread, which counts, and the measuring thread, which waits;
// count is touched only under lock. It must outlive the encoder, which holds a pointer to it as
// priv.
struct Frames {
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
};

// Returns the seconds from the first picture handed in to the last frame handed out, or -1 if the
// encoder cannot be created or configured.
double encode_video(int codec, const std::vector<std::vector<uint8_t>>& pictures, int width, int height)
{
    Frames frames;
    VEncInitParams init{codec, 0, width, height, 0, &frames, [](const VEncOutputData*, void* priv) {
                            Frames* f = static_cast<Frames*>(priv);
                            std::lock_guard<std::mutex> hold(f->lock);
                            ++f->count;
                            f->arrived.notify_all();
                        }};
    VEncHandle* h = nullptr;
    if (VideoEncoderCreate(&h, &init) != 0) return -1;
    VEncCfgParams cfg{30, 30, 4000000, 4000000, 0};
    if (VideoEncoderConfigure(h, &cfg) != 0) return -1;
    // Starts after creation and configuration, so codec set-up is left out, whereas the ffmpeg
    // time covers its whole process, including start-up and reading the file.
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < pictures.size(); ++i) {
        VEncInputData in{pictures[i].data(), width, height, width, static_cast<int64_t>(i) * 33333};
        // VENC_ERR_INPUT means that the codec took no picture this time, so the same one is
        // offered again at once. The time spent spinning here belongs to the measurement.
        while (VideoEncoderProcess(h, &in) == VENC_ERR_INPUT) {
        }
    }
    {
        std::unique_lock<std::mutex> hold(frames.lock);
        // The encoder still works on pictures after the last call has returned, so the clock runs
        // until one output per picture has arrived. The predicate also covers frames that came
        // before the wait began.
        frames.arrived.wait(hold, [&] { return frames.count >= static_cast<int>(pictures.size()); });
    }
    // Read before the destroy, so that tear-down is not counted.
    const double t = seconds_since(start);
    VideoEncoderDestory(&h);
    return t;
}

// Measures wall time around the shell and the command; a non-zero exit gives -1 in place of a
// time.
double run_timed(const std::string& command)
{
    const Clock::time_point start = Clock::now();
    int status = 0;
    media_test::run(command, &status);
    return status == 0 ? seconds_since(start) : -1;
}

}  // namespace

int main()
{
    constexpr int kWidth = 1280, kHeight = 720, kFrames = 120;
    const std::string dir = media_test::temp_dir("media_bench");
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint8_t> raw;
    for (int i = 0; i < kFrames; ++i) {
        pictures.push_back(media_test::picture_i420(kWidth, kHeight, i));
        // The same pictures go to both sides, in memory for the library and as one file for
        // ffmpeg: 120 pictures of 1280 * 720 * 3 / 2 = 1382400 bytes, about 166 MB.
        raw.insert(raw.end(), pictures.back().begin(), pictures.back().end());
    }
    media_test::write_file(dir + "/pictures.yuv", raw);
    const char* names[] = {"h264", "h265"};
    const char* encoders[] = {"libx264", "libx265"};
    for (int codec = 0; codec < 2; ++codec) {
        const double ours = encode_video(codec, pictures, kWidth, kHeight);
        // Mirrors the settings in encode_video: 4 Mb/s as rate and ceiling, and a key frame each
        // 30 pictures. Change both together, or the ratio compares different work.
        const double theirs = run_timed(std::string(MEDIA_FFMPEG) +
                                        " -v error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i " + dir +
                                        "/pictures.yuv -c:v " + encoders[codec] +
                                        " -preset veryfast -tune zerolatency -b:v 4M -maxrate 4M -bufsize 4M -g 30 "
                                        "-x265-params log-level=error -f null - 2>/dev/null");
        std::printf("venc_%s_1280x720_ms_per_frame %.2f\n", names[codec], ours * 1000 / kFrames);
        std::printf("ffmpeg_%s_1280x720_ms_per_frame %.2f\n", names[codec], theirs * 1000 / kFrames);
        std::printf("venc_%s_vs_ffmpeg_time_ratio %.2f\n", names[codec], ours / theirs);
    }

    constexpr int kRate = 44100, kSeconds = 10;
    std::vector<int16_t> pcm = media_test::sine_pcm(kRate, 2, 1000, kSeconds);
    media_test::write_file(dir + "/tone.pcm", std::vector<uint8_t>(reinterpret_cast<uint8_t*>(pcm.data()),
                                                                   reinterpret_cast<uint8_t*>(pcm.data() + pcm.size())));
    // The callback drops the output but cannot be left null, since the encoder refuses to be
    // created without one.
    AacInitParams init{0, 2, kRate, 16, 0, nullptr, [](const void*, void*) {}};
    AEncHandle* h = nullptr;
    AEncCfgParams cfg{128000, 128000, 0};
    if (AudioEncoderCreate(&h, &init) != 0 || AudioEncoderConfigure(h, &cfg) != 0) return 1;
    const Clock::time_point start = Clock::now();
    // One AAC frame of PCM per call; every call then also waits the
    // library's 10 ms for more output, which is most of its time.
    const size_t step = 1024 * 2;
    for (size_t i = 0; i < pcm.size(); i += step) {
        AEncInputData in{reinterpret_cast<const uint8_t*>(&pcm[i]), static_cast<int32_t>(std::min(step, pcm.size() - i) * 2),
                         static_cast<int64_t>(i / 2) * 1000000 / kRate};
        AudioEncoderProcess(h, &in);
    }
    const double ours = seconds_since(start);
    AudioEncoderDestory(&h);
    const double theirs = run_timed(std::string(MEDIA_FFMPEG) + " -v error -y -f s16le -ar 44100 -ac 2 -i " + dir +
                                    "/tone.pcm -c:a aac -b:a 128k -f adts /dev/null");
    std::printf("aenc_ms_per_second_of_audio %.2f\n", ours * 1000 / kSeconds);
    std::printf("ffmpeg_aac_ms_per_second_of_audio %.2f\n", theirs * 1000 / kSeconds);
    std::printf("aenc_vs_ffmpeg_time_ratio %.2f\n", ours / theirs);
    media_test::run("rm -rf " + dir);
    return 0;
}
