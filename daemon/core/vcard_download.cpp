// vCard download requests (scheduler thread) and the worker's handler.
#include "vcard_download.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "trelk_log.h"

#include "hu_events.h"
#include "pac_api.h"
#include "phonebook_at.h"
#include "service_api.h"
#include "vcard_decoder.h"
#include "worker_queue.h"

// Serves twice: as the entry limit requested in a call-history pull and as the vCard count above
// which pbap_downloop takes no more parts.
uint16_t g_pbap_calllog_max = 20;

namespace {

constexpr uint32_t kDownTimeoutUs = 15000000;
constexpr uint32_t kUninitDelayUs = 1000000;
// The vCard count is not reset between the phone pull and the SIM pull that follows it, so this
// limit covers both together: 40000 phone cards and 25536 SIM cards reach it.
constexpr uint32_t kContactsMax = 65536;
constexpr uint16_t kContactsPull = 65535;

// Property filters, least significant byte first: PHOTO, TEL and the call
// date; or VERSION, FN, N, TEL and the call date.
constexpr uint8_t kFilterPhoto[8] = {0x88, 0x00, 0x80, 0, 0, 0, 0, 0};
constexpr uint8_t kFilterPlain[8] = {0x87, 0x00, 0x80, 0, 0, 0, 0, 0};

// Ties a download type to the object to pull. Phone and SIM contacts share the name pb.vcf and
// differ only in the source.
struct PullObject {
    uint32_t type;
    const char *name;
    uint8_t source;
};
constexpr PullObject kObjects[] = {
    {DOWN_PHONE_CONTACTS, "pb.vcf", 0}, {DOWN_SIM_CONTACTS, "pb.vcf", 1}, {DOWN_DIALED, "och.vcf", 0},
    {DOWN_RECEIVED, "ich.vcf", 0},      {DOWN_MISSED, "mch.vcf", 0},      {DOWN_COMBINED, "cch.vcf", 0},
};

// Download type of each place 1 to 6.
constexpr uint32_t kPlaceTypes[] = {DOWN_IDLE, DOWN_PHONE_CONTACTS, DOWN_PHONE_CONTACTS, DOWN_DIALED,
                                    DOWN_MISSED, DOWN_RECEIVED, DOWN_COMBINED};

// Stays -1 until a handler is registered, and also when the registration was refused.
int32_t s_worker_index = -1;
// Counted by every download start; the worker drops what an earlier download
// left half decoded (one that timed out or was stopped).
std::atomic<uint8_t> s_download{0};
// Touched by the worker alone. It is compared for inequality, so the 8-bit number wrapping from
// 255 to 0 still counts as a new download. The first download has number 1, which differs from
// this initial 0.
uint8_t s_worker_download = 0;
// Set before the attempt, so registration is tried once only; after a refusal each later download
// ends through the s_worker_index check.
bool s_worker_registered = false;
// The worker re-arms the time-out the scheduler thread cancels.
std::mutex s_timer_lock;
// Guarded by s_timer_lock; 0 means that no time-out is pending.
TimerId s_down_timer = 0;

// Relies on the four call types being consecutive, 4 to 7.
bool is_call_type(uint32_t type) { return type >= DOWN_DIALED && type <= DOWN_COMBINED; }

// Forgets the fired timer under the lock, then releases the lock before going on: s_timer_lock is
// not recursive, and ending a download takes it again in cancel_down_timer.
void down_timeout_fired(uint16_t, void *) {
    {
        std::lock_guard<std::mutex> g(s_timer_lock);
        s_down_timer = 0;
    }
    pbap_down_timeout();
}

void cancel_down_timer() {
    std::lock_guard<std::mutex> g(s_timer_lock);
    if (s_down_timer != 0) sched_timer_cancel(s_down_timer, nullptr, nullptr);
    s_down_timer = 0;
}

// Replaces a pending timer, so at most one runs and the 15 s count from the latest call.
void arm_down_timer() {
    std::lock_guard<std::mutex> g(s_timer_lock);
    if (s_down_timer != 0) sched_timer_cancel(s_down_timer, nullptr, nullptr);
    s_down_timer = sched_timer_add(kDownTimeoutUs, down_timeout_fired, 0, nullptr);
}

void uninit_fired(uint16_t, void *) { pbap_vCardUninit(); }

// Once queued, the message belongs to the worker, and pbap_down_handler frees it; when the queue
// refuses it, it is freed here. len must not exceed PBAP_DOWN_DATA_MAX, which pbap_downloop
// ensures by splitting.
bool post_message(uint8_t kind, const uint8_t *data, uint32_t len) {
    auto *msg = static_cast<PbapDownMsg *>(calloc(1, sizeof(PbapDownMsg)));
    if (msg == nullptr) return false;
    msg->kind = kind;
    // The number stamped here lets the worker notice the first message of a new download and reset
    // the decoder before using it.
    msg->download = s_download.load();
    msg->length = static_cast<uint16_t>(len);
    if (len != 0) memcpy(msg->data, data, len);
    if (trelk_phonebook_put_message(s_worker_index, reinterpret_cast<TrelkMsgWord>(msg)) != 0) {
        free(msg);
        return false;
    }
    return true;
}

// The client's two-byte requests: the next part of an object.
void post_next_part() {
    auto *req = static_cast<PAC_TYPE_ONLY_T *>(sched_zalloc(sizeof(PAC_TYPE_ONLY_T)));
    req->type = PAC_PULL_PB_CONTINUE_REQ;
    sched_post(PAC_QUEUE, PAC_PRIM, req);
}

// 255 is the refusal result of the update calls; they return 1 both for a started download and for
// one that ended at once.
int refuse_while_busy(const char *function, const char *text) {
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %s", function, text);
    return 255;
}

// Without a client connection the download ends at once with its done event.
int start_or_end(uint32_t type, const char *disconnected_log) {
    if (pbap_get_state() != 6) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s", disconnected_log);
        // The type has to be set before the call, because pbap_vCardUninit chooses the done event
        // from it and reports nothing for DOWN_IDLE.
        g_EpbDownType = type;
        pbap_vCardUninit();
        return 1;
    }
    pbap_download_start(type);
    return 1;
}

}  // namespace

// Covers the SIM contacts as well: when the phone's object has ended, pbap_down_handler goes on
// with the SIM pull under the same download.
extern "C" int pbap_UpdatePhoneContacts(void) {
    if (g_EpbDownType != DOWN_IDLE) return refuse_while_busy("pbap_UpdatePhoneContacts", "DOWN_IDLE != PbapDownLoadType");
    return start_or_end(DOWN_PHONE_CONTACTS, "pbap_UpdatePhoneContacts pbap disconnect");
}

extern "C" int pbap_UpdateSIMContacts(void) {
    if (g_EpbDownType != DOWN_IDLE) return refuse_while_busy("pbap_UpdateSIMContacts", "DOWN_IDLE != PbapDownLoadType");
    return start_or_end(DOWN_SIM_CONTACTS, "pbap_UpdateSIMContacts pbap disconnect");
}

// The type selects the history object: 4 pulls och.vcf, 5 ich.vcf, 6 mch.vcf and 7 cch.vcf.
extern "C" int pbap_UpdateCallog(uint32_t type) {
    if (g_EpbDownType != DOWN_IDLE) return refuse_while_busy("pbap_UpdateCallog", "OWN_IDLE != PbapDownLoadType");
    return start_or_end(type, "pbap_UpdateCallog pbap disconnect");
}

// Type, count and download number are all in place before the pull is requested, since the
// answering parts are judged and stamped by them.
extern "C" void pbap_download_start(uint32_t type) {
    if (!s_worker_registered) {
        s_worker_registered = true;
        s_worker_index = trelk_phonebook_queue_init(pbap_down_handler);
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ---pbap_down_inited--- %d", "pbap_download_start",
                            static_cast<int>(s_worker_index));
    }
    g_EpbDownType = type;
    g_pbap_vcard_count = 0;
    s_download.fetch_add(1);
    if (s_worker_index < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: pbap_down_inited failed", "pbap_download_start");
        // Ends the download with its usual done event, so the requester is not left waiting for
        // data that no worker could decode.
        pbap_vCardUninit();
        return;
    }
    // Armed ahead of the request, so a pull that never gets an answer times out too.
    arm_down_timer();
    for (const PullObject &o : kObjects) {
        if (o.type != type) continue;
        pbap_DownCmd(o.name, o.source, is_call_type(type) ? g_pbap_calllog_max : kContactsPull);
        return;
    }
}

extern "C" void pbap_DownCmd(const char *name, uint8_t source, uint16_t maxCount) {
    PbapInst *inst = g_PbapInst;
    if (inst != nullptr) {
        strncpy(inst->object_name, name, sizeof inst->object_name - 1);
        // strncpy writes no terminator when the name fills the buffer, so the last byte is set by
        // hand.
        inst->object_name[sizeof inst->object_name - 1] = '\0';
    }
    uint8_t photo = g_photo_flag.load();
    uint16_t *unicode = name[0] != '\0' ? PacUtf8ToUnicode(name) : nullptr;
    PAC_PULL_PB_REQ_T *req = PacPullPbReqBuild(unicode, source, photo ? kFilterPhoto : kFilterPlain, 0, maxCount, 0);
    if (req != nullptr) {
        sched_post(PAC_QUEUE, PAC_PRIM, req);
    } else {
        // No request was built to carry the converted name, so it is released here.
        pfree(unicode);
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Downloading photo(%d) phonebook(%s) src(%d) Max(%d). Please wait ...!",
                        "pbap_DownCmd", static_cast<int>(photo), name, static_cast<int>(source),
                        static_cast<int>(maxCount));
}

// Takes one received part: len bytes starting at data + offset. They are copied into messages, so
// the caller's buffer is not needed after the return.
extern "C" void pbap_downloop(const uint8_t *data, uint32_t len, uint32_t offset) {
    uint32_t type = g_EpbDownType.load();
    uint32_t count = g_pbap_vcard_count.load();
    // The count is raised by the worker while it decodes, so it can lag behind the parts already
    // queued.
    if ((type == DOWN_PHONE_CONTACTS || type == DOWN_SIM_CONTACTS) && count >= kContactsMax) {
        pbap_download_stop();
        return;
    }
    if (is_call_type(type) && count > g_pbap_calllog_max) return;
    if (s_worker_index < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: pbap_down_inited failed", "pbap_downloop");
        pbap_vCardUninit();
        return;
    }
    // A part larger than one message goes as several, none of it is cut.
    for (uint32_t done = 0; data != nullptr && done < len;) {
        // A part two and a half times PBAP_DOWN_DATA_MAX becomes two full messages and a
        // half-filled one, posted in order because the decoder carries lines across messages.
        uint32_t n = len - done < PBAP_DOWN_DATA_MAX ? len - done : PBAP_DOWN_DATA_MAX;
        post_message(PBAP_MSG_DATA, data + offset + done, n);
        done += n;
    }
    // Another thread may have ended the download meanwhile; then no further part is requested.
    if (g_EpbDownType != DOWN_IDLE) {
        post_message(PBAP_MSG_NEXT, nullptr, 0);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: PbapDownLoadType == DOWN_IDLE", "pbap_downloop");
    }
}

// The end goes through the queue behind the data, so the worker decodes everything received before
// it closes the object.
extern "C" void pbap_downover(void) {
    uint32_t type = g_EpbDownType.load();
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s g_EpbDownType(%d)", "pbap_downover", static_cast<int>(type));
    if (type >= DOWN_PHONE_CONTACTS && type <= DOWN_COMBINED && s_worker_index >= 0) {
        post_message(PBAP_MSG_END, nullptr, 0);
    }
}

extern "C" void pbap_abort_handle(void) {
    if (g_nDownloadPlace != 0) {
        pbap_connect();
    } else {
        pbap_downover();
    }
}

// Only starts the disconnect; the type stays as it is here, so until the download is ended
// elsewhere a new update call is still refused.
extern "C" int pbap_download_stop(void) {
    if (g_EpbDownType == DOWN_IDLE) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: DOWN_IDLE == PbapDownLoadType",
                            "pbap_download_stop");
        return 255;
    }
    pbap_disconnect();
    return 1;
}

// Turns the pending place into a type so that pbap_vCardUninit sends the matching done event:
// place 4 becomes DOWN_MISSED and ends with send_calllog_done, place 2 ends with
// TRELK_PHONEBOOK_OVER. Place 0 or one past the table sends no event.
extern "C" void pbap_connectfail(void) {
    uint8_t place = g_nDownloadPlace;
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s g_nDownloadPlace(%d)", "pbap_connectfail",
                        static_cast<int>(place));
    if (place == 0 || place >= sizeof kPlaceTypes / sizeof kPlaceTypes[0]) {
        g_EpbDownType = DOWN_IDLE;
        return;
    }
    g_EpbDownType = kPlaceTypes[place];
    pbap_vCardUninit();
    g_nDownloadPlace = 0;
}

// Changes the type alone: no pull is requested and no time-out armed.
extern "C" void pbap_SetDownplace(uint32_t type) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s g_EpbDownType(%d)", "pbap_SetDownplace",
                        static_cast<int>(type));
    g_EpbDownType = type;
}

extern "C" uint32_t pbap_GetDownplace(void) { return g_EpbDownType.load(); }

// Ends the current download on whichever thread gets here. If two threads both read type 4, one
// exchange to DOWN_IDLE succeeds and sends the done event, the other fails and stays silent.
// Called while idle, it logs an error and sends nothing.
extern "C" void pbap_vCardUninit(void) {
    cancel_down_timer();
    uint32_t type = g_EpbDownType.load();
    if (is_call_type(type)) {
        // Whichever thread ends the download first reports it.
        if (g_EpbDownType.compare_exchange_strong(type, DOWN_IDLE)) send_calllog_done();
    } else if (type >= 1 && type <= DOWN_SIM_CONTACTS) {
        send_pbdataToArm(nullptr, TRELK_PHONEBOOK_OVER);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: PbapDownLoadType(%d)", "pbap_vCardUninit",
                            static_cast<int>(type));
    }
    g_EpbDownType = DOWN_IDLE;
    g_pbap_vcard_count = 0;
}

// Disconnects at once and ends the download a second later. If it has already ended by then, the
// delayed pbap_vCardUninit finds DOWN_IDLE and sends no second event.
extern "C" void pbap_down_timeout(void) {
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: no data for 15 s, type(%d)", "pbap_down_timeout",
                        static_cast<int>(g_EpbDownType.load()));
    pbap_disconnect();
    sched_timer_add(kUninitDelayUs, uninit_fired, 0, nullptr);
}

// Runs on the worker for each queued message and owns it: both the end path and the common path
// free it.
extern "C" void pbap_down_handler(uintptr_t message) {
    auto *msg = reinterpret_cast<PbapDownMsg *>(message);
    if (msg == nullptr) return;
    if (msg->download != s_worker_download) {
        vcard_decoder_reset();
        s_worker_download = msg->download;
    }
    // The time-out is off while a message is handled, so slow decoding does not count as silence.
    // It is armed again afterwards, except when the whole download is over.
    cancel_down_timer();
    if (msg->kind == PBAP_MSG_END) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s PbapDecode_ThreakFunc over(%d)\n", "pbap_down_handler",
                            static_cast<int>(g_pbap_vcard_count.load()));
        // Must come before the type changes below: it may still report the last contact, which
        // would go out as a SIM entry once the type is DOWN_SIM_CONTACTS.
        vcard_decoder_end_object();
        free(msg);
        // The first end message leads to the SIM pull. The end of that pull finds
        // DOWN_SIM_CONTACTS and takes the other branch, which finishes the download.
        if (g_EpbDownType == DOWN_PHONE_CONTACTS) {
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "SM START DOWNED ME PHONEBOOK");
            g_EpbDownType = DOWN_SIM_CONTACTS;
            // The SIM pull is still a download: it has its time-out too.
            arm_down_timer();
            pbap_DownCmd("pb.vcf", 1, kContactsPull);
        } else {
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s SM DOWNLOAD OVER", "pbap_down_handler");
            pbap_vCardUninit();
        }
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Over Return", "pbap_down_handler");
        return;
    }
    // This message is queued behind the data of its part, so the next part is requested only after
    // the worker has decoded the current one, which limits what piles up in the queue.
    if (msg->kind == PBAP_MSG_NEXT) {
        post_next_part();
    } else if (msg->kind == PBAP_MSG_DATA) {
        handle_data(reinterpret_cast<char *>(msg->data), msg->length);
    }
    free(msg);
    arm_down_timer();
}
