// Serial-port application: what the command reader, the socket bridge and
// the other profiles call to connect, send and disconnect. They may run on
// any thread; nothing here blocks the scheduler thread.
#include <string.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "hu_events.h"
#include "spp_api.h"
#include "spp_app.h"
#include "trelk_log.h"

// Lets other threads and the scheduler thread connect, send and disconnect by posting requests to
// a record's queue. A send first checks that the record is connected, then waits for the previous
// acknowledgement: other threads sleep in short steps, while the scheduler thread queues a copy
// behind a timer. Afterwards it checks that the same phone is still there before posting. Data
// that finds no link may be kept for lost_data_due to send later. The queued sends, the waiting
// connect and the lost data share the one lock in SppAppShared.
BdAddr spp_connected_addr = {};
// Picks the route for reports and data. Kind 0 uses the socket bridge and is the only one for
// which unsent data is kept; the others go through the head-unit messages.
uint8_t spp_link_kind = 2;
std::atomic<uint8_t> g_spp_CurIndex{SPP_INDEX_NONE};
std::atomic<uint8_t> g_spp_link_up{0};

namespace {

constexpr const char *kTag = "trelkd";
// The service connect_spp asks for; connect_spp_uuid takes one from its caller.
const uint8_t kSerialPortUuid[16] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
constexpr uint16_t kConnectSecurity = 0x0937;
constexpr uint8_t kFirstProbe[7] = {'A', 'T', 'S', 'T', '1', '9', '\r'};

// Starts the lost-data slot with the probe and a zero address, so the first phone to connect over
// link kind 0 gets it. The zeroed struct also supplies the NUL that the probe array lacks.
SppLostData first_lost_data() {
    SppLostData d = {};
    memcpy(d.bytes, kFirstProbe, sizeof kFirstProbe);
    d.length = sizeof kFirstProbe;
    return d;
}

// Owns a copy of the bytes, since the caller's buffer may be gone when the timer gets to it.
struct PendingSend {
    uint8_t index;
    BdAddr peer;  // the phone the bytes are for
    std::vector<uint8_t> bytes;
};

// Sends that wait for the acknowledgement on the scheduler thread, which
// must not sleep: a timer looks again every 10 ms.
struct AckWait {
    std::deque<PendingSend> sends;
    // Zero means that no timer is armed; arm_ack_timer_locked relies on it.
    TimerId timer = 0;
    // Steps left for the send at the front: 100 steps of 10 ms, about one second.
    uint32_t budget = SPP_ACK_WAIT_BUDGET;
};

// A connect by UUID that waits for a connecting or disconnecting record.
struct BusyConnect {
    // There is one slot only; while it is taken, further connects that would have to wait are
    // refused.
    bool pending = false;
    BdAddr peer = {};
    uint8_t uuid[16] = {};
    uint32_t tries = 0;
    TimerId timer = 0;
};

struct Waits {
    AckWait ack;
    BusyConnect busy;
    // The two send functions count down separately. These are atomic because the waiting threads
    // change them without the lock.
    std::atomic<uint32_t> data_budget{SPP_ACK_WAIT_BUDGET};
    std::atomic<uint32_t> last_budget{SPP_ACK_WAIT_BUDGET};
};

Waits &waits() {
    static Waits w;
    return w;
}

// Only a record whose link is up: one connecting, or deactivating after a
// link, has no phone to send to.
bool record_connected(uint8_t index) {
    // The range check also turns away SPP_INDEX_NONE, which is 255 and far above the three
    // records.
    return g_spp_app != nullptr && index < SPP_APP_RECORDS && g_spp_app->records[index].state == SPP_APP_CONNECTED;
}

// The record's link is still with that phone.
bool still_with(uint8_t index, const BdAddr &peer) {
    // The address is compared as well as the state, because a record can be connected again with a
    // different phone by the time a wait is over.
    return record_connected(index) && cmnBdAddrEq(&g_spp_app->records[index].peer, &peer);
}

// Holds one message: a newer one replaces the older. Data over 1012 bytes is dropped, not cut,
// which leaves room for the NUL at index 1012. With no valid index the instance's last phone is
// taken, and if there has been none yet, its zero address lets the data go to whichever phone
// connects first.
void keep_lost(uint8_t index, uint32_t length, const uint8_t *bytes) {
    if (spp_link_kind != 0 || length > SPP_LOST_DATA_BYTES || bytes == nullptr || g_spp_app == nullptr) return;
    SppAppShared &shared = spp_app_shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    memcpy(shared.lost.bytes, bytes, length);
    shared.lost.bytes[length] = 0;
    shared.lost.length = length;
    // Mended: kept for the phone it was meant for, not for the next one.
    shared.lost.peer = index < SPP_APP_RECORDS ? g_spp_app->records[index].last_peer : g_spp_app->last_peer;
}

// Declared ahead because the callback and the function that arms it refer to each other.
void ack_timer(uint16_t, void *);

void arm_ack_timer_locked() {
    // The caller holds the shared lock. The check keeps a single timer running however many sends
    // are queued.
    if (waits().ack.timer == 0) waits().ack.timer = sched_timer_add(SPP_ACK_WAIT_STEP_US, ack_timer, 0, nullptr);
}

// Runs on the scheduler thread every 10 ms while sends wait.
void ack_timer(uint16_t, void *) {
    AckWait &w = waits().ack;
    PendingSend send;
    {
        std::lock_guard<std::mutex> guard(spp_app_shared().lock);
        // Must be cleared first, or the arming calls below would believe that a timer is still
        // running.
        w.timer = 0;
        if (w.sends.empty()) return;
        // Looks again until the flag is set or the budget is used up. Starting from 100, the first
        // hundred firings count down to 0 and the next one sends without an acknowledgement, so
        // one lost answer can't block the queue for good.
        if (g_spp_ack_flag.load() != 1 && w.budget != 0) {
            w.budget--;
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "#####WAITING ACK(%d)#####", static_cast<int>(w.budget));
            arm_ack_timer_locked();
            return;
        }
        // The next send in the queue gets a full budget of its own. Only one leaves per firing, as
        // sending clears the flag that the next must wait for.
        w.budget = SPP_ACK_WAIT_BUDGET;
        send = std::move(w.sends.front());
        w.sends.pop_front();
        if (!w.sends.empty()) arm_ack_timer_locked();
    }
    // A send that waited while its phone went is not handed to the next one.
    if (still_with(send.index, send.peer))
        spp_app_send_now(send.index, static_cast<uint32_t>(send.bytes.size()), send.bytes.data());
}

// The caller's thread waits (the Part's 10 ms steps); the scheduler thread
// queues the send behind a timer instead. Returns true when it may send now.
bool wait_for_ack(std::atomic<uint32_t> &budget, uint8_t index, uint32_t length, const uint8_t *bytes) {
    if (sched_on_scheduler_thread()) {
        AckWait &w = waits().ack;
        std::lock_guard<std::mutex> guard(spp_app_shared().lock);
        // Sending at once is allowed only with an empty queue; otherwise this send would overtake
        // those already waiting.
        if (w.sends.empty() && g_spp_ack_flag.load() == 1) return true;
        // Notes the phone as it is now, so that ack_timer can tell later whether the link changed
        // hands.
        w.sends.push_back(PendingSend{index, g_spp_app->records[index].peer, std::vector<uint8_t>(bytes, bytes + length)});
        arm_ack_timer_locked();
        return false;
    }
    // Gives up after about a second and returns true even then, so the result does not say that an
    // acknowledgement came. The link can change during the sleep, which is why both callers check
    // still_with afterwards.
    while (g_spp_ack_flag.load() == 0 && budget.load() != 0) {
        usleep(SPP_ACK_WAIT_STEP_US);
        budget.fetch_sub(1);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "#####WAITING ACK(%d)#####", static_cast<int>(budget.load()));
    }
    budget.store(SPP_ACK_WAIT_BUDGET);
    return true;
}

// Returns 1 when a connect request was posted, not when the link is up; that comes later as
// SPP_CONNECT_IND. The caller must have passed connect_checks, since neither the instance nor the
// address is tested here.
uint8_t start_connect(const BdAddr *address, const uint8_t uuid[16]) {
    SppAppInstance *app = g_spp_app;
    for (uint8_t i = 0; i < SPP_APP_RECORDS; i++) {
        if (cmnBdAddrEq(&app->records[i].peer, address)) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "%s already connected : %d %d", "connect_spp", i,
                                static_cast<int>(app->records[i].state));
            // The phone already has a record, so no second link is opened; the head unit just
            // hears of the current connection again.
            if (g_spp_link_up.load() == 1) send_spp_connect(g_spp_CurIndex.load());
            return 0;
        }
    }
    for (uint8_t i = 0; i < SPP_APP_RECORDS; i++) {
        SppAppRecord &r = app->records[i];
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s i(%d) state(%d)", "connect_spp", i,
                            static_cast<int>(r.state));
        // A record that is ready but has no queue yet could not be reached, so it is passed over.
        if (r.state != SPP_APP_READY || r.queue == SPP_NO_QUEUE) continue;
        // Set before the request goes out, so that another call sees this record as taken and
        // busy_record counts it.
        r.state = SPP_APP_CONNECTING;
        r.originator = 1;
        // Holds the address of an attempt from here on, before there is a link;
        // disconnected_report clears it if the attempt fails and no other link is current.
        spp_connected_addr = *address;
        sched_post(r.queue, SPP_PRIM,
                   SppConnectReqBuild(app->app_queue, address, 0, nullptr, 2, uuid, kConnectSecurity));
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s %s SPP instance %d is Connecting  - please wait",
                            "connect_spp", r.name, i);
        return 1;
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: SPP instance could not start connecting\n",
                        "connect_spp");
    return 0;
}

bool connect_checks(const BdAddr *address) {
    if (g_spp_app == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: sppAppInst == NULL\n", "connect_spp");
        return false;
    }
    // A zero address must be stopped here: idle records hold a zero peer, so start_connect would
    // find a match and call it already connected.
    if (address == nullptr || cmnBdAddrIsZero(address)) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s Cur Addr is Zero", "connect_spp");
        return false;
    }
    return true;
}

// Returns the first record in the way of a new connect, or -1, hence the signed type. The instance
// must exist.
int busy_record() {
    for (uint8_t i = 0; i < SPP_APP_RECORDS; i++) {
        const uint32_t s = g_spp_app->records[i].state;
        if (s == SPP_APP_BUSY || s == SPP_APP_CONNECTING) return i;
    }
    return -1;
}

void busy_timer(uint16_t, void *) {
    BusyConnect &b = waits().busy;
    BdAddr peer;
    uint8_t uuid[16];
    {
        std::lock_guard<std::mutex> guard(spp_app_shared().lock);
        b.timer = 0;
        // A reset may have emptied the slot or the task may have ended since the timer was armed.
        if (!b.pending || g_spp_app == nullptr) return;
        b.tries++;
        const int busy = busy_record();
        // With a record that stays busy, firings 1 to 9 wait another second each, and the tenth
        // goes on regardless. start_connect then takes a free record or logs that there is none.
        if (busy >= 0 && b.tries < SPP_BUSY_WAIT_TRIES) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "cur index %d connecting || disconnting(%d), so waiting(%d) free",
                                busy, static_cast<int>(g_spp_app->records[busy].state), static_cast<int>(b.tries));
            b.timer = sched_timer_add(SPP_BUSY_WAIT_US, busy_timer, 0, nullptr);
            return;
        }
        // The slot is freed and its contents copied under the lock, so a new request can use it
        // while the connect below runs without the lock.
        b.pending = false;
        peer = b.peer;
        memcpy(uuid, b.uuid, 16);
    }
    start_connect(&peer, uuid);
}

}  // namespace

SppAppShared &spp_app_shared() {
    // The object is never deleted, so its lock stays valid for threads that are still sending
    // while the process exits.
    static SppAppShared *shared = [] {
        auto *s = new SppAppShared;
        s->lost = first_lost_data();
        return s;
    }();
    return *shared;
}

void spp_app_reset_waits(void) {
    SppAppShared &shared = spp_app_shared();
    TimerId timers[3];
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        // The ids are saved before the structs are reset, as that sets them to zero and the timers
        // could no longer be cancelled. A callback that runs in between finds no sends, no pending
        // connect and no socket index, and returns.
        timers[0] = waits().ack.timer;
        timers[1] = waits().busy.timer;
        timers[2] = shared.lost_timer;
        waits().ack = AckWait{};
        waits().busy = BusyConnect{};
        shared.lost_timer = 0;
        shared.socket_index = SPP_INDEX_NONE;
        shared.lost = first_lost_data();
    }
    for (TimerId t : timers) {
        uint16_t value;
        void *pointer;
        sched_timer_cancel(t, &value, &pointer);
    }
    // Stored one by one because atomics can't be assigned as part of a whole Waits.
    waits().data_budget.store(SPP_ACK_WAIT_BUDGET);
    waits().last_budget.store(SPP_ACK_WAIT_BUDGET);
}

// Needs an existing instance and a valid index, which the callers check. Does not wait or look at
// the flag.
void spp_app_send_now(uint8_t index, uint32_t length, const uint8_t *bytes) {
    const SppAppRecord &r = g_spp_app->records[index];
    // At least one byte is asked for, so an empty send still has a buffer to pass on.
    auto *copy = static_cast<uint8_t *>(sched_alloc(length != 0 ? length : 1));
    memcpy(copy, bytes, length);
    // Cleared before the post. The other way round, an acknowledgement that came quickly could be
    // wiped out and the next send would wait for nothing.
    g_spp_ack_flag.store(0);
    // The narrowing loses nothing, as longer data is refused before it gets here.
    sched_post(r.queue, SPP_PRIM, SppDataReqBuild(r.channel, static_cast<uint16_t>(length), copy));
}

// Sends on a given record, or offers the bytes to keep_lost when there is no link to carry them.
// May sleep for about a second, except on the scheduler thread.
extern "C" void send_spp_data(uint8_t index, uint32_t length, const uint8_t *bytes) {
    if (g_spp_app == nullptr || index == SPP_INDEX_NONE) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: :sppAppInst == NULL || spp_num == 0xff",
                            "send_spp_data");
        keep_lost(index, length, bytes);
        return;
    }
    if (!record_connected(index) || bytes == nullptr || length > 0xFFFF) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s spp %d not connected\n", "send_spp_data", index);
        keep_lost(index, length, bytes);
        return;
    }
    // Remembered before the wait. If another phone has the record afterwards, the bytes are
    // dropped rather than sent to it.
    const BdAddr peer = g_spp_app->records[index].peer;
    // False means that the bytes are already queued and ack_timer will send them; going on would
    // send them twice.
    if (!wait_for_ack(waits().data_budget, index, length, bytes)) return;
    if (still_with(index, peer)) spp_app_send_now(index, length, bytes);
}

extern "C" void send_lastspp_data(uint32_t length, const uint8_t *bytes) {
    // Read once, so that the checks, the wait and the send all concern the same record even if the
    // current link changes meanwhile.
    const uint8_t index = g_spp_CurIndex.load();
    if (g_spp_app == nullptr || index == SPP_INDEX_NONE) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: :0xff == g_spp_CurIndex", "send_lastspp_data");
        keep_lost(index, length, bytes);
        return;
    }
    if (!record_connected(index) || bytes == nullptr || length > 0xFFFF) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: spp %d not connected\n", "send_lastspp_data", index);
        keep_lost(index, length, bytes);
        return;
    }
    const BdAddr peer = g_spp_app->records[index].peer;
    if (!wait_for_ack(waits().last_budget, index, length, bytes)) return;
    if (still_with(index, peer)) spp_app_send_now(index, length, bytes);
}

// Does not wait for a busy record: with no ready one it returns 0 at once, unlike
// connect_spp_uuid.
extern "C" uint8_t connect_spp(const BdAddr *address) {
    if (!connect_checks(address)) return 0;
    return start_connect(address, kSerialPortUuid);
}

// Connects at once when no record is connecting or busy; otherwise it fills the waiting slot and
// lets busy_timer try each second. A 1 may thus mean only that the request is waiting, and its
// outcome is not returned to the caller.
extern "C" uint8_t connect_spp_uuid(const BdAddr *address, const uint8_t uuid[16]) {
    if (!connect_checks(address) || uuid == nullptr) return 0;
    const int busy = busy_record();
    if (busy < 0) return start_connect(address, uuid);
    // Mended: the wait for a busy record is a timer, not up to ten seconds
    // of sleep on the caller's thread (often the scheduler's).
    BusyConnect &b = waits().busy;
    std::lock_guard<std::mutex> guard(spp_app_shared().lock);
    if (b.pending) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: SPP instance could not start connecting\n",
                            "connect_spp_uuid");
        return 0;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "cur index %d connecting || disconnting(%d), so waiting(%d) free", busy,
                        static_cast<int>(g_spp_app->records[busy].state), 0);
    b.pending = true;
    b.peer = *address;
    memcpy(b.uuid, uuid, 16);
    b.tries = 0;
    // Armed while the lock is held, so busy_timer, which takes the lock first, can't see a
    // half-filled slot.
    b.timer = sched_timer_add(SPP_BUSY_WAIT_US, busy_timer, 0, nullptr);
    return 1;
}

extern "C" uint8_t disconnect_spp(uint8_t index) {
    if (g_spp_app != nullptr && index < SPP_APP_RECORDS && g_spp_app->records[index].state == SPP_APP_CONNECTED) {
        const SppAppRecord &r = g_spp_app->records[index];
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s Disconnecting SPP instance %d - please wait", "disconnect_spp",
                            index);
        // Only asks for the disconnect. The record stays connected until SPP_DISCONNECT_IND
        // arrives, which does the reporting and starts the deactivation.
        sched_post(r.queue, SPP_PRIM, SppDisconnectReqBuild(r.channel));
        return 1;
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: Disconnect SPP instance %d fail.", "disconnect_spp", index);
    return 1;
}

extern "C" uint8_t disconnect_lastspp(void) {
    if (g_spp_app == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: :sppAppInst == NULL", "disconnect_lastspp");
        return 0;
    }
    const uint8_t index = g_spp_CurIndex.load();
    // Catches SPP_INDEX_NONE too, the value held while there is no current link.
    if (index >= SPP_APP_RECORDS) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: :0xff == g_spp_CurIndex", "disconnect_lastspp");
        return 0;
    }
    const SppAppRecord &r = g_spp_app->records[index];
    if (r.state != SPP_APP_CONNECTED) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: Disconnect SPP instance %d fail. state(%d)",
                            "disconnect_lastspp", index, static_cast<int>(r.state));
        return 0;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s Disconnecting SPP instance %d - please wait", "disconnect_lastspp",
                        index);
    sched_post(r.queue, SPP_PRIM, SppDisconnectReqBuild(r.channel));
    return 1;
}

extern "C" void startDeactivateandroidauto(void) {
    if (g_spp_app == nullptr) return;
    for (SppAppRecord &r : g_spp_app->records) {
        // The name is given when the instance queues arrive; until then the records are called
        // "COM0" to "COM2" and none matches.
        if (strstr(r.name, "android") == nullptr) continue;
        if (r.queue != SPP_NO_QUEUE) sched_post(r.queue, SPP_PRIM, SppDeactivateReqBuild(g_spp_app->app_queue));
        // Set directly, whatever the state was, where startDeactivate would accept only one. The
        // confirmation then makes the record ready and activates it again.
        r.state = SPP_APP_DEACTIVATING;
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s android auto", "startDeactivateandroidauto");
        return;
    }
}

// Turns 1 once a successful connect has been reported and 0 when the current link is reported as
// gone. Being atomic, it can be read from any thread without the lock.
extern "C" uint8_t spp_IsConnected(void) { return g_spp_link_up.load(); }
