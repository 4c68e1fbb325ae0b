#pragma once
// The service API of the head-unit commands: local device settings, the pair
// list, device search results, Bluetooth on and off and the stack-ready step.
// The phone-book application task owns the instance behind it.

#include <stdint.h>
#include <stdio.h>

#include "config_items.h"  // PairEntry
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PBAP_SEARCH_MAX 9
#define PBAP_NAME_BYTES 41
#define PBAP_PIN_BYTES 16
#define PBAP_OBJECT_NAME_BYTES 4096

typedef struct PbapInst {
    QueueId own_queue;
    uint32_t state;           // client state: 0 idle, 4 connecting, 6 connected, 8 disconnecting
    uint32_t search_count;
    uint32_t pair_count;
    uint8_t pin_length;
    char pin[PBAP_PIN_BYTES];
    char object_name[PBAP_OBJECT_NAME_BYTES];  // the object being pulled
    FILE *listing_file;                        // a listing or entry being written
    uint32_t listing_bytes;
    uint8_t active;           // Bluetooth open
    uint8_t auto_connect;
    uint8_t searching;
    BdAddr search_addr[PBAP_SEARCH_MAX];
    char search_name[PBAP_SEARCH_MAX][PBAP_NAME_BYTES];
    char local_name[PBAP_NAME_BYTES];
} PbapInst;

// Absent until the phone-book application task ran its init.
extern PbapInst *g_PbapInst;

// Stack-ready flag: set once by send_init_state, read by the command reader
// and the watchdog.
extern volatile uint8_t g_bBtInitFlag;
void send_init_state(void);
void pbap_readLocalBdAddr(void);
// -1 without instance or for the zero address.
int pbap_readRemoteName(const BdAddr *addr);
char *pbap_getLocalName(void);
char *pbap_getPinCode(void);
uint8_t pbap_getAutoConnect(void);
uint32_t pbap_getPairListCount(void);
void pbap_getPairList(void);
// obdFlag: the device is an OBD adapter (they share one entry).
void pbap_addPairList(const PairEntry *entry, uint8_t obdFlag);
int pbap_deletePairIndex(int32_t index);
int pbap_deleteAllPairList(void);
int curAddrIsPair(const BdAddr *addr);
// Result index counted from 1 (1 to 9); the zero address otherwise.
BdAddr get_search_addr(int32_t index);
uint8_t get_search_state(void);
// Copies the name (PBAP_NAME_BYTES) of the result with this address; name
// stays as it is when none has it.
void get_search_name(const BdAddr *addr, char *name);
// 1 (a search was already running, or one starts), -1 without instance.
int searchStart(void);
int searchStop(void);
// The delayed start while a connection is being made; posts a search of
// duration_ms to the device-search task.
void connecting_searchStart(void);
void pbap_post_search(uint32_t duration_ms);
int bluetooth_isActive(void);
int bluetooth_active(void);
int bluetooth_deactive(void);
// PIN of 1 to 15 characters; -1 refused or unchanged.
int pbap_setPincode(const char *pin, int32_t len);
// Name of 1 to 40 characters without "ERR("; -1 refused or unchanged.
int pbap_setLocalName(const char *name);
int pbap_setAutoConnect(uint8_t value);
int entry_test(void);

// Phone-book downloads. Places: 0 none, 1 phone contacts, 2 SIM contacts,
// 3 to 6 the dialled, missed, received and combined call logs.
extern uint8_t g_nDownloadPlace;
// Entries asked for of a call log; the call-log commands set it.
extern uint16_t g_pbap_calllog_max;
int pbap_start(uint8_t place);
int pbap_download_stop(void);
// Phone-book client connection: state 0 idle, 4 connecting, 5 authenticating,
// 6 connected, 8 disconnecting.
void pbap_connect(void);
void pbap_disconnect(void);
uint8_t pbap_get_state(void);
// The client's upstream messages to the phone-book application task.
void pbap_handle_pac(Primitive *prim);

#ifdef __cplusplus
}
#endif
