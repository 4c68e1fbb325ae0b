// The portable runtime: lists, joinable threads, counting semaphores and
// owner-recursive mutexes on POSIX threads.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "tuvilo_ipc_client.h"

// Gives the client its own lists, threads, semaphores and mutexes behind plain C functions that
// accept a null object. A thread is started through a semaphore, so velmora_thread_run returns
// only after the new thread has marked itself running. The mutex records its owner's thread id,
// which lets the same thread lock it repeatedly. Lists store bare pointers and have no lock of
// their own: callers guard them and free the data.
struct velmora_sema {
    sem_t sem;
};

struct velmora_thread {
    std::atomic<int> status;  // 0 created, 1 running, 2 ended
    pthread_t handle;
    // True while handle still has to be joined; it keeps a second stop from joining again.
    bool started;
    velmora_thread_fn fn;
    void* arg;
    velmora_sema* start;
};

struct velmora_mx {
    pthread_mutex_t mutex;
    // Atomic because threads compare it with their own id before they hold the mutex.
    std::atomic<long> owner;  // 0 when free
    // Lock depth of the owner; touched only by the thread that holds the mutex.
    int holds;
};

extern "C" {

velmora_list* velmora_list_new(void) {
    auto* list = static_cast<velmora_list*>(calloc(1, sizeof(velmora_list)));
    if (list != nullptr) list->cursor_index = -1;
    return list;
}

// Appends at the tail and returns 0, -1 for a null list or -2 without memory. On failure the data
// still belongs to the caller.
int velmora_list_add(velmora_list* list, void* data) {
    if (list == nullptr) return -1;
    auto* node = static_cast<velmora_list_node*>(calloc(1, sizeof(velmora_list_node)));
    if (node == nullptr) return -2;
    node->data = data;
    if (list->tail != nullptr) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    list->cursor = node;
    // The old count is the new node's position: the third item is added with count 2 and gets
    // index 2.
    list->cursor_index = list->count;
    list->count++;
    return 0;
}

// Starts from the remembered cursor when it is not past i, so a loop over rising positions takes
// one step per call. Reading moves the cursor, so concurrent readers need the lock as well.
void* velmora_list_get(velmora_list* list, int i) {
    if (list == nullptr || i < 0 || i >= list->count) return nullptr;
    velmora_list_node* node = list->head;
    int at = 0;
    // With the cursor at 2, position 4 takes two steps from there; position 1 lies before it and
    // is walked from the head.
    if (list->cursor != nullptr && list->cursor_index >= 0 && i >= list->cursor_index) {
        node = list->cursor;
        at = list->cursor_index;
    }
    while (at < i) {
        node = node->next;
        at++;
    }
    list->cursor = node;
    list->cursor_index = i;
    return node->data;
}

int velmora_list_count(velmora_list* list) { return list != nullptr ? list->count : 0; }

// Walks from the head because the links run one way and the predecessor is needed. The node is
// freed, the data is not: fetch the pointer first if it must be released.
int velmora_list_rem(velmora_list* list, int i) {
    if (list == nullptr || i < 0 || i >= list->count) return -1;
    velmora_list_node* prev = nullptr;
    velmora_list_node* node = list->head;
    for (int at = 0; at < i; at++) {
        prev = node;
        node = node->next;
    }
    if (prev != nullptr) {
        prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node == list->tail) list->tail = prev;
    free(node);
    list->count--;
    if (list->count == 0) {
        list->head = list->tail = list->cursor = nullptr;
        list->cursor_index = -1;
    } else {
        // The cursor may have been on the freed node or behind it, where positions have shifted,
        // so it goes back to the head.
        list->cursor = list->head;
        list->cursor_index = 0;
    }
    return 0;
}

// Compares pointers, not contents, and returns the first position or -1.
int velmora_list_find(velmora_list* list, void* data) {
    if (list == nullptr) return -1;
    int at = 0;
    for (velmora_list_node* node = list->head; node != nullptr; node = node->next, at++) {
        if (node->data == data) return at;
    }
    return -1;
}

int velmora_list_del_item(velmora_list* list, void* data) {
    int at = velmora_list_find(list, data);
    if (at >= 0) velmora_list_rem(list, at);
    return at;
}

// Frees the nodes and the list but not the data, which owners release beforehand.
void velmora_list_del(velmora_list* list) {
    if (list == nullptr) return;
    velmora_list_node* node = list->head;
    while (node != nullptr) {
        velmora_list_node* next = node->next;
        free(node);
        node = next;
    }
    free(list);
}

velmora_sema* velmora_sema_new(int value) {
    auto* sem = static_cast<velmora_sema*>(calloc(1, sizeof(velmora_sema)));
    if (sem == nullptr) return nullptr;
    if (sem_init(&sem->sem, 0, value < 0 ? 0 : static_cast<unsigned>(value)) != 0) {
        free(sem);
        return nullptr;
    }
    return sem;
}

int velmora_sema_wait(velmora_sema* sem) {
    if (sem == nullptr) return 0;
    // A signal can interrupt the wait; only other errors end it with 0.
    while (sem_wait(&sem->sem) != 0) {
        if (errno != EINTR) return 0;
    }
    return 1;
}

int velmora_sema_wait_for(velmora_sema*, int) { return 1; }

// Returns the count read before posting, so 0 can mean either a failure or a semaphore that stood
// at zero.
int velmora_sema_notify(velmora_sema* sem, int n) {
    if (sem == nullptr) return 0;
    int before = 0;
    if (sem_getvalue(&sem->sem, &before) != 0) return 0;
    for (int k = 0; k < n; k++) {
        if (sem_post(&sem->sem) != 0) return 0;
    }
    return before;
}

void velmora_sema_del(velmora_sema* sem) {
    if (sem == nullptr) return;
    sem_destroy(&sem->sem);
    free(sem);
}

void velmora_sleep(int) {}

velmora_thread* velmora_thread_new(void) {
    auto* thread = static_cast<velmora_thread*>(calloc(1, sizeof(velmora_thread)));
    // calloc gives only raw zeroed storage; the atomic has to be constructed in it.
    if (thread != nullptr) new (&thread->status) std::atomic<int>(0);
    return thread;
}

void* RunThread(void* arg) {
    auto* thread = static_cast<velmora_thread*>(arg);
    // Set before the notify, so the starter sees a running thread when its wait ends.
    thread->status = 1;
    velmora_sema_notify(thread->start, 1);
    thread->fn(thread->arg);
    thread->fn = nullptr;
    thread->status = 2;
    return nullptr;
}

// Returns 0 once the thread runs and 1 on failure. An object whose fn or start is still set is
// refused, as its thread is running or starting.
int velmora_thread_run(velmora_thread* thread, velmora_thread_fn fn, void* arg) {
    if (thread == nullptr || thread->fn != nullptr || thread->start != nullptr) return 1;
    thread->start = velmora_sema_new(0);
    if (thread->start == nullptr) return 1;
    thread->fn = fn;
    thread->arg = arg;
    // started stays false on this path, so a later velmora_thread_del does not join a handle that
    // was never filled.
    if (pthread_create(&thread->handle, nullptr, RunThread, thread) != 0) {
        thread->fn = nullptr;
        thread->status = 2;
        velmora_sema_del(thread->start);
        thread->start = nullptr;
        return 1;
    }
    thread->started = true;
    velmora_sema_wait(thread->start);
    velmora_sema_del(thread->start);
    thread->start = nullptr;
    return 0;
}

// Sends no signal to the thread, it just waits for its end. The caller must first set whatever
// flag the thread's loop watches.
int velmora_thread_stop(velmora_thread* thread) {
    if (thread == nullptr) return 2;
    // A thread that already ended is still joined once: its handle must be
    // released.
    if (thread->started) {
        pthread_join(thread->handle, nullptr);
        thread->started = false;
    }
    thread->status = 2;
    return 2;
}

int Thread_Stop(velmora_thread* thread) { return velmora_thread_stop(thread); }

void velmora_thread_del(velmora_thread* thread) {
    if (thread == nullptr) return;
    velmora_thread_stop(thread);
    free(thread);
}

int velmora_thread_status(velmora_thread* thread) { return thread != nullptr ? thread->status.load() : 0; }

// Above 200 the excess becomes a round-robin priority: 250 gives 50. Values up to 200 select
// normal scheduling. Returns -1 if the thread is not started or the system refuses the setting.
int velmora_thread_set_priority(velmora_thread* thread, int priority) {
    if (thread == nullptr || !thread->started) return -1;
    sched_param param{};
    int policy = SCHED_OTHER;
    if (priority > 200) {
        policy = SCHED_RR;
        param.sched_priority = priority - 200;
    } else {
        param.sched_priority = 0;  // the only priority of normal scheduling
    }
    return pthread_setschedparam(thread->handle, policy, &param) == 0 ? 0 : -1;
}

// The kernel gives no thread the id 0, which is why velmora_mx can use 0 for free.
long velmora_thread_id(void) { return static_cast<long>(syscall(SYS_gettid)); }

velmora_mx* velmora_mx_new(void) {
    auto* mx = static_cast<velmora_mx*>(calloc(1, sizeof(velmora_mx)));
    if (mx == nullptr) return nullptr;
    if (pthread_mutex_init(&mx->mutex, nullptr) != 0) {
        free(mx);
        return nullptr;
    }
    new (&mx->owner) std::atomic<long>(0);
    return mx;
}

int velmora_mx_lock(velmora_mx* mx) {
    if (mx == nullptr) return 0;
    long self = velmora_thread_id();
    // Only this thread ever stores its own id, so a match proves that it holds the mutex already
    // and holds can be changed.
    if (mx->owner.load() == self) {
        mx->holds++;
        return 1;
    }
    if (pthread_mutex_lock(&mx->mutex) != 0) return 0;
    mx->owner = self;
    mx->holds = 1;
    return 1;
}

int velmora_mx_try_lock(velmora_mx* mx) {
    if (mx == nullptr) return 0;
    long self = velmora_thread_id();
    if (mx->owner.load() == self) {
        mx->holds++;
        return 1;
    }
    // Held by another thread means 0 at once, without waiting.
    if (pthread_mutex_trylock(&mx->mutex) != 0) return 0;
    mx->owner = self;
    mx->holds = 1;
    return 1;
}

int velmora_mx_unlock(velmora_mx* mx) {
    // An unlock by a thread that is not the owner changes nothing and returns 0.
    if (mx == nullptr || mx->owner.load() != velmora_thread_id()) return 0;
    if (--mx->holds == 0) {
        // Cleared before the mutex is released; afterwards it could wipe out the id of the next
        // owner.
        mx->owner = 0;
        pthread_mutex_unlock(&mx->mutex);
    }
    return 1;
}

// No thread may hold the mutex or wait for it at this point.
void velmora_mx_del(velmora_mx* mx) {
    if (mx == nullptr) return;
    pthread_mutex_destroy(&mx->mutex);
    free(mx);
}

}  // extern "C"
