// AT command sender. The queue, at_busy and the reply timer are guarded by
// one mutex; no scheduler call is made while it is held, so the command
// reader threads and the scheduler thread never wait on each other here.
#include "at_sender.h"

#include <pthread.h>
#include <string.h>

#include "hf_app.h"
#include "hfp_api.h"
#include "trelk_log.h"

namespace {

struct AtNode {
    AtNode *next;
    char *text;
};

pthread_mutex_t g_at_mutex = PTHREAD_MUTEX_INITIALIZER;
AtNode *g_at_head = nullptr;
AtNode *g_at_tail = nullptr;
uint8_t at_busy = 0;
TimerId at_reply_timer = 0;
// Counts the commands taken from the queue; a reply timer armed for an
// earlier one is stale and does nothing.
uint16_t g_at_sent_seq = 0;
// The last of them that reached the manager. An answer while the one in
// flight is taken but not yet posted (its thread waits on the hands-free
// lock) cannot be its answer: releasing on it would post the next command
// before this one.
uint16_t g_at_posted_seq = 0;

struct AtLock {
    AtLock() { pthread_mutex_lock(&g_at_mutex); }
    ~AtLock() { pthread_mutex_unlock(&g_at_mutex); }
};

void reply_timer_fired(uint16_t seq, void *) {
    {
        AtLock lock;
        if (seq != g_at_sent_seq || at_reply_timer == 0) return;
    }
    send_cmd_timeout();
}

TimerId take_reply_timer_locked() {
    TimerId t = at_reply_timer;
    at_reply_timer = 0;
    return t;
}

void cancel_timer(TimerId t) {
    if (t != 0) sched_timer_cancel(t, nullptr, nullptr);
}

}  // namespace

extern "C" void at_send_init(void) {
    TimerId old;
    {
        AtLock lock;
        g_at_head = g_at_tail = nullptr;
        at_busy = 0;
        old = take_reply_timer_locked();
    }
    cancel_timer(old);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "at_send_init");
}

extern "C" void at_send_cmd(const char *text) {
    if (text == nullptr) return;
    if (hfp_IsConnected() != 1) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Cur Hfp Is not Connect, So return", "at_send_cmd");
        return;
    }
    // A headset link carries only the headset's own commands, which its
    // connection sends itself.
    if (hfp_GetCurrentConnection() == HFP_CONN_HS) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Cur connection is a headset, So return: %s", "at_send_cmd",
                            text);
        return;
    }
    auto *node = static_cast<AtNode *>(sched_zalloc(sizeof(AtNode)));
    size_t len = strlen(text);
    node->text = static_cast<char *>(sched_zalloc(static_cast<uint32_t>(len + 1)));
    memcpy(node->text, text, len);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "at_send_cmd: %s", text);
    {
        AtLock lock;
        if (g_at_tail != nullptr) {
            g_at_tail->next = node;
        } else {
            g_at_head = node;
        }
        g_at_tail = node;
    }
    send_one_cmd();
}

extern "C" void send_one_cmd(void) {
    AtNode *node = nullptr;
    uint16_t seq = 0;
    TimerId old = 0;
    {
        AtLock lock;
        if (at_busy) {
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Cur Alread Send AT, So return", "send_one_cmd");
            return;
        }
        node = g_at_head;
        if (node == nullptr) {
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Cur at is NULL, So return", "send_one_cmd");
            return;
        }
        g_at_head = node->next;
        if (g_at_head == nullptr) g_at_tail = nullptr;
        // Busy before the post, so another thread never sends beside this one.
        at_busy = 1;
        seq = ++g_at_sent_seq;
        old = take_reply_timer_locked();
    }
    cancel_timer(old);
    uint8_t connection = hfp_GetCurrentConnection();
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "ATCMD:%d : Data: %s", connection, node->text);
    uint16_t len = static_cast<uint16_t>(strlen(node->text));
    sched_post(HF_QUEUE, HF_PRIM, HfAtCmdReqBuild(len, node->text, connection));
    pfree(node);
    {
        AtLock lock;
        g_at_posted_seq = seq;
    }
    TimerId t = sched_timer_add(AT_REPLY_TIMEOUT_US, reply_timer_fired, seq, nullptr);
    bool stale;
    {
        AtLock lock;
        stale = seq != g_at_sent_seq || !at_busy;
        if (!stale) at_reply_timer = t;
    }
    // The answer came before the timer was stored: this timer is not needed.
    if (stale) cancel_timer(t);
}

namespace {
void release_and_send_next(const char *answer) {
    TimerId old;
    {
        AtLock lock;
        if (at_busy && g_at_posted_seq != g_at_sent_seq) {
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s %s before the command in flight left, ignored",
                                "at_sender", answer);
            return;
        }
        old = take_reply_timer_locked();
        at_busy = 0;
    }
    cancel_timer(old);
    send_one_cmd();
}
}  // namespace

extern "C" void at_sender_ok(void) { release_and_send_next("OK"); }

extern "C" void at_sender_error(void) { release_and_send_next("ERROR"); }

extern "C" void send_cmd_timeout(void) {
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: waiting for ok failed,send next at cmd",
                        "send_cmd_timeout");
    {
        AtLock lock;
        at_busy = 0;
        at_reply_timer = 0;
    }
    if (hfp_IsConnected() == 1) {
        send_one_cmd();
    } else {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Cur Hfp Is not Connect, So return", "send_cmd_timeout");
    }
}

extern "C" void at_sender_cancel(void) {
    AtNode *list;
    {
        AtLock lock;
        list = g_at_head;
        g_at_head = g_at_tail = nullptr;
        at_busy = 0;
    }
    while (list != nullptr) {
        AtNode *next = list->next;
        pfree(list->text);
        pfree(list);
        list = next;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "at_sender_cancel");
}

extern "C" uint32_t at_sender_queued(void) {
    AtLock lock;
    uint32_t n = 0;
    for (AtNode *p = g_at_head; p != nullptr; p = p->next) n++;
    return n;
}

extern "C" uint8_t at_sender_busy(void) {
    AtLock lock;
    return at_busy;
}
