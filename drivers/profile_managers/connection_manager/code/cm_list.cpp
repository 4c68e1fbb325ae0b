// Doubly linked lists with owned node data.
#include "cm_list.h"

#include <string.h>

#include "scheduler.h"

namespace {

// Keeps each list as a bare head pointer, null being the empty list. Calls that may change the
// head return it, so the caller must store the result; cmnListFree clears the caller's pointer
// instead. Positions count from 0 and are reached by walking from the head. Data handed over must
// be releasable with pfree, because removal and replacement release it that way.
void unlink_node(CmnListNode **head, CmnListNode *node) {
    // A node without a predecessor is the head, so the head itself moves on; otherwise the caller
    // would keep a pointer to the freed node.
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        *head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    pfree(node->data);
    pfree(node);
}

}  // namespace

CmnListNode *cmnListAppend(CmnListNode *list, void *data, uint16_t length) {
    // The zeroed node already has null links, so it is a complete one-element list when returned
    // as the new head.
    auto *node = static_cast<CmnListNode *>(sched_zalloc(sizeof(CmnListNode)));
    node->data = data;
    node->length = length;
    if (list == nullptr) {
        return node;
    }
    CmnListNode *last = list;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = node;
    node->prev = last;
    return list;
}

uint16_t cmnListCount(const CmnListNode *list) {
    uint16_t count = 0;
    for (; list != nullptr; list = list->next) {
        count++;
    }
    return count;
}

CmnListNode *cmnListGetNode(CmnListNode *list, uint16_t index) {
    // An index at or past the end gives null: with two nodes, index 2 steps twice and runs out.
    while (list != nullptr && index > 0) {
        list = list->next;
        index--;
    }
    return list;
}

void cmnListForEach(CmnListNode *list, CmnListVisitFn fn, void *arg) {
    while (list != nullptr) {
        CmnListNode *next = list->next;  // fn may free the data it is given
        if (fn(list->data, list->length, arg) == 0) {
            return;
        }
        list = next;
    }
}

void cmnListFree(CmnListNode **list, CmnListFreeFn freeFn) {
    if (list == nullptr) {
        return;
    }
    CmnListNode *node = *list;
    while (node != nullptr) {
        CmnListNode *next = node->next;
        if (freeFn != nullptr) {
            freeFn(node->data);
        } else {
            pfree(node->data);
        }
        pfree(node);
        node = next;
    }
    *list = nullptr;
}

CmnListNode *cmnListRemoveAt(CmnListNode *list, uint16_t index) {
    CmnListNode *node = cmnListGetNode(list, index);
    if (node != nullptr) {
        unlink_node(&list, node);
    }
    return list;
}

CmnListNode *cmnListRemoveData(CmnListNode *list, const void *data) {
    for (CmnListNode *node = list; node != nullptr; node = node->next) {
        // Matches by pointer, not content. The loop must end after the removal, since its step
        // would read the freed node.
        if (node->data == data) {
            unlink_node(&list, node);
            break;
        }
    }
    return list;
}

void *cmnListGetData(CmnListNode *list, uint16_t index, uint16_t *length) {
    CmnListNode *node = cmnListGetNode(list, index);
    if (length != nullptr) {
        *length = node != nullptr ? node->length : 0;
    }
    return node != nullptr ? node->data : nullptr;
}

bool cmnListSetData(CmnListNode *list, uint16_t index, void *data, uint16_t length) {
    CmnListNode *node = cmnListGetNode(list, index);
    if (node == nullptr) {
        return false;
    }
    // Passing the pointer already stored must not free it; such a call changes just the length.
    if (node->data != data) {
        pfree(node->data);
    }
    node->data = data;
    node->length = length;
    return true;
}

void *cmnListFind(CmnListNode *list, const void *key, CmnListCompareFn compare) {
    for (; list != nullptr; list = list->next) {
        if (compare(list->data, key) == 0) {
            return list->data;
        }
    }
    return nullptr;
}

int cmnListCompareU16(const void *data, const void *key) {
    uint16_t a;
    uint16_t b;
    // Copied bytewise, so neither pointer needs 16-bit alignment; both must have two readable
    // bytes.
    memcpy(&a, data, sizeof a);
    memcpy(&b, key, sizeof b);
    return a < b ? -1 : (a > b ? 1 : 0);
}

void cmnListFreeData(void *data) { pfree(data); }
