#pragma once
// The security controller's messages the device search task sends and
// takes, laid out as that controller defines them; builders here are the
// task's own (it posts them itself).

#include <stdint.h>

#include "cmn.h"

#define SC_NAME_BYTES 41

enum SdScPrimType {
    SC_READ_DEVICE_LIST_REQ = 10,
    SC_UPDATE_DEVICE_REQ = 11,
    SC_DEBOND_CFM = 0x8002,
    SC_BOND_IND = 0x8006,
    SC_DEVICE_LIST_IND = 0x8007,
    SC_DEVICE_LIST_CFM = 0x8008,
    SC_TRUST_UPDATE_IND = 0x8009,
};

typedef struct SC_READ_DEVICE_LIST_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t batch_bytes;
} SC_READ_DEVICE_LIST_REQ_T;

typedef struct SC_UPDATE_DEVICE_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    char name[SC_NAME_BYTES];
    uint32_t cod;
    uint32_t known_services[4];
    uint32_t trusted;
} SC_UPDATE_DEVICE_REQ_T;

typedef struct ScDeviceRecord {  // 76 bytes
    BdAddr bd_addr;
    char name[SC_NAME_BYTES];
    uint32_t cod;
    uint32_t known_services[4];
    uint8_t trusted;
} ScDeviceRecord;

typedef struct SC_DEVICE_LIST_IND_T {
    uint16_t type;
    uint32_t count;
    ScDeviceRecord *records;  // belongs to the receiver
} SC_DEVICE_LIST_IND_T;

typedef struct SC_DEVICE_LIST_CFM_T {
    uint16_t type;
    uint32_t total;
    uint32_t count;
    ScDeviceRecord *records;  // the last buffer, null when none
} SC_DEVICE_LIST_CFM_T;

typedef struct SC_BOND_CFM_T {  // 0x8006
    uint16_t type;
    uint16_t result;
    uint32_t cod;
    BdAddr bd_addr;
    uint32_t flag;  // trusted
} SC_BOND_CFM_T;

typedef struct SC_RESULT_ADDR_T {  // 0x8002
    uint16_t type;
    uint16_t result;
    BdAddr bd_addr;
} SC_RESULT_ADDR_T;

typedef struct SC_ADDR_U32_T {  // 0x8009
    uint16_t type;
    BdAddr bd_addr;
    uint32_t value;
} SC_ADDR_U32_T;
