#pragma once
// The shared service search of the profiles: one instance per owner task
// drives the connection manager's search, attribute and close requests for
// a list of service UUIDs and hands the owner a service-record list (see
// cm_sdr.h). It runs inside the owner's handler on the scheduler thread.

#include <stdbool.h>
#include <stdint.h>

#include "cm_sdr.h"
#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CMN_SDC_RFC_SUCCESS = 0,
    CMN_SDC_RFC_BAD_REQUEST = 4,  // no record, more than 255, or an unreadable UUID
    CMN_SDC_RFC_FAILED = 0x16,
    CMN_SDC_RFC_CANCELLED = 0x42,
};

// What cmnSdcRfcSearchStart did.
enum {
    CMN_SDC_RFC_SENT = 0,      // the search runs; its result comes through the callback
    CMN_SDC_RFC_REPORTED = 1,  // no instance, or the request list was bad (callback told: code 4)
    CMN_SDC_RFC_REFUSED = 2,   // a search already runs or there is no callback; nothing sent
};

enum {
    CMN_SDC_RFC_CREATED = 0,
    CMN_SDC_RFC_SEARCHING = 1,
    CMN_SDC_RFC_READING = 2,
    CMN_SDC_RFC_CLOSING = 3,
    CMN_SDC_RFC_CANCELLING = 4,
};

// (owner context, result list or null, address, result code, 1, result
// code); the callback owns the list.
typedef void (*CmnSdcRfcCallback)(void *context, CmnListNode *results, const BdAddr *addr, uint16_t result,
                                  uint16_t supplier, uint16_t detail);

typedef struct CmnSdcRfcSearchData {
    uint8_t state;
    BdAddr bd_addr;
    uint16_t record_count;
    uint16_t attribute_count;
    uint16_t record;
    uint16_t attribute;
    uint32_t handle;
    uint16_t uuid_kind;
    CmnListNode *requests;
    CmnListNode *results;
} CmnSdcRfcSearchData;

typedef struct CmnSdcRfcInstance {
    QueueId queue;  // reply queue of the connection-manager requests
    CmnSdcRfcCallback callback;
    CmnSdcRfcSearchData *search;
} CmnSdcRfcInstance;

CmnSdcRfcInstance *cmnSdcRfcInit(CmnSdcRfcCallback callback, QueueId queue);
void cmnSdcRfcDeinit(CmnSdcRfcInstance **instance);
// Takes the request list in every case (freed when not searched).
uint8_t cmnSdcRfcSearchStart(void *context, CmnSdcRfcInstance *instance, CmnListNode *requestList,
                             const BdAddr *addr);
bool cmnSdcRfcIsOwnPrim(const void *prim);
// One connection-manager upstream primitive (class CM_PRIM); frees the
// buffers it carries, not the primitive.
uint8_t cmnSdcRfcPrimHandler(void *context, CmnSdcRfcInstance *instance, void *prim);
uint8_t cmnSdcRfcCancelSearch(void *context, CmnSdcRfcInstance *instance);
void cmnSdcRfcFreeSearchData(CmnSdcRfcInstance *instance, CmnSdcRfcSearchData *data);

#ifdef __cplusplus
}
#endif
