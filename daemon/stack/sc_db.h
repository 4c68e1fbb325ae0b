#pragma once
// Link-key database "sc_db.db" in the data folder: a version word, then one
// 89-byte record per bonded device. Scheduler thread only.

#include <stdint.h>
#include <stdio.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SC_DB_FILE_NAME "sc_db.db"
#define SC_DB_FILE_VERSION 0xFFFF0001u
#define SC_DB_RECORD_BYTES 89
#define SC_DB_KEY_BYTES 16
#define SC_DB_NAME_BYTES 41

// The record as it lies in the file (little-endian, no padding but byte 5).
typedef struct __attribute__((packed)) ScDbRecord {
    uint32_t lap;
    uint8_t uap;
    uint8_t pad;
    uint16_t nap;
    uint8_t valid;
    uint8_t key_length;
    uint8_t link_key[SC_DB_KEY_BYTES];
    char name[SC_DB_NAME_BYTES];
    uint32_t cod;
    uint32_t known_services[4];
    uint8_t trusted;
    uint8_t key_type;
} ScDbRecord;

// Opens a database file; a name without a leading '/' lies in "/data/kvt/".
// The folder is writable by every user, so a link or a non-regular file
// there is refused. New files are the daemon's user's alone.
FILE *Zrt_fopen(const char *name, const char *mode);

// TRUE and the record of that address; FALSE when the file is missing, its
// version word is wrong or no record carries the address.
int scDbRead(const BdAddr *addr, ScDbRecord *out);
// Changes replace the whole file (a synced temporary file renamed over it)
// under an advisory lock; a file too damaged to carry a version word is kept
// aside as "sc_db.db.bad" before a new one is started.
//
// Stores the record (valid flag set): over the slot of its address, else
// the first free slot, else appended. FALSE when the file cannot be written.
int scDbWrite(const BdAddr *addr, const ScDbRecord *record);
// Zeroes the slot of the address (the slot is free, no key remains). TRUE
// when no key of the address is left in the file; FALSE when it could not
// be read or changed, and the key may still be there.
int scDbRemove(const BdAddr *addr);
// Walk over the records in use: first opens the file and keeps it open,
// next continues (opening afresh when no walk is open); FALSE and the file
// closed at the end.
int scDbReadFirst(ScDbRecord *out);
int scDbReadNext(ScDbRecord *out);
// Ends a walk early.
void scDbWalkClose(void);

#ifdef __cplusplus
}
#endif
