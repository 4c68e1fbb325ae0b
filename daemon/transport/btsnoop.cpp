// btsnoop capture: one file per process start, the previous one kept under a
// time-stamped name. Secrets (PIN codes, link keys) are masked before writing.

#include "btsnoop.h"

#include <android/log.h>
#include <fcntl.h>
#include <platform/root_path.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bringup.h"
#include "uart_drv.h"

#define LOG_TAG "trelk"

namespace {

int snoop_fd = -1;

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

bool open_capture()
{
    std::string dir = root_path(BTSNOOP_DIR);
    std::string current = dir + "/btsnoop_hci.cap";
    struct stat st;
    if (stat(current.c_str(), &st) == 0) {
        time_t now = time(nullptr);
        struct tm tm_now;
        localtime_r(&now, &tm_now);
        char name[64];
        snprintf(name, sizeof(name), "/btsnoop_hci_%02d%02d%02d.cap", tm_now.tm_hour, tm_now.tm_min,
                 tm_now.tm_sec);
        std::string renamed = dir + name;
        rename(current.c_str(), renamed.c_str());
        __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "#############rename %s/btsnoop_hci.cap --> %s##############",
                            dir.c_str(), renamed.c_str());
        sync();
    }
    // Holds PINs, link keys, passkeys and out-of-band data in masked form
    // only, still owner-only.
    int fd = open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    fchmod(fd, 0600);
    uint8_t header[16] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
    put_be32(header + 8, 1);
    put_be32(header + 12, 1002);
    if (write(fd, header, sizeof(header)) != (ssize_t)sizeof(header)) {
        close(fd);
        return false;
    }
    snoop_fd = fd;
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "#############create %s/btsnoop_hci.log##############",
                        dir.c_str());
    return true;
}

struct SecretField {
    uint8_t packet_type;
    uint16_t code;     // opcode of a command, event code of an event
    uint32_t offset;   // first secret byte, counted from the parameters
    uint32_t length;
    uint32_t stride;   // non-zero: one entry per count in the first parameter
    uint16_t returns_of = 0;  // Command Complete: the command whose return it is
};

constexpr SecretField secret_fields[] = {
    {1, 0x040D, 7, 16, 0},   // PIN Code Request Reply: BD_ADDR, length, PIN
    {1, 0x040B, 6, 16, 0},   // Link Key Request Reply: BD_ADDR, key
    {4, 0x18, 6, 16, 0},     // Link Key Notification: BD_ADDR, key, type
    {1, 0x0C11, 7, 16, 22},  // Write Stored Link Key: count, {BD_ADDR, key}...
    {4, 0x15, 7, 16, 22},    // Return Link Keys: count, {BD_ADDR, key}...
    {4, 0x33, 6, 4, 0},      // User Confirmation Request: BD_ADDR, numeric value
    {4, 0x3B, 6, 4, 0},      // User Passkey Notification: BD_ADDR, passkey
    {1, 0x042E, 6, 4, 0},    // User Passkey Request Reply: BD_ADDR, passkey
    {1, 0x0430, 6, 32, 0},   // Remote OOB Data Request Reply: BD_ADDR, C, R
    // Read Local OOB Data: credits, opcode, status, C, R
    {4, 0x0E, 4, 32, 0, 0x0C57},
};

const SecretField *secret_of(uint8_t type, const uint8_t *bytes, uint32_t length)
{
    for (const SecretField &f : secret_fields) {
        if (f.packet_type != type)
            continue;
        if (type == 1 && length >= 3 && (uint16_t)(bytes[0] | bytes[1] << 8) == f.code)
            return &f;
        if (type == 4 && length >= 2 && bytes[0] == f.code &&
            (f.returns_of == 0 || (length >= 5 && (uint16_t)(bytes[3] | bytes[4] << 8) == f.returns_of)))
            return &f;
    }
    return nullptr;
}

}  // namespace

void btsnoop_close(void)
{
    if (snoop_fd >= 0)
        close(snoop_fd);
    snoop_fd = -1;
}

void save_snoop(uint8_t packet_type, const uint8_t *bytes, uint32_t length, uint8_t direction)
{
    if (!uart_drv.snoop_enabled.load())
        return;
    if (snoop_fd < 0 && !open_capture())
        return;
    if (bt_patch_state != 2)
        return;
    uint32_t flags;
    switch (packet_type) {
    case 1: flags = 2; break;
    case 2: flags = direction; break;
    case 3: flags = direction; break;
    case 4: flags = 3; break;
    default:
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: Because is unknow type, so return", "save_snoop");
        return;
    }
    // The record length is what was sent or received, never the packet's own
    // length field: a lying controller must not make us read past the buffer.
    uint32_t record_len = length + 1u;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t stamp = (uint64_t)tv.tv_sec * 1000000ull + (uint64_t)tv.tv_usec + BTSNOOP_EPOCH_DELTA_US;
    uint8_t head[25];
    put_be32(head, record_len);
    put_be32(head + 4, record_len);
    put_be32(head + 8, flags);
    put_be32(head + 12, 0);
    put_be64(head + 16, stamp);
    head[24] = packet_type;

    std::vector<uint8_t> masked;
    const uint8_t *body = bytes;
    const uint8_t params = packet_type == 1 ? 3 : 2;
    if (const SecretField *f = secret_of(packet_type, bytes, length)) {
        masked.assign(bytes, bytes + length);
        uint32_t entries = 1;
        if (f->stride != 0)
            entries = length > params ? bytes[params] : 0;
        for (uint32_t e = 0; e < entries; e++) {
            for (uint32_t i = 0; i < f->length; i++) {
                uint32_t at = params + f->offset + e * f->stride + i;
                if (at < length)
                    masked[at] = 0;
            }
        }
        body = masked.data();
    }
    struct iovec iov[2] = {{head, sizeof(head)}, {const_cast<uint8_t *>(body), length}};
    if (writev(snoop_fd, iov, 2) < 0)
        btsnoop_close();
}
