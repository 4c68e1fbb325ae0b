#include "sc_db.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <platform/root_path.h>

#include "data_file.h"

namespace {

static_assert(sizeof(ScDbRecord) == SC_DB_RECORD_BYTES, "record layout is the file's");

constexpr const char *kDataDir = "/data/kvt/";
constexpr mode_t kDbMode = 0600;

int open_flags(const char *mode) {
    bool plus = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        return plus ? O_RDWR : O_RDONLY;
    }
}

}  // namespace

extern "C" FILE *Zrt_fopen(const char *name, const char *mode) {
    std::string path = name[0] == '/' ? root_path(name) : root_path((std::string(kDataDir) + name).c_str());
    int fd = data_file_open("Zrt_fopen", path.c_str(), open_flags(mode), kDbMode);
    FILE *f = fd >= 0 ? fdopen(fd, mode) : nullptr;
    if (f == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error:  fopen(%s)  error: %s", "Zrt_fopen", path.c_str(),
                            strerror(errno));
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (open_flags(mode) & O_CREAT) fchmod(fd, kDbMode);
    return f;
}

extern "C" int scDbRead(const BdAddr *addr, ScDbRecord *out) {
    FILE *f = Zrt_fopen(SC_DB_FILE_NAME, "rb");
    if (f == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %d: %04x,%02x,%06x open keydatafile error",
                            "scDbRead", __LINE__, addr->nap, addr->uap, static_cast<unsigned>(addr->lap));
        return FALSE;
    }
    uint32_t version = 0;
    if (fread(&version, sizeof version, 1, f) != 1 || version != SC_DB_FILE_VERSION) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG,
                            "%s error: %d: %04x,%02x,%06x versionNumber != SC_DB_FILE_VERSION", "scDbRead", __LINE__,
                            addr->nap, addr->uap, static_cast<unsigned>(addr->lap));
        fclose(f);
        return FALSE;
    }
    ScDbRecord record;
    while (fread(&record, sizeof record, 1, f) == 1) {
        if ((record.lap & 0xFFFFFFu) == (addr->lap & 0xFFFFFFu) && record.uap == addr->uap &&
            record.nap == addr->nap) {
            *out = record;
            fclose(f);
            return TRUE;
        }
    }
    fclose(f);
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %d: %04x,%02x,%06x not find key", "scDbRead",
                        __LINE__, addr->nap, addr->uap, static_cast<unsigned>(addr->lap));
    return FALSE;
}
