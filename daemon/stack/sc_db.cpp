/*
 * Stores one fixed-size key record per device address in a file that begins with a 32-bit version
 * word. Reading scans the slots of the open file. Writing and removing take WriterLock, load the
 * whole file into memory, change one slot there and let commit swap the new image in by rename, so
 * readers need no lock. A removed record becomes an all-zero slot that a later write can reuse.
 * The walk functions share one open file, g_walk, so one walk can run at a time, and it closes
 * itself when it reaches the end.
 */
#include "sc_db.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <platform/root_path.h>

#include "data_file.h"

namespace {

// Records are read and written as raw memory, so a change of size or padding would shift every
// slot after the first.
static_assert(sizeof(ScDbRecord) == SC_DB_RECORD_BYTES, "record layout is the file's");

constexpr const char *kDataDir = "/data/kvt/";
// Owner access alone, because the file holds link keys.
constexpr mode_t kDbMode = 0600;
// The slots begin right behind the four-byte version word.
constexpr long kFirstSlot = 4;
constexpr long kSlot = sizeof(ScDbRecord);
// The temporary file lies in the same folder as the database, since rename replaces a file
// atomically only within one file system.
constexpr const char *kTempName = "sc_db.db.tmp";
constexpr const char *kBadName = "sc_db.db.bad";
constexpr const char *kLockName = "sc_db.db.lock";
// Version words of this file's family; any other first word is damage.
constexpr uint32_t kVersionMark = 0xFFFF0000u;
// Fifty tries with 10 ms between them, so a writer waits about half a second before it gives up.
constexpr int kLockTries = 50;
constexpr useconds_t kLockPollUs = 10000;

// Null when no walk is open. There is no lock around it, so walk calls must not overlap.
FILE *g_walk = nullptr;

// Maps an fopen mode to open flags: "rb" gives O_RDONLY and "w+" gives O_RDWR with create and
// truncate. An unknown first letter is treated as a read.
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

// A null address is logged as zeros.
void log_addr(const char *fn, int line, const BdAddr *a, const char *what) {
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %d: %04x,%02x,%06x %s", fn, line,
                        a ? a->nap : 0, a ? a->uap : 0, a ? (unsigned)a->lap : 0u, what);
}

// The lap has 24 significant bits, so the top byte of the field is left out of the comparison.
bool same_addr(const ScDbRecord &r, const BdAddr *a) {
    return (r.lap & 0xFFFFFF) == (a->lap & 0xFFFFFF) && r.uap == a->uap && r.nap == a->nap;
}

// An all-zero address marks a free slot; the valid field is not consulted. A record stored under
// the zero address would thus count as empty.
bool is_free(const ScDbRecord &r) { return r.lap == 0 && r.uap == 0 && r.nap == 0; }

// On success the file position is left just behind the version word, at the first slot. walk_open
// relies on this, as walk_next reads on without a seek.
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

// Ignores the address; the parameter is there to fit the match pointer of the two slot searches.
bool free_match(const ScDbRecord &r, const BdAddr *) { return is_free(r); }

// Index of the first slot of image that matches, or -1.
long image_slot(const std::string &image, bool (*match)(const ScDbRecord &, const BdAddr *), const BdAddr *a) {
    // The image must hold at least the version word, or the unsigned subtraction would wrap. Both
    // fresh_image and a whole load guarantee that.
    long slots = static_cast<long>((image.size() - kFirstSlot) / kSlot);
    for (long i = 0; i < slots; ++i) {
        ScDbRecord r;
        // Copied out because a slot inside the string need not be aligned for the struct.
        memcpy(&r, image.data() + kFirstSlot + i * kSlot, kSlot);
        if (match(r, a)) return i;
    }
    return -1;
}

// An absolute name keeps its path and another name goes under kDataDir; both are then mapped by
// root_path.
std::string data_path(const char *name) {
    return name[0] == '/' ? root_path(name) : root_path((std::string(kDataDir) + name).c_str());
}

// Held while one writer reads, changes and replaces the file, so a second
// daemon (an old child still ending during a restart) cannot interleave.
class WriterLock {
public:
    // May end without the lock, after a failed open or when the tries run out, so the caller has
    // to check held() before it changes anything.
    WriterLock() {
        // The lock sits on a file of its own because commit replaces the database: a lock on the
        // database would stay with the old file, and a second writer could lock the new one.
        fd_ = data_file_open("scDbLock", data_path(kLockName).c_str(), O_RDWR | O_CREAT, kDbMode);
        if (fd_ < 0) return;
        for (int tries = 0; tries < kLockTries; ++tries) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            // A busy lock or an interrupting signal is worth another try; other errors will not
            // pass by waiting.
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            usleep(kLockPollUs);
        }
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %s is held by another writer", "scDbLock",
                            kLockName);
    }
    ~WriterLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// An image without slots: four bytes, the version word in native byte order.
std::string fresh_image() {
    uint32_t v = SC_DB_FILE_VERSION;
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// A writer must stop at kRefused, because the file may hold good records that could not be read
// and would be lost if it were replaced.
enum class Load { kMissing, kWhole, kOtherVersion, kDamaged, kRefused };

// The file as it is: missing, whole (image holds the version word and the
// whole slots; a torn tail is left out), another version's, damaged (too
// short or no version word at all), or refused (cannot be read).
Load load(std::string *image) {
    errno = 0;  // a refused link or FIFO leaves no ENOENT of its own
    int fd = data_file_open("Zrt_fopen", data_path(SC_DB_FILE_NAME).c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return errno == ENOENT ? Load::kMissing : Load::kRefused;
    }
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    bool failed = n < 0;
    close(fd);
    if (failed) return Load::kRefused;
    if (bytes.empty()) return Load::kMissing;  // created, then cut off before its version word
    uint32_t v = 0;
    if (bytes.size() < sizeof v) return Load::kDamaged;
    memcpy(&v, bytes.data(), sizeof v);
    if (v != SC_DB_FILE_VERSION) {
        return (v & kVersionMark) == (SC_DB_FILE_VERSION & kVersionMark) ? Load::kOtherVersion : Load::kDamaged;
    }
    // The division rounds down, so a file with two and a half slots behind the version word is cut
    // to two.
    size_t slots = (bytes.size() - kFirstSlot) / kSlot;
    bytes.resize(kFirstSlot + slots * kSlot);
    *image = std::move(bytes);
    return Load::kWhole;
}

// A write may take just part of the data, so the loop goes on from what was accepted. An
// interrupted call is repeated.
bool write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the file with image: a power loss leaves the old file or the new
// one, never a torn slot, and a new bond is on disk when this returns.
bool commit(const std::string &image) {
    std::string tmp = data_path(kTempName);
    std::string db = data_path(SC_DB_FILE_NAME);
    unlink(tmp.c_str());  // a leftover of a crash, or a name planted there
    int fd = data_file_open("Zrt_fopen", tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, kDbMode);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error:  fopen(%s)  error: %s", "Zrt_fopen",
                            tmp.c_str(), strerror(errno));
        return false;
    }
    fchmod(fd, kDbMode);
    // The data must reach the disk before the rename, or a power loss could leave the new name on
    // an incomplete file.
    bool ok = write_all(fd, image) && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    // Closing can still report a write error. The first failure is the one kept in err, before
    // later calls can change errno.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), db.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %s not replaced: %s", "scDbCommit", db.c_str(),
                            strerror(err));
        unlink(tmp.c_str());
        return false;
    }
    // The rename is a change to the folder, so the folder needs its own sync to make it last.
    std::string dir = db.substr(0, db.rfind('/') + 1);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Some file systems cannot sync a folder (EINVAL); the rename stands.
    bool synced = dfd >= 0 && (fsync(dfd) == 0 || errno == EINVAL);
    if (dfd >= 0) close(dfd);
    // A false result from here differs from those above: the new file is already in place, but it
    // may not survive a power loss.
    if (!synced) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %s not synced: %s", "scDbCommit", dir.c_str(),
                            strerror(errno));
    }
    return synced;
}

// Skips free slots and leaves out untouched unless a record is found. At the end it closes the
// walk, so the next scDbReadNext starts over from the first slot.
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

// Drops a walk already in progress, so the walk begins at the first slot. The name passed in is
// used for the log.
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
    std::string path = data_path(name);
    int fd = data_file_open("Zrt_fopen", path.c_str(), open_flags(mode), kDbMode);
    FILE *f = fd >= 0 ? fdopen(fd, mode) : nullptr;
    if (f == nullptr) {
        // Logged before the close, which could overwrite errno.
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error:  fopen(%s)  error: %s", "Zrt_fopen", path.c_str(),
                            strerror(errno));
        if (fd >= 0) close(fd);
        return nullptr;
    }
    // The mode given at open applies to a newly created file alone; this also narrows one that
    // existed with wider access.
    if (open_flags(mode) & O_CREAT) fchmod(fd, kDbMode);
    return f;
}

// Returns 1 when a record was read, else 0. The file opened here stays consistent even if a writer
// commits meanwhile, because commit puts a new file in its place and does not edit this one.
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
        // The search has already read past the matching slot, so the position goes back to its
        // start: slot 2 lies at 4 + 2 * kSlot.
        found = i >= 0 && fseek(f, kFirstSlot + i * kSlot, SEEK_SET) == 0 &&
                fread(record, kSlot, 1, f) == 1;
        if (!found) {
            log_addr("scDbRead", __LINE__, address, "not find key");
        }
    }
    fclose(f);
    return found;
}

// The address selects the slot, but the record is stored with its own address fields. The two must
// agree, or a later search for this address will not find it.
extern "C" int scDbWrite(const BdAddr *address, const ScDbRecord *record) {
    WriterLock lock;
    if (!lock.held()) return false;
    std::string image;
    switch (load(&image)) {
    case Load::kWhole:
        break;
    case Load::kRefused:
        log_addr("scDbWrite", __LINE__, address, "open keydatafile error");
        return false;
    case Load::kDamaged:
        // Not a version this daemon knows of: kept for a look, not overwritten.
        if (rename(data_path(SC_DB_FILE_NAME).c_str(), data_path(kBadName).c_str()) != 0) {
            log_addr("scDbWrite", __LINE__, address, "damaged keydatafile not kept aside");
            return false;
        }
        log_addr("scDbWrite", __LINE__, address, "damaged keydatafile kept as sc_db.db.bad");
        image = fresh_image();
        break;
    // Records of another version are not converted; the new file starts with just the record being
    // written.
    case Load::kOtherVersion:
        log_addr("scDbWrite", __LINE__, address, "versionNumber != SC_DB_FILE_VERSION");
        image = fresh_image();
        break;
    case Load::kMissing:
        image = fresh_image();
        break;
    }
    ScDbRecord r = *record;
    // Set on the copy, so a stored record is marked valid whatever the caller passed.
    r.valid = 1;
    // The device's own slot comes first, then the first free one, then a new one at the end. With
    // slots A, free, B, writing B takes slot 2 and writing C takes slot 1. Looking for a free slot
    // first would store B twice.
    long i = image_slot(image, same_addr, address);
    if (i < 0) i = image_slot(image, free_match, address);
    if (i < 0) {
        i = static_cast<long>((image.size() - kFirstSlot) / kSlot);
        image.resize(image.size() + kSlot);
    }
    memcpy(&image[kFirstSlot + i * kSlot], &r, kSlot);
    bool ok = commit(image);
    if (!ok) log_addr("scDbWrite", __LINE__, address, "write keydatafile error");
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "scDbWrite %04x,%02x,%06x services %08x %08x %08x %08x",
                        address->nap, address->uap, (unsigned)address->lap, r.known_services[0],
                        r.known_services[1], r.known_services[2], r.known_services[3]);
    return ok;
}

// True means that the file holds no readable record for the device, so an unknown address or a
// missing file counts as success.
extern "C" int scDbRemove(const BdAddr *address) {
    WriterLock lock;
    if (!lock.held()) return false;
    std::string image;
    switch (load(&image)) {
    case Load::kWhole:
        break;
    case Load::kRefused:
        log_addr("scDbRemove", __LINE__, address, "open keydatafile error");
        return false;
    default:
        return true;  // no key of any device can be read from it
    }
    long i = image_slot(image, same_addr, address);
    if (i < 0) return true;
    // The slot is cleared in place, so the other records keep their positions and the file does
    // not shrink.
    memset(&image[kFirstSlot + i * kSlot], 0, kSlot);
    if (!commit(image)) {
        log_addr("scDbRemove", __LINE__, address, "write keydatafile error");
        return false;
    }
    return true;
}

// Starts again from the first slot, even in the middle of a walk.
extern "C" int scDbReadFirst(ScDbRecord *record) {
    if (!walk_open("scDbReadFirst")) {
        return false;
    }
    return walk_next(record);
}

// Continues the walk, or opens one if none is active. A loop must stop at the first false result,
// since a further call would begin again. Records written during a walk are not seen, as the open
// file is the one from before the replacement.
extern "C" int scDbReadNext(ScDbRecord *record) {
    if (g_walk == nullptr && !walk_open("scDbReadNext")) {
        return false;
    }
    return walk_next(record);
}

// Harmless when no walk is open. A caller that leaves a walk before its end needs this, or the
// file stays open.
extern "C" void scDbWalkClose(void) {
    if (g_walk != nullptr) {
        fclose(g_walk);
        g_walk = nullptr;
    }
}
