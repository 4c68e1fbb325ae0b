#pragma once
// Small doubly linked lists whose nodes own their data (service-record lists
// and the profiles' own lists).

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CmnListNode {
    void *data;
    uint16_t length;
    struct CmnListNode *next;
    struct CmnListNode *prev;
} CmnListNode;

typedef void (*CmnListFreeFn)(void *data);
// Returns 0 to stop the walk.
typedef int (*CmnListVisitFn)(void *data, uint16_t length, void *arg);
// 0 when data matches key.
typedef int (*CmnListCompareFn)(const void *data, const void *key);

// Takes ownership of data; returns the head (a new one for an empty list).
CmnListNode *cmnListAppend(CmnListNode *list, void *data, uint16_t length);
uint16_t cmnListCount(const CmnListNode *list);
CmnListNode *cmnListGetNode(CmnListNode *list, uint16_t index);
void cmnListForEach(CmnListNode *list, CmnListVisitFn fn, void *arg);
// freeFn null: the data is released with pfree.
void cmnListFree(CmnListNode **list, CmnListFreeFn freeFn);
CmnListNode *cmnListRemoveAt(CmnListNode *list, uint16_t index);
CmnListNode *cmnListRemoveData(CmnListNode *list, const void *data);
void *cmnListGetData(CmnListNode *list, uint16_t index, uint16_t *length);
// Replaces (and frees) the node's data; FALSE when there is no such node.
bool cmnListSetData(CmnListNode *list, uint16_t index, void *data, uint16_t length);
void *cmnListFind(CmnListNode *list, const void *key, CmnListCompareFn compare);
int cmnListCompareU16(const void *data, const void *key);
void cmnListFreeData(void *data);

#ifdef __cplusplus
}
#endif
