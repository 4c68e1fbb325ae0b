/*
 * Holds postponed messages in a linked list of ten-entry chunks and gives them back one at a time
 * in saving order, or all at once to another queue. Saving appends to the last chunk and restoring
 * takes from the first, so a chunk is freed as soon as it runs empty. Nothing here locks, so a
 * queue must not be used from two threads at once.
 */
#include "save_queue.h"

namespace {

SaveQueueChunk *new_chunk() {
    auto *chunk = static_cast<SaveQueueChunk *>(sched_zalloc(sizeof(SaveQueueChunk)));
    chunk->capacity = SAVE_QUEUE_CHUNK_CAPACITY;
    return chunk;
}

}  // namespace

extern "C" void cmnSaveMessage(SaveQueueChunk **queue, uint16_t event_class, void *primitive) {
    if (*queue == nullptr) {
        *queue = new_chunk();
    }
    // Restoring only ever empties the first chunk, so every chunk but the
    // last is full and appending to the last keeps the saving order.
    SaveQueueChunk *last = *queue;
    while (last->next != nullptr) {
        last = last->next;
    }
    // The eleventh message finds count 10 at capacity 10 and becomes entry 0 of a second chunk.
    if (last->count >= last->capacity) {
        last->next = new_chunk();
        last = last->next;
    }
    last->entries[last->count] = SaveQueueEntry{event_class, primitive};
    ++last->count;
}

extern "C" bool cmnRestoreMessage(SaveQueueChunk **queue, uint16_t *event_class, void **primitive) {
    SaveQueueChunk *first = *queue;
    if (first == nullptr || first->count == 0) {
        return FALSE;
    }
    SaveQueueEntry oldest = first->entries[0];
    --first->count;
    // Closing the gap keeps the oldest message at index 0; with count now 2, entries 1 and 2 move
    // to 0 and 1.
    for (uint16_t i = 0; i < first->count; ++i) {
        first->entries[i] = first->entries[i + 1];
    }
    if (first->count == 0) {
        *queue = first->next;
        pfree(first);
    }
    if (event_class != nullptr) {
        *event_class = oldest.event_class;
    }
    if (primitive != nullptr) {
        *primitive = oldest.primitive;
    }
    return TRUE;
}

// Newest first, last chunk first: callers that need arrival order take the
// entries out with cmnRestoreMessage instead.
extern "C" uint32_t cmnRepostSavedMessages(SaveQueueChunk **queue, QueueId target) {
    uint32_t posted = 0;
    while (*queue != nullptr) {
        // Tracking the pointer to the last chunk lets the same code clear the queue head when one
        // chunk is left.
        SaveQueueChunk **link = queue;
        while ((*link)->next != nullptr) {
            link = &(*link)->next;
        }
        SaveQueueChunk *last = *link;
        for (uint16_t i = last->count; i > 0; --i) {
            sched_post(target, last->entries[i - 1].event_class, last->entries[i - 1].primitive);
            ++posted;
        }
        *link = nullptr;
        pfree(last);
    }
    return posted;
}

extern "C" bool cmnNextMessage(uint8_t *restore, SaveQueueChunk **saved, QueueId queue, uint16_t *event_class,
                               void **message) {
    if (*restore) {
        const bool have = cmnRestoreMessage(saved, event_class, message);
        if (*saved == nullptr) *restore = 0;
        if (have) return true;
    }
    return sched_fetch(queue, event_class, message);
}
