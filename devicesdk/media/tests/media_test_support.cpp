/*
 * Gives the media tests and the benchmark their inputs and their measures. The pictures and tones
 * are computed from position and frame number alone, so each run feeds an encoder the same data,
 * and the files and shell commands carry that data to outside programs and back. The measures,
 * PSNR for pictures and pitch or SNR for sound, then judge what was decoded. The functions share
 * no state, and most failures come back as empty results, which the caller has to check.
 */
#include "media_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/wait.h>

namespace media_test {

// An empty TMPDIR counts as unset and gives /tmp. The folder is the caller's to remove, and an
// empty string means that it could not be made.
std::string temp_dir(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "_XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
    // copy of the path.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    return made != nullptr ? made : "";
}

// The status is the command's exit code, or -1 if it could not be started or was ended by a
// signal. Standard error is not captured unless the command itself redirects it.
std::string run(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) *status = -1;
        return out;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    // Comes after the pipe has been read to its end, so a command with much output is not cut off
    // while it is still writing.
    int rc = pclose(p);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> picture_i420(int width, int height, int frame)
{
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 3 / 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The ramp moves two pixels per frame and spans 0 to 127; the 32-row bands add 40 or
            // 90. Luma therefore stays within 40 to 217, and the square at 230 stands out
            // everywhere.
            int v = (x + 2 * frame) % 256 / 2 + (y % 64 < 32 ? 40 : 90);
            // A bright square moving across the picture.
            if (std::abs(x - (100 + 8 * frame) % width) < 60 && std::abs(y - height / 2) < 60) v = 230;
            p[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
        }
    }
    const size_t luma = static_cast<size_t>(width) * height;
    // Both chroma planes have half the width and height, hence luma / 4 bytes each, with the
    // second starting at luma + luma / 4. The sizes work out only for even dimensions.
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            p[luma + static_cast<size_t>(y) * (width / 2) + x] = static_cast<uint8_t>(96 + (x + frame) % 64);
            p[luma + luma / 4 + static_cast<size_t>(y) * (width / 2) + x] = static_cast<uint8_t>(160 - y % 64);
        }
    }
    return p;
}

std::vector<uint8_t> i420_to_nv12(const std::vector<uint8_t>& i420, int width, int height)
{
    const size_t luma = static_cast<size_t>(width) * height;
    std::vector<uint8_t> nv12(i420.begin(), i420.begin() + luma);
    nv12.resize(i420.size());
    // Weaves the two chroma planes into pairs: for a 4x2 picture, bytes 8, 9 and 10, 11 become 8,
    // 10, 9, 11.
    for (size_t i = 0; i < luma / 4; ++i) {
        nv12[luma + 2 * i] = i420[luma + i];
        nv12[luma + 2 * i + 1] = i420[luma + luma / 4 + i];
    }
    return nv12;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    double mse = sum / static_cast<double>(std::min(a.size(), b.size()));
    // Equal pictures have no error to divide by, so they get a fixed 99. A mean squared error of
    // 20.6 gives about 35 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int16_t> sine_pcm(int sample_rate, int channels, double hz, double seconds)
{
    const size_t frames = static_cast<size_t>(sample_rate * seconds);
    std::vector<int16_t> pcm(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        // 16383 is half of 32767, rounded down. The phase is worked out from the index and not
        // summed up, so it does not drift over long tones.
        int16_t s = static_cast<int16_t>(16383.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / sample_rate));
        for (int c = 0; c < channels; ++c) pcm[i * channels + c] = s;
    }
    return pcm;
}

// Walks the chunks after the 12-byte RIFF header until it meets the samples. A file that is not
// RIFF gives no samples, and the two outputs stay unset unless a format chunk comes before the
// data, so callers set them first.
std::vector<int16_t> read_wav(const std::string& path, int* channels, int* sample_rate)
{
    std::vector<uint8_t> f = read_file(path);
    std::vector<int16_t> pcm;
    if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0) return pcm;
    size_t pos = 12;
    while (pos + 8 <= f.size()) {
        uint32_t size;
        std::memcpy(&size, &f[pos + 4], 4);
        if (std::memcmp(&f[pos], "fmt ", 4) == 0 && pos + 24 <= f.size()) {
            uint16_t ch;
            uint32_t rate;
            std::memcpy(&ch, &f[pos + 10], 2);
            std::memcpy(&rate, &f[pos + 12], 4);
            *channels = ch;
            *sample_rate = static_cast<int>(rate);
        } else if (std::memcmp(&f[pos], "data", 4) == 0) {
            // The size in the header may exceed what the file holds, so it is cut to the bytes
            // present before they are counted as 16-bit samples.
            size_t n = std::min<size_t>(size, f.size() - pos - 8) / 2;
            pcm.resize(n);
            std::memcpy(pcm.data(), &f[pos + 8], n * 2);
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 =
        // 14.
        pos += 8 + size + (size & 1);
    }
    return pcm;
}

double dominant_hz(const std::vector<int16_t>& pcm, int channels, int sample_rate, double lo, double hi)
{
    // One second from the middle, so the codec's start-up is left out.
    const size_t frames = pcm.size() / channels;
    const size_t n = std::min<size_t>(frames, sample_rate);
    const size_t start = (frames - n) / 2;
    double best = 0, best_hz = 0;
    // Correlates with a sine and a cosine at each candidate, so the tone's phase does not matter.
    // Silence never beats the starting 0 and returns 0.
    for (double hz = lo; hz <= hi; hz += 1.0) {
        double re = 0, im = 0;
        for (size_t i = 0; i < n; ++i) {
            double w = 2.0 * M_PI * hz * static_cast<double>(i) / sample_rate;
            double s = pcm[(start + i) * channels];
            re += s * std::cos(w);
            im += s * std::sin(w);
        }
        double e = re * re + im * im;
        if (e > best) {
            best = e;
            best_hz = hz;
        }
    }
    return best_hz;
}

double best_snr_db(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int channels, int max_shift)
{
    // The offset from the correlation of half a second of the first channel
    // in the middle of a, then the SNR over the whole overlap.
    const long frames = static_cast<long>(a.size()) / channels;
    const long window = std::min<long>(frames / 2, 22050);
    const long start = (frames - window) / 2;
    double best_corr = -1e300;
    long best_shift = 0;
    for (long shift = -max_shift; shift <= max_shift; ++shift) {
        // Passes over shifts that would push the window outside b; a positive shift means that b
        // runs late against a.
        if (start + shift < 0 || (start + shift + window) * channels > static_cast<long>(b.size())) continue;
        double corr = 0;
        for (long i = 0; i < window; ++i)
            corr += static_cast<double>(a[(start + i) * channels]) * b[(start + i + shift) * channels];
        if (corr > best_corr) {
            best_corr = corr;
            best_shift = shift;
        }
    }
    double signal = 0, noise = 0;
    // A shift counts whole frames, so it is multiplied by channels to keep left against left and
    // right against right.
    const long off = best_shift * channels;
    for (long i = 0; i < static_cast<long>(a.size()); ++i) {
        long j = i + off;
        if (j < 0 || j >= static_cast<long>(b.size())) continue;
        double d = static_cast<double>(a[i]) - b[j];
        signal += static_cast<double>(a[i]) * a[i];
        noise += d * d;
    }
    // No signal, or no overlap at all, gives a value that fails any sensible threshold; an exact
    // match gives 200 rather than a division by zero.
    if (signal == 0) return -1e9;
    return noise == 0 ? 200.0 : 10.0 * std::log10(signal / noise);
}

}  // namespace media_test
