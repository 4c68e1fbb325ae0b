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
constexpr long kFirstSlot = 4;
constexpr long kSlot = sizeof(ScDbRecord);

FILE *g_walk = nullptr;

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

void log_addr(const char *fn, int line, const BdAddr *a, const char *what) {
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %d: %04x,%02x,%06x %s", fn, line,
                        a ? a->nap : 0, a ? a->uap : 0, a ? (unsigned)a->lap : 0u, what);
}

bool same_addr(const ScDbRecord &r, const BdAddr *a) {
    return (r.lap & 0xFFFFFF) == (a->lap & 0xFFFFFF) && r.uap == a->uap && r.nap == a->nap;
}

bool is_free(const ScDbRecord &r) { return r.lap == 0 && r.uap == 0 && r.nap == 0; }

bool version_ok(FILE *f) {
    uint32_t v = 0;
    if (fseek(f, 0, SEEK_SET) != 0 || fread(&v, sizeof v, 1, f) != 1) {
        return false;
    }
    return v == SC_DB_FILE_VERSION;
}

// Index of the first slot that matches, or -1. A short last slot is not a slot.
long find_slot(FILE *f, bool (*match)(const ScDbRecord &, const BdAddr *), const BdAddr *a) {
    if (fseek(f, kFirstSlot, SEEK_SET) != 0) {
        return -1;
    }
    ScDbRecord r;
    for (long i = 0; fread(&r, kSlot, 1, f) == 1; ++i) {
        if (match(r, a)) {
            return i;
        }
    }
    return -1;
}

bool free_match(const ScDbRecord &r, const BdAddr *) { return is_free(r); }

long whole_slots(FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < kFirstSlot) {
        return 0;
    }
    return (static_cast<long>(st.st_size) - kFirstSlot) / kSlot;
}

FILE *create_fresh() {
    FILE *f = Zrt_fopen(SC_DB_FILE_NAME, "w+b");
    if (f == nullptr) {
        return nullptr;
    }
    uint32_t v = SC_DB_FILE_VERSION;
    if (fwrite(&v, sizeof v, 1, f) != 1) {
        fclose(f);
        return nullptr;
    }
    return f;
}

bool walk_next(ScDbRecord *out) {
    ScDbRecord r;
    while (fread(&r, kSlot, 1, g_walk) == 1) {
        if (!is_free(r)) {
            *out = r;
            return true;
        }
    }
    scDbWalkClose();
    BdAddr none = {0, 0, 0};
    log_addr("scDbReadNext", __LINE__, &none, "no valid device");
    return false;
}

bool walk_open(const char *fn) {
    scDbWalkClose();
    BdAddr none = {0, 0, 0};
    g_walk = Zrt_fopen(SC_DB_FILE_NAME, "rb");
    if (g_walk == nullptr) {
        log_addr(fn, __LINE__, &none, "open keydatafile error");
        return false;
    }
    if (!version_ok(g_walk)) {
        log_addr(fn, __LINE__, &none, "versionNumber != SC_DB_FILE_VERSION");
        scDbWalkClose();
        return false;
    }
    return true;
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

extern "C" int scDbRead(const BdAddr *address, ScDbRecord *record) {
    FILE *f = Zrt_fopen(SC_DB_FILE_NAME, "rb");
    if (f == nullptr) {
        log_addr("scDbRead", __LINE__, address, "open keydatafile error");
        return false;
    }
    bool found = false;
    if (!version_ok(f)) {
        log_addr("scDbRead", __LINE__, address, "versionNumber != SC_DB_FILE_VERSION");
    } else {
        long i = find_slot(f, same_addr, address);
        found = i >= 0 && fseek(f, kFirstSlot + i * kSlot, SEEK_SET) == 0 &&
                fread(record, kSlot, 1, f) == 1;
        if (!found) {
            log_addr("scDbRead", __LINE__, address, "not find key");
        }
    }
    fclose(f);
    return found;
}

extern "C" int scDbWrite(const BdAddr *address, const ScDbRecord *record) {
    FILE *f = Zrt_fopen(SC_DB_FILE_NAME, "r+b");
    if (f != nullptr && !version_ok(f)) {
        fclose(f);
        f = nullptr;
    }
    if (f == nullptr) {
        f = create_fresh();
    }
    if (f == nullptr) {
        log_addr("scDbWrite", __LINE__, address, "open keydatafile error");
        return false;
    }
    ScDbRecord r = *record;
    r.valid = 1;
    long slots = whole_slots(f);
    long i = find_slot(f, same_addr, address);
    if (i < 0) {
        i = find_slot(f, free_match, address);
    }
    if (i < 0) {
        i = slots;  // over any short tail a broken write left
    }
    bool ok = fseek(f, kFirstSlot + i * kSlot, SEEK_SET) == 0 && fwrite(&r, kSlot, 1, f) == 1 &&
              fflush(f) == 0;
    long keep = (i >= slots) ? i + 1 : slots;
    // Cut a truncated last record so the file is whole slots again.
    ok = ok && ftruncate(fileno(f), kFirstSlot + keep * kSlot) == 0;
    fclose(f);
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "scDbWrite %04x,%02x,%06x services %08x %08x %08x %08x",
                        address->nap, address->uap, (unsigned)address->lap, r.known_services[0],
                        r.known_services[1], r.known_services[2], r.known_services[3]);
    return ok;
}

extern "C" void scDbRemove(const BdAddr *address) {
    FILE *f = Zrt_fopen(SC_DB_FILE_NAME, "r+b");
    if (f == nullptr) {
        log_addr("scDbRemove", __LINE__, address, "open keydatafile error");
        return;
    }
    long i = version_ok(f) ? find_slot(f, same_addr, address) : -1;
    if (i >= 0) {
        ScDbRecord zero;
        memset(&zero, 0, sizeof zero);
        if (fseek(f, kFirstSlot + i * kSlot, SEEK_SET) == 0) {
            fwrite(&zero, kSlot, 1, f);
        }
    }
    fclose(f);
}

extern "C" int scDbReadFirst(ScDbRecord *record) {
    if (!walk_open("scDbReadFirst")) {
        return false;
    }
    return walk_next(record);
}

extern "C" int scDbReadNext(ScDbRecord *record) {
    if (g_walk == nullptr && !walk_open("scDbReadNext")) {
        return false;
    }
    return walk_next(record);
}

extern "C" void scDbWalkClose(void) {
    if (g_walk != nullptr) {
        fclose(g_walk);
        g_walk = nullptr;
    }
}
