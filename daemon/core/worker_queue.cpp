// Phone-book and SBC worker queues: a circular list behind a static sentinel,
// one mutex and condition each, one reader thread each.
#include "worker_queue.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "trelk_log.h"
#include <platform/thread.h>

namespace {

// Links of a circular list. An empty list is a sentinel pointing at itself, so appending and
// removing need no null checks.
struct WorkNode {
    WorkNode *next;
    WorkNode *prev;
};

struct PhonebookItem {
    WorkNode node;  // first, so a node pointer is the item's
    uint32_t index;
    TrelkMsgWord message;
};

// Here too the node must stay the first member, because sbc_reader casts the node pointer back to
// the item.
struct SbcItem {
    WorkNode node;
    TrelkMsgWord a;
    TrelkMsgWord b;
    TrelkMsgWord c;
};

// The mutex guards the list and also the handler slots that belong to the queue.
struct WorkQueue {
    WorkNode sentinel;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_t thread;
    uint8_t stop;  // nothing sets it: both readers live as long as the process
};

// Both queues are set up statically and empty, so messages can be posted before the reader thread
// starts; they wait in the list until it does.
WorkQueue g_phonebook_queue = {{&g_phonebook_queue.sentinel, &g_phonebook_queue.sentinel},
                               PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0};
WorkQueue g_sbc_queue = {{&g_sbc_queue.sentinel, &g_sbc_queue.sentinel},
                         PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0};

PhonebookMsgHandler g_phonebook_handlers[TRELK_PHONEBOOK_HANDLERS];
// Number of slots handed out so far. It only grows; a slot below it that holds null can be given
// out again.
uint32_t g_phonebook_handler_count = 0;
SbcMsgHandler g_sbc_handler = nullptr;

bool queue_empty(const WorkQueue *q) { return q->sentinel.next == &q->sentinel; }

// Caller holds the mutex.
void append_locked(WorkQueue *q, WorkNode *node) {
    node->next = &q->sentinel;
    node->prev = q->sentinel.prev;
    // The old tail has to be linked before sentinel.prev is overwritten. In an empty queue the old
    // tail is the sentinel itself, so this line also sets the head.
    q->sentinel.prev->next = node;
    q->sentinel.prev = node;
}

// Caller holds the mutex; the queue is not empty.
WorkNode *take_head_locked(WorkQueue *q) {
    WorkNode *node = q->sentinel.next;
    // With a single item node->next is the sentinel, so these two writes leave it pointing at
    // itself, which is the empty state.
    node->next->prev = &q->sentinel;
    q->sentinel.next = node->next;
    node->next = node->prev = nullptr;
    return node;
}

void post(WorkQueue *q, WorkNode *node, const char *function) {
    bool locked = pthread_mutex_lock(&q->mutex) == 0;
    if (!locked) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: put msg lock error\n", function);
    }
    append_locked(q, node);
    // One signal is enough, as each queue has one reader.
    if (pthread_cond_signal(&q->cond) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: put msg cond_signal error\n", function);
    }
    if (locked) {
        pthread_mutex_unlock(&q->mutex);
    }
}

// Blocks until an item is there or the stop flag is set; null on stop.
WorkNode *wait_for_item(WorkQueue *q) {
    pthread_mutex_lock(&q->mutex);
    // The test comes before the wait, so items posted earlier are taken at once, and it is
    // repeated after each wakeup because a condition wait can return without a signal.
    while (queue_empty(q) && q->stop == 0) {
        pthread_cond_wait(&q->cond, &q->mutex);
    }
    // The stop flag wins over queued items: once it is set, whatever is still in the list is not
    // delivered.
    WorkNode *node = q->stop != 0 ? nullptr : take_head_locked(q);
    pthread_mutex_unlock(&q->mutex);
    return node;
}

void *phonebook_reader(void *) {
    platform_set_thread_name("trelk_phonebook_msg_reader");
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s tid=%d", "trelk_phonebook_msg_reader",
                        static_cast<int>(syscall(SYS_gettid)));
    WorkQueue *q = &g_phonebook_queue;
    while (WorkNode *node = wait_for_item(q)) {
        auto *item = reinterpret_cast<PhonebookItem *>(node);
        // The handler is copied under the mutex but called with it released. A handler may
        // therefore post to this queue itself, and a slow one does not hold up producers.
        pthread_mutex_lock(&q->mutex);
        PhonebookMsgHandler handler =
            item->index < TRELK_PHONEBOOK_HANDLERS ? g_phonebook_handlers[item->index] : nullptr;
        pthread_mutex_unlock(&q->mutex);
        if (handler != nullptr) {
            handler(item->message);
        }
        // Only the item is freed here; a buffer passed through the message word is the handler's
        // business.
        delete item;
    }
    sleep(1);
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: queue thread exit\n",
                        "trelk_phonebook_msg_reader");
    return nullptr;
}

void *sbc_reader(void *) {
    platform_set_thread_name("trelk_sbc_msg_reader");
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s tid=%d", "trelk_sbc_msg_reader",
                        static_cast<int>(syscall(SYS_gettid)));
    WorkQueue *q = &g_sbc_queue;
    while (WorkNode *node = wait_for_item(q)) {
        auto *item = reinterpret_cast<SbcItem *>(node);
        pthread_mutex_lock(&q->mutex);
        SbcMsgHandler handler = g_sbc_handler;
        // Released before the call for the same reason as in phonebook_reader: frames can be
        // appended while the handler works.
        pthread_mutex_unlock(&q->mutex);
        if (handler != nullptr) {
            handler(item->a, item->b, item->c);
        }
        delete item;
    }
    return nullptr;
}

void start_reader(WorkQueue *q, void *(*entry)(void *), const char *function) {
    int rc = pthread_create(&q->thread, nullptr, entry, nullptr);
    if (rc != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: queue thread create failed\n", function);
        return;
    }
    // Nothing joins the reader, so it is detached and its resources go when it ends.
    pthread_detach(q->thread);
}

}  // namespace

extern "C" void trelk_phonebook_init_msg(void) {
    start_reader(&g_phonebook_queue, phonebook_reader, "trelk_phonebook_init_msg");
}

extern "C" void trelk_sbc_init_msg(void) {
    start_reader(&g_sbc_queue, sbc_reader, "trelk_sbc_init_msg");
}

extern "C" int32_t trelk_phonebook_queue_init(PhonebookMsgHandler handler) {
    WorkQueue *q = &g_phonebook_queue;
    pthread_mutex_lock(&q->mutex);
    int32_t index = -1;
    if (g_phonebook_handler_count < TRELK_PHONEBOOK_HANDLERS) {
        // Looks from the newest slot down for one holding null before taking a fresh one. With
        // three slots handed out and slot 1 null the result is 1; with none null it is 3 and the
        // count becomes 4.
        for (int32_t i = static_cast<int32_t>(g_phonebook_handler_count) - 1; i >= 0; --i) {
            if (g_phonebook_handlers[i] == nullptr) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            index = static_cast<int32_t>(g_phonebook_handler_count++);
        }
        g_phonebook_handlers[index] = handler;
    }
    pthread_mutex_unlock(&q->mutex);
    if (index < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: queue_init error queue is full",
                            "trelk_phonebook_queue_init");
    }
    return index;
}

// On -1 nothing was queued, so a buffer behind the message word still belongs to the caller. On 0
// the reader thread may already be handling it before this function returns.
extern "C" int32_t trelk_phonebook_put_message(int32_t index, TrelkMsgWord message) {
    constexpr const char *kEnqueue = "trelk_phonebook_queue_enqueue";
    if (index < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: qid < 0", kEnqueue);
        return -1;
    }
    WorkQueue *q = &g_phonebook_queue;
    // This check only rejects early. The reader looks the handler up again on delivery, so the one
    // that runs is the one registered at that moment.
    pthread_mutex_lock(&q->mutex);
    // An index past the table is as good as one without handler.
    bool has_handler = index < TRELK_PHONEBOOK_HANDLERS && g_phonebook_handlers[index] != nullptr;
    pthread_mutex_unlock(&q->mutex);
    if (!has_handler) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: handler is null\n", kEnqueue);
        return -1;
    }
    auto *item = new (std::nothrow) PhonebookItem{{nullptr, nullptr}, static_cast<uint32_t>(index), message};
    if (item == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: no memory for item", kEnqueue);
        return -1;
    }
    post(q, &item->node, kEnqueue);
    return 0;
}

extern "C" int32_t trelk_sbc_set_handler(SbcMsgHandler handler) {
    pthread_mutex_lock(&g_sbc_queue.mutex);
    // Takes effect from the next item the reader looks up; a call already running finishes with
    // the old handler.
    g_sbc_handler = handler;
    pthread_mutex_unlock(&g_sbc_queue.mutex);
    return 0;
}

// Unlike the phone-book queue this one does not ask for a handler first: without one the reader
// takes the item and drops it.
extern "C" int32_t trelk_sbc_put_message(TrelkMsgWord a, TrelkMsgWord b, TrelkMsgWord c) {
    auto *item = new (std::nothrow) SbcItem{{nullptr, nullptr}, a, b, c};
    if (item == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: no memory for item", "trelk_sbc_put_message");
        return -1;
    }
    post(&g_sbc_queue, &item->node, "trelk_sbc_put_message");
    return 0;
}
