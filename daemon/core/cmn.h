#pragma once
// Common helpers of every layer: Bluetooth addresses, bytes and strings,
// RFCOMM modem-status mapping and port parameters.

#include <stdbool.h>
#include <stdint.h>

#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BdAddr {
    uint32_t lap;  // 24 bits used
    uint8_t uap;
    uint16_t nap;
} BdAddr;

// RFCOMM port parameters as carried in port-negotiation primitives.
typedef struct RfcPortParams {
    uint8_t baud_rate;
    uint8_t data_bits;
    uint8_t stop_bits;
    uint8_t parity;
    uint8_t parity_type;
    uint8_t flow_control;
    uint8_t xon;
    uint8_t xoff;
    uint16_t parameter_mask;
} RfcPortParams;

void cmnBdAddrZero(BdAddr *addr);
bool cmnBdAddrIsZero(const BdAddr *addr);
void cmnBdAddrCopy(BdAddr *to, const BdAddr *from);
// The given address, or the zero address when from is null.
void cmnBdAddrSet(BdAddr *to, const BdAddr *from);
bool cmnBdAddrEq(const BdAddr *a, const BdAddr *b);
// Three-word form: {NAP, UAP << 8 | LAP bits 16-23, LAP bits 0-15}.
void cmnBdAddrToWords(uint16_t words[3], const BdAddr *addr);
void cmnWordsToBdAddr(BdAddr *addr, const uint16_t words[3]);

// Copies from the last byte down, so a move to a higher overlapping address is safe.
void *cmnMemCpy(void *to, const void *from, uint32_t n);
void cmnMemSet(void *to, uint8_t value, uint32_t n);
int cmnMemCmp(const void *a, const void *b, int32_t n);

char *cmnStrCpy(char *to, const char *from);
char *cmnStrNCpy(char *to, const char *from, uint32_t n);
char *cmnStrNCpyZero(char *to, const char *from, uint32_t n);
uint32_t cmnStrLen(const char *s);
char *cmnStrDup(const char *s);  // sched_alloc copy; pfree it
char *cmnStrChr(const char *s, uint8_t c);
bool cmnIsSpace(int c);

uint32_t cmnUtf16Len(const uint16_t *s);
uint32_t cmnPow(uint32_t base, uint32_t exponent);

uint8_t cmnModemStatusMap(uint8_t bits, uint8_t role);
uint8_t cmnModemStatusUnmap(uint8_t bits, uint8_t role);
void cmnPortParDefault(RfcPortParams *params);

#ifdef __cplusplus
}
#endif
