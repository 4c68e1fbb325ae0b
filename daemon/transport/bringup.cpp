// Controller bring-up and patch download.
#include "bringup.h"

#include <android/log.h>
#include <string.h>

#include "cmn.h"
#include "config.h"
#include "dm_prim.h"
#include "hci.h"
#include "startup.h"
#include "uart_drv.h"

PatchImage bringup_images[2] = {{patch_image_8761a, patch_image_8761a_size},
                                {patch_image_8761b, patch_image_8761b_size}};

uint32_t bt_chip_type = 0x8761A;
// 0 before the first start, 1 while bring-up runs and 2 once the name has been written.
uint32_t bt_patch_state = 0;
uint32_t sco_packet_bytes = 48;

namespace {

constexpr const char *kTag = "trelk";
constexpr uint16_t OP_READ_LOCAL_VERSION = 0x1001;
constexpr uint16_t OP_READ_ROM_VERSION = 0xFC6D;
constexpr uint16_t OP_CHANGE_SPEED = 0xFC17;
constexpr uint16_t OP_DOWNLOAD = 0xFC20;
constexpr uint16_t OP_WRITE_LOCAL_NAME = 0x0C13;
// Steps outside the download are negative so that a cur_index of 0 or more can be the fragment
// number itself.
constexpr int32_t STEP_VERSION = -1;
constexpr int32_t STEP_ROM = -2;
constexpr int32_t STEP_SPEED = -3;
constexpr int32_t STEP_VERSION_AFTER = -4;
constexpr int32_t STEP_NAME = -5;
constexpr uint32_t kDefaultBaudParam = 0x00005008;

struct SpeedWord {
    uint32_t baud;
    uint32_t word;
};
constexpr SpeedWord kSpeedWords[] = {
    {115200, 0x701D}, {460800, 0x6008}, {500000, 0x5008},
    {921600, 0x6004}, {1500000, 0x8002}, {3000000, 0x8001},
};

constexpr uint8_t kShortBlobInit[22] = {
    0x55, 0xAB, 0x23, 0x87, 16, 0x00,
    0x0C, 0x00, 4, 0x02, 0x80, 0x00, 0x00,
    0x3C, 0x00, 6, 0, 0, 0, 0, 0, 0,
};
// Offsets in the short blob where set_bt_config writes the 4-byte speed word and the 6-byte
// address. They must change with the table: 16 + 6 is 22, its full size.
constexpr uint32_t kShortBlobSpeedAt = 9;
constexpr uint32_t kShortBlobAddrAt = 16;

constexpr uint8_t kLongBlobInit[45] = {
    0x55, 0xAB, 0x23, 0x87, 39, 0x00,
    0xF4, 0x00, 8, 0x00, 0x00, 0x00, 0x00, 0x05, 0x50, 0x00, 0x00,
    0x0C, 0x00, 16, 0x02, 0x80, 0x00, 0x00, 0x50, 0xC5, 0xEA, 0x19, 0xE1, 0x1B, 0xFD, 0xAF,
    0x5B, 0x01, 0xA4, 0x0B,
    0x30, 0x00, 6, 0, 0, 0, 0, 0, 0,
};
constexpr uint32_t kLongBlobSpeedAt = 20;
constexpr uint32_t kLongBlobAddrAt = 39;

uint8_t short_blob[sizeof kShortBlobInit];
uint8_t long_blob[sizeof kLongBlobInit];

BringupState st = {0, STEP_VERSION, 0, kDefaultBaudParam, 0, 0, 0, 0, nullptr, 0};
const uint8_t *patch_image = bringup_images[0].bytes;
uint32_t patch_image_size = bringup_images[0].size;
// Serves both the wait after the speed change and the wait after the last fragment; 0 means that
// no wait is running.
TimerId settle_timer = 0;
char local_name[DM_LOCAL_NAME_MAX + 1];

uint16_t get_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint8_t *blob() { return st.blob_is_long ? long_blob : short_blob; }
uint32_t blob_size() { return st.blob_is_long ? sizeof long_blob : sizeof short_blob; }

// A second copy here would wipe the address and speed set by set_bt_config; bringup_reset is what
// restores the initial bytes.
void init_blobs_once() {
    static bool done = false;
    if (!done) {
        memcpy(short_blob, kShortBlobInit, sizeof short_blob);
        memcpy(long_blob, kLongBlobInit, sizeof long_blob);
        done = true;
    }
}

void cancel(TimerId *t) {
    if (*t != 0) {
        sched_timer_cancel(*t, nullptr, nullptr);
        *t = 0;
    }
}

// The fragment numbers, being 0 or more, fall to the default. onHciEvt ignores a successful answer
// to a different opcode.
uint16_t awaited_opcode(int32_t step) {
    switch (step) {
    case STEP_VERSION:
    case STEP_VERSION_AFTER: return OP_READ_LOCAL_VERSION;
    case STEP_ROM: return OP_READ_ROM_VERSION;
    case STEP_SPEED: return OP_CHANGE_SPEED;
    case STEP_NAME: return OP_WRITE_LOCAL_NAME;
    default: return OP_DOWNLOAD;
    }
}

void load_local_name() {
    memset(local_name, 0, sizeof local_name);
    // An unreadable or empty setting falls back to the default name. strncpy adds no terminator to
    // a name that fills the field, so the last byte is set to zero afterwards.
    if (trelk_read_configure(e_localname, local_name, DM_LOCAL_NAME_MAX) != CONFIG_ITEM_OK ||
        local_name[0] == '\0') {
        strncpy(local_name, BRINGUP_DEFAULT_NAME, DM_LOCAL_NAME_MAX);
    }
    local_name[DM_LOCAL_NAME_MAX - 1] = '\0';
}

void send_fragment(int32_t i) {
    uint8_t params[1 + BRINGUP_FRAGMENT_BYTES];
    uint32_t at = (uint32_t)i * BRINGUP_FRAGMENT_BYTES;
    // When the total is an exact multiple of the fragment size, the last fragment starts at the
    // end of the buffer; n is then 0 and only the index byte is sent.
    uint32_t n = at < st.patch_total ? st.patch_total - at : 0;
    if (n > BRINGUP_FRAGMENT_BYTES) {
        n = BRINGUP_FRAGMENT_BYTES;
    }
    params[0] = bringup_fragment_index(i);
    // bringup_fragment_index stays below 0x80 for these numbers, which leaves the top bit free to
    // mark the end: index 5 goes out as 0x85.
    if (i == st.max_index) {
        params[0] |= 0x80;
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s last index:%02x", "send_next_cmd", params[0]);
    }
    if (n > 0) {
        memcpy(params + 1, st.patch_buffer + at, n);
    }
    bringup_send_cmd(OP_DOWNLOAD, (uint8_t)(1 + n), params);
    // The answer to the last fragment is not waited for.
    if (i == st.max_index) {
        cancel(&settle_timer);
        settle_timer = sched_timer_add(BRINGUP_SETTLE_US, bringup_download_done, 0, nullptr);
    }
}

void on_version(const uint8_t *ev, uint32_t len) {
    uint8_t lmp_version = len > 9 ? ev[9] : 0;
    uint16_t subversion = len > 13 ? get_u16(ev + 12) : 0;
    if (subversion != 0x8761) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch error,lmp subversion:%x != %x",
                            "onHciEvt", subversion, 0x8761);
    }
    // The chip type check makes the switch happen once. bringup_start keeps the choice, and only
    // bringup_reset goes back to the first image, the short blob and 48-byte SCO packets.
    if (lmp_version == 10 && subversion == 0x8761 && bt_chip_type == 0x8761A) {
        bt_chip_type = 0x8761B;
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s cur bt version is 2161, so set version", "onHciEvt");
        st.image_is_b = 1;
        st.blob_is_long = 1;
        patch_image = bringup_images[1].bytes;
        patch_image_size = bringup_images[1].size;
        sco_packet_bytes = 120;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s Cur FwCount(%d) ConfigCount(%d) type(%02x)", "onHciEvt",
                        (int)patch_image_size, (int)blob_size(), lmp_version);
    // Has to follow the choice above, as it writes into the blob that blob() selects. It also sets
    // the speed word that is sent after the ROM step.
    set_bt_config();
    st.cur_index = STEP_ROM;
    send_next_cmd();
}

void on_fragment_answer(const uint8_t *ev, uint32_t len) {
    // The last fragment's answer moves nothing on; the settle timer does that.
    if (st.cur_index >= st.max_index) {
        return;
    }
    uint8_t echoed = len > 6 ? ev[6] : 0;
    int32_t answered = st.cur_index;
    st.cur_index++;
    bool last = st.cur_index == st.max_index;
    send_next_cmd();
    // A difference is logged, not treated as an error. Beyond 127 it is to be expected, since the
    // index wraps: fragment 128 is sent as 1.
    if (echoed == 127 || echoed != answered) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s patch Max index:%d %d cur_index=%d", "onHciEvt",
                            echoed, (int)st.max_index, (int)st.cur_index);
        if (last) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s patch Max last index:%02x", "onHciEvt",
                                bringup_fragment_index(st.cur_index) | 0x80);
        }
    }
}

}  // namespace

// Fragments 0 to 127 keep their number and later ones cycle through 1 to 127, so 0 marks the first
// fragment alone: 128 gives 1, 254 gives 127 and 255 gives 1 again.
extern "C" uint8_t bringup_fragment_index(int32_t fragment) {
    if (fragment <= 127) {
        return (uint8_t)fragment;
    }
    return (uint8_t)((fragment - 128) % 127 + 1);
}

// Returns 0 for a rate the table does not list, and set_bt_config then leaves the speed word as it
// was.
extern "C" uint32_t bringup_speed_word(uint32_t baud) {
    for (const SpeedWord &w : kSpeedWords) {
        if (w.baud == baud) {
            return w.word;
        }
    }
    return 0;
}

extern "C" const BringupState *bringup_state(void) { return &st; }

extern "C" const uint8_t *bringup_config_blob(uint32_t *length) {
    init_blobs_once();
    if (length != nullptr) {
        *length = blob_size();
    }
    return blob();
}

extern "C" void bringup_reset(void) {
    // The timers have to be cancelled before st is overwritten, or the id of a running command
    // timer would be lost.
    cancel(&st.cmd_timer);
    cancel(&settle_timer);
    pfree(st.patch_buffer);
    st = BringupState{0, STEP_VERSION, 0, kDefaultBaudParam, 0, 0, 0, 0, nullptr, 0};
    patch_image = bringup_images[0].bytes;
    patch_image_size = bringup_images[0].size;
    memcpy(short_blob, kShortBlobInit, sizeof short_blob);
    memcpy(long_blob, kLongBlobInit, sizeof long_blob);
    bt_chip_type = 0x8761A;
    bt_patch_state = 0;
    sco_packet_bytes = 48;
}

extern "C" void bringup_start(void) {
    init_blobs_once();
    trelk_cancel_patch_guard();
    // Read before the state is set to 1 below. A non-zero value means an earlier start, so the
    // device manager is told of the restart before the first command goes out.
    const bool again = bt_patch_state != 0;
    cancel(&st.cmd_timer);
    cancel(&settle_timer);
    // A new link after a controller restart: everything is downloaded again.
    pfree(st.patch_buffer);
    st.patch_buffer = nullptr;
    st.patch_total = 0;
    st.error_resends = 0;
    st.active = 1;
    st.cur_index = STEP_VERSION;
    bt_patch_state = 1;
    if (again) {
        dm_controller_restart();
    }
    send_next_cmd();
}

// One timer guards the most recent command. Sending again cancels the old one, so an answer that
// leads straight to the next command needs no cancel of its own.
extern "C" void bringup_send_cmd(uint16_t opcode, uint8_t length, const uint8_t *parameters) {
    cancel(&st.cmd_timer);
    hci_send_raw_command(opcode, length, parameters);
    st.cmd_timer = sched_timer_add(BRINGUP_STEP_US, send_next_cmd_timeout, 0, nullptr);
}

// Sends the command for the current step without moving on, except that an index past the last
// fragment becomes the second version read. onHciEvt and the settle callbacks set cur_index, so a
// timeout or a refused command can call this again to repeat the step.
extern "C" void send_next_cmd(void) {
    if (st.cur_index > st.max_index && st.cur_index >= 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s HCI_OP_READ_LOCAL_VERSION cur_index > MAX_INDEX",
                            "send_next_cmd");
        st.cur_index = STEP_VERSION_AFTER;
    }
    switch (st.cur_index) {
    case STEP_VERSION:
    case STEP_VERSION_AFTER:
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s HCI_OP_READ_LOCAL_VERSION", "send_next_cmd");
        bringup_send_cmd(OP_READ_LOCAL_VERSION, 0, nullptr);
        return;
    case STEP_ROM:
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s HCI_VENDOR_READ_RTK_ROM_VERISION", "send_next_cmd");
        bringup_send_cmd(OP_READ_ROM_VERSION, 0, nullptr);
        return;
    case STEP_SPEED: {
        uint8_t p[4] = {(uint8_t)st.baud_param, (uint8_t)(st.baud_param >> 8),
                        (uint8_t)(st.baud_param >> 16), (uint8_t)(st.baud_param >> 24)};
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s HCI_VENDOR_CHANGE_BDRATE", "send_next_cmd");
        bringup_send_cmd(OP_CHANGE_SPEED, sizeof p, p);
        return;
    }
    case STEP_NAME: {
        uint8_t name[DM_LOCAL_NAME_MAX] = {};
        memcpy(name, local_name, strnlen(local_name, sizeof name - 1));
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s HCI_CMD_WRITE_LOCAL_NAME(%s)", "send_next_cmd", local_name);
        bringup_send_cmd(OP_WRITE_LOCAL_NAME, (uint8_t)sizeof name, name);
        return;
    }
    default:
        break;
    }
    if (st.cur_index < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch error,unkown cur_index=%d", "send_next_cmd",
                            (int)st.cur_index);
        trelk_exit_process("send_next_cmd");
    }
    send_fragment(st.cur_index);
}

extern "C" void send_next_cmd_timeout(uint16_t, void *) {
    // This timer has already fired, so its id is cleared before bringup_send_cmd would try to
    // cancel it.
    st.cmd_timer = 0;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch:cmd timemout,send cmd again",
                        "send_next_cmd_timeout");
    send_next_cmd();
}

// Picks the patch whose id is rom_version + 1 and builds the download buffer from it. The image
// has a count n at byte 12, then n 16-bit ids, n 16-bit lengths and n 32-bit offsets, 8 bytes an
// entry. With n = 3 the ids start at 14, the lengths at 20 and the offsets at 26, and the table
// ends at 38.
extern "C" void prepare_patch(uint8_t rom_version) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s eversion=%02x", "prepare_patch", rom_version);
    const uint8_t *img = patch_image;
    // An image too short for its own patch table has no patch to offer.
    uint16_t n = patch_image_size >= 14 ? get_u16(img + 12) : 0;
    if (14u + 8u * n > patch_image_size) {
        n = 0;
    }
    uint16_t wanted = (uint16_t)(rom_version + 1);
    for (uint16_t i = 0; i < n; i++) {
        if (get_u16(img + 14 + 2 * i) != wanted) {
            continue;
        }
        uint16_t length = get_u16(img + 14 + 2 * n + 2 * i);
        uint32_t offset = get_u32(img + 14 + 4 * n + 4 * i);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s chipID:0x%x", "prepare_patch", wanted);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s start_offset:%x patch_len:%x", "prepare_patch",
                            offset, length);
        if (offset + length > patch_image_size) {
            break;
        }
        // A patch that leaves no room for the blob in the 16-bit count
        // would be cut short and overrun the buffer sized by that count.
        if (length + blob_size() > BRINGUP_DOWNLOAD_MAX) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch error,patch_len:%x too long",
                                "prepare_patch", length);
            trelk_exit_process("prepare_patch");
        }
        pfree(st.patch_buffer);
        st.patch_total = (uint16_t)(length + blob_size());
        st.patch_buffer = static_cast<uint8_t *>(sched_alloc(st.patch_total));
        memcpy(st.patch_buffer, img + offset, length);
        // The blob is copied as it is now, so set_bt_config must have run before; later changes to
        // it do not reach this download.
        memcpy(st.patch_buffer + length, blob(), blob_size());
        // This is the number of the last fragment, not how many there are: two and a half
        // fragments of data give 2, sent as 0, 1 and 2.
        st.max_index = st.patch_total / (int32_t)BRINGUP_FRAGMENT_BYTES;
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s MAX_INDEX=%02x", "prepare_patch", (int)st.max_index);
        return;
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch error,no patch found", "prepare_patch");
    trelk_exit_process("prepare_patch");
}

extern "C" void set_bt_config(void) {
    init_blobs_once();
    BdAddr addr = {};
    trelk_read_local_bdaddr(&addr);
    *get_local_addr() = addr;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s SetAddr %04x:%02x:%06lx", "set_bt_config", addr.nap,
                        addr.uap, (unsigned long)addr.lap);
    // The address is stored low byte first: nap 0x9ABC, uap 0x78 and lap 0x123456 become 56 34 12
    // 78 BC 9A.
    uint8_t *a = blob() + (st.blob_is_long ? kLongBlobAddrAt : kShortBlobAddrAt);
    a[0] = (uint8_t)addr.lap;
    a[1] = (uint8_t)(addr.lap >> 8);
    a[2] = (uint8_t)(addr.lap >> 16);
    a[3] = addr.uap;
    a[4] = (uint8_t)addr.nap;
    a[5] = (uint8_t)(addr.nap >> 8);
    uint32_t word = bringup_speed_word(g_ulbaudRate);
    // The blob and the speed command must carry the same word, so both are set here or neither is.
    if (word != 0) {
        uint8_t *s = blob() + (st.blob_is_long ? kLongBlobSpeedAt : kShortBlobSpeedAt);
        s[0] = (uint8_t)word;
        s[1] = (uint8_t)(word >> 8);
        s[2] = (uint8_t)(word >> 16);
        s[3] = (uint8_t)(word >> 24);
        st.baud_param = word;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s SetBaud %d", "set_bt_config", (int)g_ulbaudRate);
}

extern "C" void bringup_start_download(uint16_t, void *) {
    settle_timer = 0;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "################start download fw start");
    // The controller was told its new speed before the wait, so the host's port has to change
    // before fragment 0 goes out.
    change_baudrate(g_ulbaudRate);
    st.cur_index = 0;
    send_next_cmd();
}

extern "C" void bringup_download_done(uint16_t, void *) {
    settle_timer = 0;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "normal Download firmware Over, init bt start");
    st.cur_index = STEP_VERSION_AFTER;
    send_next_cmd();
}

extern "C" void onHciEvt(const uint8_t *ev, uint32_t len) {
    if (!st.active) {
        return;
    }
    if (len < 2 || ev[0] != 0x0E) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch:error event:%x", "onHciEvt",
                            len > 0 ? ev[0] : 0);
        return;
    }
    if (len < 6) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch:short event:%u", "onHciEvt", len);
        return;
    }
    // In a command complete event the opcode is at bytes 3 and 4 and the status at 5, hence the
    // minimum length of 6.
    uint16_t opcode = get_u16(ev + 3);
    uint8_t status = ev[5];
    // The current step is repeated whichever opcode was refused. Within a run the count is cleared
    // only by an accepted answer to the awaited command, so it measures refusals in a row.
    if (status != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch error,received status:%02x,cmd=%04x",
                            "onHciEvt", status, opcode);
        // A controller that keeps refusing a step would be asked again for
        // ever, as fast as it answers: give the supervisor a fresh start.
        if (++st.error_resends > BRINGUP_MAX_ERROR_RESENDS) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: step %d refused %u times", "onHciEvt",
                                (int)st.cur_index, st.error_resends);
            trelk_exit_process("onHciEvt");
        }
        send_next_cmd();
        return;
    }
    uint16_t awaited = awaited_opcode(st.cur_index);
    // A stray answer leaves the step and any running timer as they are, so a command still guarded
    // by its timer is repeated if its own answer never comes.
    if (opcode != awaited) {
        if (st.cur_index == STEP_SPEED) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "patch error:wait for %x04x,received:%04x", awaited, opcode);
        } else if (st.cur_index == STEP_ROM) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch error:wait for %x04x,received:%04x",
                                "onHciEvt", awaited, opcode);
        } else {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: patch error:wait for %04x,received:%04x",
                                "onHciEvt", awaited, opcode);
        }
        return;
    }
    st.error_resends = 0;
    switch (st.cur_index) {
    case STEP_VERSION:
        on_version(ev, len);
        return;
    case STEP_ROM:
        prepare_patch(len > 6 ? ev[6] : 0);
        st.cur_index = STEP_SPEED;
        send_next_cmd();
        return;
    case STEP_SPEED:
        // The next command waits for the settle time, and without this cancel the timeout could
        // send the speed change a second time.
        cancel(&st.cmd_timer);
        if (settle_timer == 0) {
            settle_timer = sched_timer_add(BRINGUP_SETTLE_US, bringup_start_download, 0, nullptr);
        }
        return;
    case STEP_VERSION_AFTER: {
        cancel(&st.cmd_timer);
        st.cur_index = STEP_NAME;
        load_local_name();
        uint16_t subversion = len > 13 ? get_u16(ev + 12) : 0;
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s patch done:lmp version=%04x, next write local name(%s)",
                            "onHciEvt", subversion, local_name);
        send_next_cmd();
        return;
    }
    case STEP_NAME:
        cancel(&st.cmd_timer);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s write name OK: %s", "onHciEvt", local_name);
        bt_patch_state = 2;
        // From here onHciEvt ignores events until the next bringup_start.
        st.active = 0;
        pfree(st.patch_buffer);
        st.patch_buffer = nullptr;
        st.patch_total = 0;
        return;
    default:
        on_fragment_answer(ev, len);
        return;
    }
}
