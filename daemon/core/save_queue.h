#pragma once
// Save queue: messages a state machine postpones and takes up again later.

#include <stdbool.h>
#include <stdint.h>

#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SAVE_QUEUE_CHUNK_CAPACITY 10

typedef struct SaveQueueEntry {
    uint16_t event_class;
    void *primitive;
} SaveQueueEntry;

typedef struct SaveQueueChunk {
    uint16_t capacity;
    uint16_t count;
    struct SaveQueueChunk *next;
    SaveQueueEntry entries[SAVE_QUEUE_CHUNK_CAPACITY];
} SaveQueueChunk;

// The queue is a pointer to the first chunk, null when empty.
void cmnSaveMessage(SaveQueueChunk **queue, uint16_t event_class, void *primitive);
bool cmnRestoreMessage(SaveQueueChunk **queue, uint16_t *event_class, void **primitive);
// A task's next message: while *restore is set the oldest saved one (the
// flag clears with the last), else the next of its own queue.
bool cmnNextMessage(uint8_t *restore, SaveQueueChunk **saved, QueueId queue, uint16_t *event_class,
                    void **message);
// Posts every saved message to target, newest first; returns how many.
uint32_t cmnRepostSavedMessages(SaveQueueChunk **queue, QueueId target);

#ifdef __cplusplus
}
#endif
