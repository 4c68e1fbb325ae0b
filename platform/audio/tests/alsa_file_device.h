#pragma once
// An ALSA PCM made of the file plugin, for tests on a machine without a
// sound card: playback goes to `out`, capture comes from `in` (raw S16_LE).
// Installs itself as HEADUNIT_AUDIO_DEVICE through ALSA_CONFIG_PATH.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct AlsaFileDevice {
    std::filesystem::path dir;
    std::filesystem::path out;
    std::filesystem::path in;

    explicit AlsaFileDevice(const std::string &name) {
        const char *tmp = getenv("TEST_TMPDIR");
        dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / ("alsa_file_" + name + "_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        out = dir / "out.raw";
        in = dir / "in.raw";
        std::ofstream(in, std::ios::binary);
        std::ofstream rc(dir / "asoundrc");
        // The file plugin writes whatever passes it to its file: capture gets
        // a plugin of its own, writing to /dev/null.
        rc << "pcm.trelk_test_play {\n  type file\n  slave.pcm \"null\"\n  file \"" << out.string()
           << "\"\n  format \"raw\"\n}\n"
           << "pcm.trelk_test_rec {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \""
           << in.string() << "\"\n  format \"raw\"\n}\n"
           << "pcm.trelk_test {\n  type asym\n  playback.pcm \"trelk_test_play\"\n  capture.pcm \"trelk_test_rec\"\n}\n";
        rc.close();
        std::string path = "/usr/share/alsa/alsa.conf:" + (dir / "asoundrc").string();
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
        setenv("HEADUNIT_AUDIO_DEVICE", "trelk_test", 1);
    }
    ~AlsaFileDevice() {
        unsetenv("HEADUNIT_AUDIO_DEVICE");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void set_input(const std::vector<int16_t> &samples) const {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    std::vector<int16_t> output() const {
        std::ifstream f(out, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<int16_t> s(bytes.size() / 2);
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(s.size() * 2), reinterpret_cast<char *>(s.data()));
        return s;
    }
};
