// Debug recordings of the four call-audio streams, raw 16-bit mono at 8 kHz.
#include "call_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include <platform/root_path.h>

#include "startup.h"
#include "trelk_log.h"

namespace {

// Keeps one raw file per audio stream while debug mode is on, with a table of descriptors as the
// shared state. A start opens the files, the engine's threads append frames by stream number, and
// a stop closes them. One lock covers the table, so no descriptor is closed while another thread
// writes to it. A slot of -1 means the stream is not recorded, and writes to it are dropped.
constexpr const char *kDumpDir = "/data/media/0/trelkdebug";
// By stream number.
constexpr const char *kDumpFiles[4] = {"%s/trelk_record.pcm", "%s/trelk_play.pcm", "%s/trelk_aec_play.pcm",
                                       "%s/trelk_aec_record.pcm"};

// Held across the write itself too: a descriptor closed in mid-write could have its number reused
// for an unrelated file.
std::mutex g_dump_lock;
int g_dump_fd[4] = {-1, -1, -1, -1};

}  // namespace

extern "C" void apm_dump_start(void) {
    if (get_btdebug() != 1) {
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s bt_release, don't DumpHfpAudio", "apm_dump_start");
        return;
    }
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s bt_debug, DumpHfpAudio", "apm_dump_start");
    std::string dir = root_path(kDumpDir);
    // The error_code overloads report failures here instead of throwing out of a C entry point.
    std::error_code ec;
    // The recordings hold the call's voices: for the owner only.
    if (!std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
        // EEXIST counts as success, since the directory may appear between the check and this
        // call.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: mkdir %s", "apm_dump_start", dir.c_str());
            return;
        }
    }
    std::lock_guard<std::mutex> guard(g_dump_lock);
    for (int i = 0; i < 4; ++i) {
        char path[512];
        snprintf(path, sizeof path, kDumpFiles[i], dir.c_str());
        // A start without a stop before it would otherwise leak the old descriptor.
        if (g_dump_fd[i] >= 0) close(g_dump_fd[i]);
        // O_TRUNC drops the previous recording. O_NOFOLLOW makes the open fail on a symbolic link,
        // which leaves the slot at -1 and that stream unrecorded.
        g_dump_fd[i] = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        // A file left by an older build keeps its mode otherwise.
        if (g_dump_fd[i] >= 0) fchmod(g_dump_fd[i], 0600);
    }
}

extern "C" void apm_dump_write(uint32_t stream, const void *buffer, uint32_t len) {
    if (stream >= 4) return;
    std::lock_guard<std::mutex> guard(g_dump_lock);
    if (g_dump_fd[stream] < 0) return;
    // A failed write ends this stream until the next start; the other three go on.
    if (write(g_dump_fd[stream], buffer, len) < 0) {
        close(g_dump_fd[stream]);
        g_dump_fd[stream] = -1;
    }
}

extern "C" void apm_dump_stop(void) {
    std::lock_guard<std::mutex> guard(g_dump_lock);
    for (int &fd : g_dump_fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}
