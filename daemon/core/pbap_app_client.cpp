// The phone-book application as client of the phone-book client manager:
// connect, authentication, pulls and disconnect, with their time-outs.
#include <stdio.h>
#include <string.h>

#include "trelk_log.h"

#include "hfp_api.h"
#include "hu_events.h"
#include "pac_api.h"
#include "sc_app.h"
#include "service_api.h"
#include "startup.h"
#include "vcard_decoder.h"
#include "vcard_download.h"

// Runs the phone-book session as a state machine held in the instance. pbap_start stores the
// wanted place in g_nDownloadPlace and calls pbap_connect, which posts the connect request and
// arms a time-out. The manager's answers come back through pbap_handle_pac: a good connect confirm
// leads to PAC_CONNECTED, and start_place_download then uses up the stored place. Phone-book data
// goes on to the vCard download, listings go to a file. Timer callbacks step in for answers that
// do not come, so they must still fit whenever a state change is altered.
uint8_t g_nDownloadPlace = 0;

namespace {

constexpr const char *kFn = "pbapAppHandler";
constexpr uint32_t kConnectTimeoutUs = 16000000;
constexpr uint32_t kRetryUs = 1000000;
constexpr uint16_t kMaxPacket = 7936;
constexpr uint8_t kObexSuccess = 0x20;

// PAC_IDLE has to stay 0: the zeroed instance starts with it, and pbap_get_state answers 0 when
// there is no instance.
enum : uint32_t { PAC_IDLE = 0, PAC_CONNECTING = 4, PAC_AUTHENTICATING = 5, PAC_CONNECTED = 6, PAC_DISCONNECTING = 8 };

// Call-log type of the places 3 to 6.
constexpr uint32_t kPlaceCallTypes[] = {0, 0, 0, DOWN_DIALED, DOWN_MISSED, DOWN_RECEIVED, DOWN_COMBINED};
// Phones that do not serve the phone book: they get an empty download.
constexpr uint32_t kNoPbapPhones[] = {104, 9903};

TimerId s_connect_timer = 0;

void post_pac(void *req) {
    if (req != nullptr) sched_post(PAC_QUEUE, PAC_PRIM, req);
}

void cancel_connect_timer() {
    if (s_connect_timer != 0) sched_timer_cancel(s_connect_timer, nullptr, nullptr);
    s_connect_timer = 0;
}

void close_listing(PbapInst *inst) {
    if (inst->listing_file != nullptr) fclose(inst->listing_file);
    inst->listing_file = nullptr;
}

// Starts the download that was stored before the connection stood; a place outside 1 to 6 starts
// nothing. Place 4, for example, takes kPlaceCallTypes[4], DOWN_MISSED; the three zeros in front
// only let the place serve as the index.
void start_place_download() {
    uint8_t place = g_nDownloadPlace;
    if (place == 1) {
        pbap_UpdatePhoneContacts();
    } else if (place == 2) {
        pbap_UpdateSIMContacts();
    } else if (place >= 3 && place <= 6) {
        pbap_UpdateCallog(kPlaceCallTypes[place]);
    }
    // Used up here, so that a later pbap_connect on a standing connection does not repeat the
    // download.
    g_nDownloadPlace = 0;
}

void connect_retry(uint16_t, void *) { pbap_connect(); }

void pbap_query_connect_handle(uint16_t, void *) {
    // The timer has fired and its id is spent; left in place, it would keep pbap_connect from
    // arming the next time-out.
    s_connect_timer = 0;
    PbapInst *inst = g_PbapInst;
    uint32_t state = inst != nullptr ? inst->state : PAC_IDLE;
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s state(%d)", "pbap_query_connect_handle",
                        static_cast<int>(state));
    if (state != PAC_CONNECTING) return;
    post_pac(PacDisconnectReqBuild(0));
    // Indexed by place. Place 2, the SIM, gets the same type as place 1, and place 5 gives
    // DOWN_RECEIVED. Place 0 leaves the download type alone.
    static constexpr uint32_t kFallbackTypes[] = {0, DOWN_PHONE_CONTACTS, DOWN_PHONE_CONTACTS, DOWN_DIALED,
                                                  DOWN_MISSED, DOWN_RECEIVED, DOWN_COMBINED};
    uint8_t place = g_nDownloadPlace;
    if (place >= 1 && place <= 6) pbap_SetDownplace(kFallbackTypes[place]);
    pbap_connectfail();
}

// Runs 1 s after pbap_disconnect, in case no PAC_DISCONNECT_IND came. With no download type set,
// the whole session is reset; with one set, only PAC_DISCONNECTING is undone, and the stored place
// survives for a waiting connect_retry. After a timely indication the state is already PAC_IDLE
// and only the log line is written.
void pbap_disconnect_delay(uint16_t, void *) {
    PbapInst *inst = g_PbapInst;
    if (inst == nullptr) return;
    if (g_EpbDownType == DOWN_IDLE && inst->state != PAC_IDLE) {
        inst->state = PAC_IDLE;
        g_nDownloadPlace = 0;
        close_listing(inst);
        cancel_connect_timer();
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG,
                            "pbap_disconnect delay 1s Because pbap disconnect fail, so reset");
    } else if (inst->state == PAC_DISCONNECTING) {
        inst->state = PAC_IDLE;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s state(%d) type(%d)", "pbap_disconnect_delay",
                        static_cast<int>(inst->state), static_cast<int>(g_EpbDownType.load()));
}

void on_connect_cfm(PbapInst *inst, const PAC_CONNECT_CFM_T *cfm) {
    cancel_connect_timer();
    // A refused or failed connect is no connection, whatever the state.
    if ((inst->state == PAC_CONNECTING || inst->state == PAC_AUTHENTICATING) && cfm->result == kObexSuccess) {
        inst->state = PAC_CONNECTED;
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s pb Connected to Server g_nDownloadPlace:%d", kFn,
                            static_cast<int>(g_nDownloadPlace));
        start_place_download();
        return;
    }
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: Connection failed: %u\n", kFn,
                        static_cast<unsigned>(cfm->result));
    pbap_connectfail();
    inst->state = PAC_IDLE;
}

// The first challenge is answered with the stored PIN and moves the state to PAC_AUTHENTICATING. A
// second one in that state means the PIN was refused, and gets an answer without a PIN.
void on_authenticate_ind(PbapInst *inst) {
    if (inst->pin_length == 0) {
        // No PIN: the connect time-out ends the attempt.
        inst->pin[0] = '\0';
        return;
    }
    if (inst->state == PAC_AUTHENTICATING) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: OBEX authentication failed", kFn);
        // With length 0 a later challenge takes the branch without a PIN instead of offering the
        // refused one again.
        inst->pin_length = 0;
        inst->state = PAC_IDLE;
        post_pac(PacAuthenticateResBuild(nullptr, nullptr));
        return;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s OBEX authentication, the PIN is used again", kFn);
    inst->state = PAC_AUTHENTICATING;
    post_pac(PacAuthenticateResBuild(inst->pin, nullptr));
}

// Checks that a part lies wholly inside its packet. The sum is taken in 64 bits because in 32 it
// could wrap: offset 4294967280 plus length 32 would give 16 and pass. Offset 10 with length 90
// fits a packet of 100, length 91 does not.
bool part_in_packet(const PAC_PULL_IND_T *ind) {
    if (ind->packet != nullptr &&
        static_cast<uint64_t>(ind->body_offset) + ind->body_length <= ind->packet_length) {
        return true;
    }
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: part %u at %u outside packet of %u", kFn,
                        static_cast<unsigned>(ind->body_length), static_cast<unsigned>(ind->body_offset),
                        static_cast<unsigned>(ind->packet_length));
    return false;
}

// A listing goes to the file named after the object's last part.
void write_listing(PbapInst *inst, const PAC_PULL_IND_T *ind, bool listing) {
    // The first part opens the file; later parts are appended until close_listing runs.
    if (inst->listing_file == nullptr) {
        // Cutting at the last slash keeps the file in the working directory. The listing
        // "telecom/pb" gives "pb.vcf", the entry "telecom/pb/0.vcf" gives "0.vcf".
        const char *slash = strrchr(inst->object_name, '/');
        const char *last = slash != nullptr ? slash + 1 : inst->object_name;
        char file[PBAP_OBJECT_NAME_BYTES + 8];
        if (listing && (last[0] == '\0' || last[0] == '.')) {
            snprintf(file, sizeof file, "folder.vcf");
        } else {
            snprintf(file, sizeof file, "%s%s", last, listing ? ".vcf" : "");
        }
        inst->listing_file = fopen(file, "wb");
        inst->listing_bytes = 0;
    }
    if (inst->listing_file != nullptr && part_in_packet(ind)) {
        size_t n = fwrite(ind->packet + ind->body_offset, 1, ind->body_length, inst->listing_file);
        if (n != ind->body_length) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: File error, could not write to file!\n", kFn);
        }
        inst->listing_bytes += static_cast<uint32_t>(n);
    }
    // Sent even when the part was refused or the file did not open, so that the transfer goes on
    // to its confirm.
    auto *req = static_cast<PAC_TYPE_ONLY_T *>(sched_zalloc(sizeof(PAC_TYPE_ONLY_T)));
    req->type = listing ? PAC_PULL_VCARD_LIST_CONTINUE_REQ : PAC_PULL_VCARD_ENTRY_CONTINUE_REQ;
    sched_post(PAC_QUEUE, PAC_PRIM, req);
}

void log_response(const char *what, uint8_t response) {
    if (response == kObexSuccess) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s %s success", kFn, what);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s Error occurred. OBEX response code: 0x%04x\n", kFn,
                            static_cast<unsigned>(response));
    }
}

}  // namespace

extern "C" uint8_t pbap_get_state(void) {
    return g_PbapInst != nullptr ? static_cast<uint8_t>(g_PbapInst->state & 0xFF) : 0;
}

// Returns -1 when hands-free is not connected or no instance exists, otherwise 1. A 1 does not
// promise data: phones in kNoPbapPhones end in pbap_connectfail and still give 1.
extern "C" int pbap_start(uint8_t place) {
    g_nDownloadPlace = place;
    if (!hfp_IsConnected()) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s hfp disconnect, so return;", "pbap_start");
        // A done event is sent even without a download, so that nobody waits for the list. Places
        // up to 2 count as contacts, the rest as call logs.
        if (place <= 2) {
            send_phone_book_done();
        } else {
            send_calllog_done();
        }
        g_nDownloadPlace = 0;
        return -1;
    }
    for (uint32_t t : kNoPbapPhones) {
        if (g_phonetype == t) {
            pbap_connectfail();
            return 1;
        }
    }
    if (g_PbapInst == nullptr) {
        pbap_connectfail();
        return -1;
    }
    pbap_connect();
    return 1;
}

extern "C" void pbap_connect(void) {
    PbapInst *inst = g_PbapInst;
    if (inst == nullptr) return;
    switch (inst->state) {
    // The running attempt serves this call too: its confirm starts whichever place is stored by
    // then.
    case PAC_CONNECTING:
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s because already connecting pbap, so return",
                            "pbap_connect");
        return;
    case PAC_DISCONNECTING:
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s because disconnecting pbap, so delay 1s process",
                            "pbap_connect");
        // After a disconnect at 0 s and a connect at 0.3 s, pbap_disconnect_delay ends
        // PAC_DISCONNECTING at 1 s at the latest, so the retry at 1.3 s can go through.
        sched_timer_add(kRetryUs, connect_retry, 0, nullptr);
        return;
    case PAC_CONNECTED:
        start_place_download();
        return;
    default:
        break;
    }
    BdAddr addr{};
    get_current_addr(&addr);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s connect %04x:%02x:%06lx", "pbap_connect",
                        static_cast<unsigned>(addr.nap), static_cast<unsigned>(addr.uap),
                        static_cast<unsigned long>(addr.lap));
    post_pac(PacConnectReqBuild(inst->own_queue, kMaxPacket, &addr, 0, inst->pin));
    // A running timer is kept: a second one would overwrite the id, and the first could no longer
    // be cancelled.
    if (s_connect_timer == 0) s_connect_timer = sched_timer_add(kConnectTimeoutUs, pbap_query_connect_handle, 0, nullptr);
    inst->state = PAC_CONNECTING;
}

extern "C" void pbap_disconnect(void) {
    pbap_vCardUninit();
    PbapInst *inst = g_PbapInst;
    if (inst == nullptr) return;
    if (inst->state == PAC_IDLE) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: state == %d", "pbap_disconnect",
                            static_cast<int>(inst->state));
        return;
    }
    post_pac(PacDisconnectReqBuild(inst->state == PAC_CONNECTED ? 1 : 0));
    inst->state = PAC_DISCONNECTING;
    sched_timer_add(kRetryUs, pbap_disconnect_delay, 0, nullptr);
}

// Borrows the primitive: the task's handler frees it right after the return, so no pointer into it
// may be kept.
extern "C" void pbap_handle_pac(Primitive *prim) {
    PbapInst *inst = g_PbapInst;
    if (prim == nullptr || inst == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: pmsg is null\n", kFn);
        return;
    }
    // Taken before the switch, since some cases change the state. Data that arrives outside
    // PAC_CONNECTED is dropped, but the confirms still close the listing file.
    bool connected = inst->state == PAC_CONNECTED;
    switch (prim->type) {
    case PAC_CONNECT_CFM:
        on_connect_cfm(inst, reinterpret_cast<PAC_CONNECT_CFM_T *>(prim));
        break;
    case PAC_AUTHENTICATE_IND:
        on_authenticate_ind(inst);
        break;
    case PAC_PULL_PB_IND: {
        auto *ind = reinterpret_cast<PAC_PULL_IND_T *>(prim);
        if (connected && part_in_packet(ind)) pbap_downloop(ind->packet, ind->body_length, ind->body_offset);
        break;
    }
    case PAC_PULL_PB_CFM: {
        auto *cfm = reinterpret_cast<PAC_PULL_CFM_T *>(prim);
        if (connected) {
            if (cfm->response != kObexSuccess) log_response("pull", cfm->response);
            // Runs after a failed pull as well, so that the download ends instead of waiting for
            // more parts.
            pbap_downover();
        }
        close_listing(inst);
        break;
    }
    case PAC_SET_FOLDER_CFM:
    case PAC_SET_BACK_FOLDER_CFM:
    case PAC_SET_ROOT_FOLDER_CFM:
        if (connected) log_response("set folder", reinterpret_cast<PAC_RESPONSE_CFM_T *>(prim)->response);
        break;
    case PAC_PULL_VCARD_LIST_IND:
    case PAC_PULL_VCARD_ENTRY_IND:
        if (connected) {
            write_listing(inst, reinterpret_cast<PAC_PULL_IND_T *>(prim), prim->type == PAC_PULL_VCARD_LIST_IND);
        }
        break;
    case PAC_PULL_VCARD_LIST_CFM:
    case PAC_PULL_VCARD_ENTRY_CFM:
        if (connected) log_response("listing", reinterpret_cast<PAC_RESPONSE_CFM_T *>(prim)->response);
        close_listing(inst);
        break;
    case PAC_ABORT_CFM:
        inst->state = PAC_IDLE;
        pbap_abort_handle();
        close_listing(inst);
        break;
    case PAC_DISCONNECT_IND:
        inst->state = PAC_IDLE;
        g_nDownloadPlace = 0;
        close_listing(inst);
        // A timer left running would be kept by the next pbap_connect: after a loss at 10 s, the
        // new attempt would have only 6 of its 16 s.
        cancel_connect_timer();
        break;
    case PAC_SECURITY_OUT_CFM:
        handleScSecLevelPrim(prim);
        break;
    default:
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: ####### Unhandled pacPrim: %x received\n", kFn,
                            static_cast<unsigned>(prim->type));
        break;
    }
}
