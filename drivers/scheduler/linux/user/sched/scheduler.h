#pragma once
// Cooperative scheduler of trelkd: tasks, queues, timed events, background
// interrupts, memory and the fatal path. Every layer of the daemon runs as a
// task on the one scheduler thread.

#include <stdbool.h>
#include <stdint.h>

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t QueueId;
typedef uint32_t TimerId;
typedef uint16_t EventClass;

enum {
    HCI_EVENT_CLASS = 3,        // HCI events to the device manager's HCI-upstream task
    DM_PRIM = 4,
    L2CAP_PRIM = 5,
    HCI_ACL_CLASS = 5,          // whole ACL frames to the HCI-upstream task
    RFCOMM_PRIM = 6,
    SDP_PRIM = 7,
    HCI_VENDOR_DATA_CLASS = 9,  // controller vendor data
    HCI_VENDOR_CLASS = 10,      // vendor channel through the HCI relay
    HCI_PASSTHROUGH_CLASS = 17, // HCI pass-through through the HCI relay
    SC_PRIM = 258,
    CM_PRIM = 260,
    SPP_PRIM = 267,
    HF_PRIM = 270,
    BNEP_PRIM = 273,
    AV_PRIM = 282,
    AVRCP_PRIM = 283,
    SD_PRIM = 286,
    PAS_PRIM = 289,
    PAC_PRIM = 290,
};

#define SCHED_INVALID_QUEUE ((QueueId)0xFFFF)
#define SCHED_NO_TASK ((uint16_t)0xFFFF)
#define SCHED_BG_INT_COUNT 8
#define SCHED_SCHEDULER_COUNT 4

// Every primitive starts with its 16-bit type.
typedef struct Primitive {
    uint16_t type;
} Primitive;

// Task functions receive the address of the task's instance pointer.
typedef void (*TaskFn)(void **instance);
typedef void (*TimedEventFn)(uint16_t value, void *pointer);
typedef void (*BgIntHandler)(void);

typedef struct TaskEntry {
    TaskFn init;     // may be null
    TaskFn deinit;   // may be null
    TaskFn handler;
} TaskEntry;

typedef struct SchedMessage {
    struct SchedMessage *next;
    uint16_t event_class;
    uint16_t sender;  // 0xFFFF when posted from another thread
    void *payload;
    uint32_t id;
} SchedMessage;

typedef struct TaskSlot {
    void *instance;  // first field: task functions get its address
    SchedMessage *head;
    SchedMessage *tail;
} TaskSlot;

// (wrap_count, due) are the high and low halves of the 64-bit due time in
// microseconds, so the pair orders exactly like the absolute time.
typedef struct TimedEvent {
    struct TimedEvent *next;
    uint32_t due;
    uint32_t wrap_count;
    TimedEventFn callback;
    uint16_t value;
    void *pointer;
    TimerId id;
    uint64_t arm_seq;  // arming order: among equal due times the newest fires first
} TimedEvent;

typedef struct Scheduler Scheduler;  // one per process; fields in the .cpp

// Builds the task table: one sched_register_task call per task.
typedef void (*SchedRegisterFn)(Scheduler *instance);

// Queue identifiers, 0xFFFF until registration.
extern uint16_t DM_QUEUE;
extern uint16_t DM_HCI_UP_QUEUE;
extern uint16_t DM_ACL_QUEUE;
extern uint16_t L2CAP_QUEUE;
extern uint16_t L2CA_IF_QUEUE;
extern uint16_t L2CAP_DM_QUEUE;
extern uint16_t RFC_QUEUE;
extern uint16_t RFC_IF_QUEUE;
extern uint16_t RFC_L2CA_QUEUE;
extern uint16_t RFC_L2CA_CFM_QUEUE;
extern uint16_t HCI_RELAY_QUEUE;
extern uint16_t BNEP_QUEUE;
extern uint16_t SDP_SERVER_QUEUE;
extern uint16_t SDC_QUEUE;
extern uint16_t CM_QUEUE;
extern uint16_t SC_QUEUE;
extern uint16_t SD_QUEUE;
extern uint16_t HF_QUEUE;
extern uint16_t PBAP_SERVER_QUEUE;
extern uint16_t PAC_QUEUE;
extern uint16_t AV_QUEUE;
extern uint16_t AVRCP_QUEUE;
extern uint16_t SC_APP_QUEUE;
extern uint16_t HFP_APP_QUEUE;
extern uint16_t PBAP_APP_QUEUE;
extern uint16_t A2DP_APP_QUEUE;
extern uint16_t SPP_QUEUE;
extern uint16_t SPP_APP_QUEUE;
// Never registered: a post to either ends the process with "unknown task".
extern uint16_t CM_SECOND_USER_QUEUE;
extern uint16_t HCI_VENDOR_EVENT_QUEUE;

// Last reading of the 32-bit microsecond time base.
extern uint32_t sched_last_now;

// Creation and the loop. init_sched registers the daemon's 31 tasks (it lives
// with the task table); sched_init_with_tasks takes any registration function.
Scheduler *init_sched(uint16_t scheduler_id);
Scheduler *sched_init_with_tasks(uint16_t scheduler_id, SchedRegisterFn register_tasks);
void sched_register_tasks(Scheduler *instance);
void sched_register_task(uint16_t *queue, TaskFn deinit, TaskFn init, TaskFn handler,
                         Scheduler *instance, uint16_t scheduler_id);
void sched(Scheduler *instance);  // runs every task's init, then loops for ever
void deinit_sched(Scheduler *instance);
void free_sched(Scheduler *instance);

// Messages.
uint32_t sched_post(QueueId queue, uint16_t event_class, void *payload);
uint32_t sched_post_with_id(QueueId queue, uint16_t event_class, void *payload, uint32_t id);
bool sched_fetch(QueueId queue, uint16_t *event_class, void **payload);
uint16_t sched_current_task(void);
// TRUE on the thread that runs the tasks and timed events: code that may
// be called from any thread uses it to avoid blocking the scheduler.
bool sched_on_scheduler_thread(void);
uint32_t sched_next_message_id(void);

// Timed events.
TimerId sched_timer_add(uint32_t delay_us, TimedEventFn callback, uint16_t value, void *pointer);
bool sched_timer_cancel(TimerId id, uint16_t *value, void **pointer);
uint32_t sched_time_now(void);

// Background interrupts (vectors 1 to 8; only 1 and 2 have triggers).
bool register_bg_int(uint32_t vector, BgIntHandler handler);
void sched_trigger_bg_int1(void);
void sched_trigger_bg_int2(void);

// Memory.
void *sched_alloc(uint32_t size);
void *sched_zalloc(uint32_t size);
void pfree(void *pointer);
// Test hook: told +1 for every block sched_alloc hands out and -1 for every
// block pfree takes back; null (the default) turns it off.
typedef void (*SchedAllocHook)(int32_t delta);
void sched_set_alloc_hook(SchedAllocHook hook);

// Fatal path: logs, sets the restart byte to 1 and exits with status 0.
__attribute__((noreturn)) void sched_panic(uint32_t code);

// Start-up hands over the shared restart-state byte that sched_panic marks.
void sched_set_restart_state_ptr(volatile uint8_t *restart_state);

// Test hooks. A clock source returns microseconds of a 64-bit monotonic
// clock; null restores CLOCK_MONOTONIC. sched_step runs the inits on its
// first call, makes one pass over the tasks without waiting and returns TRUE
// while messages, interrupts or due timers are still pending.
// sched_run_until_idle steps until nothing is pending (at most max_passes)
// and returns the number of passes made.
typedef uint64_t (*SchedClockFn)(void);
void sched_set_clock_source(SchedClockFn now_us);
bool sched_step(Scheduler *instance);
uint32_t sched_run_until_idle(Scheduler *instance, uint32_t max_passes);

#ifdef __cplusplus
}
#endif
