#pragma once
// Pictures, sounds, files and independent decoders for the media tests.

#include <cstdint>
#include <string>
#include <vector>

namespace media_test {

// A fresh folder under TMPDIR.
std::string temp_dir(const char* name);
// Runs a shell command; its standard output, or empty with *status non-zero.
std::string run(const std::string& command, int* status = nullptr);
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A moving test picture, planar 4:2:0, and the same in semi-planar layout.
std::vector<uint8_t> picture_i420(int width, int height, int frame);
std::vector<uint8_t> i420_to_nv12(const std::vector<uint8_t>& i420, int width, int height);
// PSNR over whole 4:2:0 pictures of equal size.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Interleaved 16-bit stereo of a sine, amplitude 0.5 of full scale.
std::vector<int16_t> sine_pcm(int sample_rate, int channels, double hz, double seconds);
// The samples of a 16-bit PCM WAV file (channels interleaved).
std::vector<int16_t> read_wav(const std::string& path, int* channels, int* sample_rate);
// The frequency (1 Hz steps over [lo, hi]) with the most energy in one channel.
double dominant_hz(const std::vector<int16_t>& pcm, int channels, int sample_rate, double lo, double hi);
// SNR in dB of b against a, at the offset of b (within max_shift samples per
// channel) that fits best, over the overlap.
double best_snr_db(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int channels, int max_shift);

}  // namespace media_test
