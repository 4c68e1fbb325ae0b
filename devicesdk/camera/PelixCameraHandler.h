/*
 * Plain C records and function pointers cross this boundary in both directions. An entry of type
 * PELIXGetCameraHandlerFn takes a PELIXCameraHandler table, whose pointers are then the calls into
 * the vendor, while frames come back through PELIXSendDataFn and reports through PELIXListener.
 * Ids and text travel as pointer plus byte length, lists as pointer plus count. Field order and
 * width are a binary contract, which the assertions at the end check for 64-bit builds.
 */
#pragma once
// The records and function table exchanged with the vendor camera handler
// library, laid out as the vendor builds them.

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef int32_t PELIXServiceStatus;

typedef int (*PELIXSendDataFn)(const char* id, uint32_t idLen, const unsigned char* data, uint32_t dataLen,
                               int32_t format);

// On 64-bit the pointer takes 8 bytes and the five 32-bit fields 20, so 28 bytes are padded to 32.
struct PELIXCameraParam {
    const char* id;  // not necessarily zero-terminated
    uint32_t idLen;
    uint32_t width;
    uint32_t height;
    uint32_t fps;
    uint32_t dataFormat;
};

struct PELIXCameraFpsPair {
    uint32_t min;
    uint32_t max;
};

struct PELIXCameraSizePair {
    uint32_t width;
    uint32_t height;
};

struct PELIXCameraAbility {
    PELIXCameraFpsPair* fps;
    uint32_t fpsCount;
    PELIXCameraSizePair* sizes;
    uint32_t sizeCount;
    uint32_t dataType;  // 1 H264, 2 H265, 4 RGB565, 17 NV21
};

// Both unread words hold their place: without keyWord, value would move from offset 16 to 8.
struct PELIXCameraExtendInfo {
    const char* key;
    uint64_t keyWord;  // not read
    const char* value;
    uint64_t valueWord;  // not read
};

struct PELIXCameraCapabilities {
    const char* id;
    uint32_t idLen;
    PELIXCameraAbility* abilities;
    uint32_t abilityCount;
    PELIXCameraExtendInfo* extendInfos;
    int32_t extendInfoCount;  // 0 or less: none
};

enum {
    PELIX_SERVICE_ACTION_CAPABILITY = 2,  // value: one PELIXCameraCapabilities
    PELIX_SERVICE_ACTION_TEXT = 3,        // value: length bytes of text
};

// type decides how value is read; length counts only for text.
struct PELIXServiceAction {
    int32_t type;
    void* value;
    uint32_t length;
};

struct PELIXListener {
    int (*UpdateCameraStatus)(const char* id, uint32_t idLen, PELIXServiceStatus status);
    int (*UpdateServiceAction)(const char* id, uint32_t idLen, PELIXServiceAction* action);
};

// Nine pointers of 8 bytes make the 72 asserted below. Slots are found by position, so the
// reserved ones must stay.
struct PELIXCameraHandler {
    int (*RegisterSendDataCallback)(const char* id, uint32_t idLen, PELIXSendDataFn fn);
    int (*OpenCamera)(PELIXCameraParam* param);
    int (*CloseCamera)(const char* id, uint32_t idLen);
    int (*UpdateConfig)(const char* id, uint32_t idLen, int32_t key, const char* value, uint32_t valueLen);
    int (*GetCameraCapability)(PELIXCameraCapabilities** caps, uint32_t* count);
    void* reserved5;
    int (*ReleaseCameraCapability)(int32_t kind, PELIXCameraCapabilities* caps, uint32_t count);
    int (*RegisterListener)(PELIXListener* listener);
    void* reserved8;
};

typedef int (*PELIXGetCameraHandlerFn)(PELIXCameraHandler* handler);

}  // extern "C"

// The first half of each condition is true where pointers are not 8 bytes, so 32-bit builds skip
// these checks.
static_assert(sizeof(void*) != 8 || sizeof(PELIXCameraHandler) == 72, "vendor table layout");
static_assert(sizeof(void*) != 8 || (sizeof(PELIXCameraParam) == 32 && offsetof(PELIXCameraParam, dataFormat) == 24),
              "vendor open record layout");
static_assert(sizeof(void*) != 8 || (sizeof(PELIXCameraCapabilities) == 48 &&
                                     offsetof(PELIXCameraCapabilities, abilities) == 16 &&
                                     offsetof(PELIXCameraCapabilities, extendInfoCount) == 40),
              "vendor capability record layout");
static_assert(sizeof(void*) != 8 || (sizeof(PELIXCameraAbility) == 32 && offsetof(PELIXCameraAbility, dataType) == 28),
              "vendor ability record layout");
static_assert(sizeof(void*) != 8 || (sizeof(PELIXCameraExtendInfo) == 32 && offsetof(PELIXCameraExtendInfo, value) == 16),
              "vendor extend-info record layout");
static_assert(sizeof(void*) != 8 || (sizeof(PELIXServiceAction) == 24 && offsetof(PELIXServiceAction, length) == 16),
              "vendor action record layout");
