/*
 * Builds the event lines for calls, media, phone book, pairing and serial links, and keeps the
 * state they report. A builder typically updates its state, takes a row of g_ind_table by number,
 * fills the brackets through an EventLine and passes the text to a writer: to_k for the head unit,
 * to_p for the phone-link side, to_kp for both. An empty row drops the line, but the state change
 * stays. An HfState of 3 or more counts as connected, and many builders test it. The kept texts
 * share one mutex, which is released before a line is sent.
 */
#include "hu_events.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "trelk_log.h"

#include "av_api.h"
#include "bringup.h"
#include "cmn.h"
#include "command_channel.h"
#include "config_pair_list.h"
#include "config_settings.h"
#include "config_text_codec.h"
#include "hfp_api.h"
#include "box_channel.h"
#include "scheduler.h"
#include "service_api.h"
#include "sc_app.h"
#include "spp_api.h"
#include "startup.h"


// The builders set 1 for disconnected, 3 for connected without a call, 4 for an outgoing call, 5
// for an incoming one and 6 for talking. Tests such as HfState < 3 rely on this order.
std::atomic<uint32_t> HfState{1};
// 1 is disconnected, 2 connected or paused, 3 playing.
std::atomic<uint32_t> AvState{1};
std::atomic<uint32_t> g_avrcp_state{1};
// Last music event reported: 1 playing, 2 paused, 0 none yet. It holds back repeats.
std::atomic<uint32_t> g_music_state{0};
std::atomic<uint8_t> g_music_playing{0};
std::atomic<uint8_t> g_ring_flag{0};
std::atomic<uint32_t> g_audio_position{1};
std::atomic<uint32_t> g_audio_reported{1};
std::atomic<uint32_t> g_phonebook_source{1};
std::atomic<uint32_t> g_phonebook_count{0};
std::atomic<uint8_t> g_phonebook_state{0};
std::atomic<uint8_t> g_photo_flag{0};
// Goes from SPP_INDEX_PENDING, set when a connect is asked for, to the index in send_spp_connect,
// and back to SPP_INDEX_NONE in send_spp_disconnect.
std::atomic<uint8_t> g_cur_spp_index{SPP_INDEX_NONE};
std::atomic<uint8_t> g_last_spp_index{SPP_INDEX_NONE};
std::atomic<uint8_t> g_spp_connected[3];
std::atomic<uint32_t> g_hid_status{0};
std::atomic<uint32_t> g_pan_status{0};
std::atomic<uint8_t> g_battery_level{0};
std::atomic<uint8_t> g_signal_level{0};

// Kept texts are written and read from several threads.
static std::mutex s_text_lock;
static char s_current_addr[20];
static char s_current_name[128];
static char s_outgoing_number[51];

// Fixed version texts of the phone-link box.
static const char kBoxVersion[] = "TRELK_BV_1.0.0";
static const char kQyVersion[] = "TRELK_VS_5.0.0";

// Copies the whole array, not just the text, so out must really have 20 bytes; the compiler does
// not enforce the size in the parameter. The other two getters work the same way.
void get_current_device_addr(char out[20])
{
    std::lock_guard<std::mutex> g(s_text_lock);
    memcpy(out, s_current_addr, sizeof s_current_addr);
}

void get_current_device_name(char out[128])
{
    std::lock_guard<std::mutex> g(s_text_lock);
    memcpy(out, s_current_name, sizeof s_current_name);
}

void get_outgoing_number(char out[51])
{
    std::lock_guard<std::mutex> g(s_text_lock);
    memcpy(out, s_outgoing_number, sizeof s_outgoing_number);
}

// The atomics are stored one after another, so a thread running at the same time can see a mix of
// old and new values. Only the three texts change together, under the lock.
void hu_events_reset_state(void)
{
    HfState = 1;
    AvState = 1;
    g_avrcp_state = 1;
    g_music_state = 0;
    g_music_playing = 0;
    g_ring_flag = 0;
    g_audio_position = 1;
    g_audio_reported = 1;
    g_phonebook_source = 1;
    g_phonebook_count = 0;
    g_phonebook_state = 0;
    g_photo_flag = 0;
    g_cur_spp_index = SPP_INDEX_NONE;
    g_last_spp_index = SPP_INDEX_NONE;
    for (auto &c : g_spp_connected) c = 0;
    g_hid_status = 0;
    g_pan_status = 0;
    g_battery_level = 0;
    g_signal_level = 0;
    std::lock_guard<std::mutex> g(s_text_lock);
    s_current_addr[0] = s_current_name[0] = s_outgoing_number[0] = '\0';
}

// ---- line helpers ----

static void to_k(const char *text) { send_ind(text); }
// The PIN event: the code itself stays out of the log.
static void to_k_pin(const char *text) { send_ind_secret(text, 2); }

// P lines are left out in the phone-link box mode.
static void to_p(const char *text)
{
    if (trelk_read_link_mode() == 2) {
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s skip [%s]", "send_carplay_ind", text);
        return;
    }
    send_carplay_ind(text);
}

static void to_kp(const char *text)
{
    to_k(text);
    to_p(text);
}

// Row text of the working table, or null when the row is empty.
static const char *row(int index)
{
    // The index is not checked here; callers pass fixed row numbers below IND_ROWS.
    const char *t = g_ind_table[index];
    return (t && t[0]) ? t : nullptr;
}

struct Filled {
    char text[IND_LINE_MAX];
};

static void fill(Filled *out, const EventLine &line)
{
    event_line_text(&line, out->text, sizeof out->text);
}

// Sends a row that has no placeholders.
static void plain(int index, void (*writer)(const char *))
{
    const char *t = row(index);
    if (t) writer(t);
}

// Fills one number bracket and sends the line; the writer decides which side gets it.
static void one_int(int index, const char *field, int32_t value, void (*writer)(const char *))
{
    const char *t = row(index);
    if (!t) return;
    EventLine line;
    event_line_init(&line, t);
    replace_int(&line, field, value);
    Filled f;
    fill(&f, line);
    writer(f.text);
}

static void one_text(int index, const char *field, const char *value, void (*writer)(const char *))
{
    const char *t = row(index);
    if (!t) return;
    EventLine line;
    event_line_init(&line, t);
    // Goes through replace, so a matching length bracket and an open [FF] are filled as well.
    replace(&line, field, value);
    Filled f;
    fill(&f, line);
    writer(f.text);
}

// ---- builders ----

void send_ring_on(void)
{
    g_ring_flag = 1;
    plain(8, to_k);
}

void send_ring_off(void)
{
    // The line goes out only after a ring-on, so repeated calls stay silent.
    if (g_ring_flag) plain(9, to_k);
    g_ring_flag = 0;
}

void send_music_state(void) { plain(g_music_playing ? 23 : 24, to_k); }

void send_music_playing(void)
{
    // Ignores a repeat and anything that arrives without a hands-free connection, leaving
    // g_music_playing and AvState as they were.
    if (g_music_state == 1 || HfState < 3) return;
    g_music_state = 1;
    g_music_playing = 1;
    AvState = 3;
    plain(23, to_k);
    send_music_state();
}

void send_music_paused(void)
{
    if (g_music_state == 2 || HfState < 3) return;
    g_music_state = 2;
    g_music_playing = 0;
    AvState = 2;
    plain(24, to_k);
    send_music_state();
}

void send_auto_settings(void)
{
    const char *t = row(27);
    if (!t) return;
    EventLine line;
    event_line_init(&line, t);
    replace_int(&line, "auto_connect", pbap_getAutoConnect());
    replace_int(&line, "auto_answer", hfp_IsAutoAnswer());
    Filled f;
    fill(&f, line);
    to_k(f.text);
}

// Position 0 is local and 1, set by send_audio_remote, is remote.
void send_audio_local(void)
{
    g_audio_position = 0;
    g_audio_reported = 1;
    plain(10, to_k);
}

void send_audio_remote(void)
{
    g_audio_position = 1;
    g_audio_reported = 1;
    plain(11, to_k);
}

void send_bt_status(void)
{
    plain(20, to_k);
    send_hf_state();
}

// The settings line goes out ahead of the state, so each state change a call event reports also
// repeats auto connect and auto answer.
void send_hf_state(void)
{
    send_auto_settings();
    one_int(30, "hf_state", (int32_t)HfState.load(), to_k);
}

void send_av_state(void) { one_int(31, "av_state", (int32_t)AvState.load(), to_k); }

void send_phone_book_start(void) { one_int(40, "pb_state", 1, to_k); }

static void book_line(int index, const char *name, const char *number)
{
    const char *t = row(index);
    if (!t) return;
    EventLine line;
    event_line_init(&line, t);
    replace(&line, "name", name);
    replace(&line, "number", number);
    Filled f;
    fill(&f, line);
    to_k(f.text);
}

void send_phone_book_entry(const char *name, int type, const char *number)
{
    if (HfState < 3) return;
    char cleaned[65];
    int n = 0;
    // Reads at most 64 characters of the number, counted before spaces and dashes are dropped:
    // "030-12 34" becomes "0301234". A null number gives an empty text.
    for (int i = 0; number && number[i] && i < 64; i++)
        if (number[i] != ' ' && number[i] != '-') cleaned[n++] = number[i];
    cleaned[n] = '\0';
    // Counts entries of both sources; send_phone_book_done logs the total and starts again from 0.
    g_phonebook_count++;
    // Source 2 uses row 42 and others row 41, so the two can have different line texts in the
    // working table.
    if (g_phonebook_source == 2)
        send_sim_book_entry(name, type, cleaned);
    else
        book_line(41, name, cleaned);
}

void send_sim_book_entry(const char *name, int, const char *number) { book_line(42, name, number); }

void send_phone_book_done(void)
{
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s  count %d", "send_phone_book_done",
                        (int)g_phonebook_count.load());
    g_phonebook_count = 0;
    g_phonebook_state = 2;
    g_photo_flag = 0;
    plain(43, to_k);
}

void send_calllog_entry(int type, char *name, const char *number, const char *date)
{
    const char *t = row(46);
    if (!t) return;
    // An empty name shows the number; the caller's buffer is left alone, its
    // size is not known here.
    const char *shown = (name && name[0]) ? name : number;
    EventLine line;
    event_line_init(&line, t);
    // The order of the calls matters for the separators: the name takes the first [FF], the number
    // the second, and the date finds none left.
    replace_int(&line, "type", type);
    replace(&line, "name", shown);
    replace(&line, "number", number);
    replace(&line, "date", date);
    Filled f;
    fill(&f, line);
    to_k(f.text);
}

void send_calllog_done(void)
{
    g_phonebook_state = 2;
    plain(45, to_k);
}

// A call event ahead of the connection event reports the connection first.
static void connection_catch_up(void)
{
    // Once send_hf_connected below has set HfState to 3, later call events return here, so the
    // connection is caught up only once.
    if (HfState >= 3) return;
    BdAddr addr{};
    get_current_addr(&addr);
    char text[13];
    addr_to_str(text, &addr);
    send_hf_connected();
    send_pair_addr(text);
    char name[PAIR_NAME_OUT_SIZE] = {0};
    // The address is reported even if no name is found for it.
    if (get_name_by_addr(&addr, name)) send_pair_name(name);
    hfp_early_call_flags[0] = 1;
    hfp_early_call_flags[1] = 1;
}

void send_talking(const char *)
{
    // Has to run before HfState is set to 6: it does nothing from 3 up, and the 3 it sets itself
    // must not overwrite the call state. The other call events keep the same order.
    connection_catch_up();
    HfState = 6;
    send_hf_state();
    plain(7, to_k);
}

void send_outgoing_call(const char *number)
{
    connection_catch_up();
    // A null number leaves the kept one in place. The text is cut to 50 characters, which with the
    // terminator fills the 51 bytes.
    if (number) {
        std::lock_guard<std::mutex> g(s_text_lock);
        memset(s_outgoing_number, 0, sizeof s_outgoing_number);
        snprintf(s_outgoing_number, sizeof s_outgoing_number, "%.50s", number);
    }
    HfState = 4;
    send_hf_state();
    plain(3, to_k);
}

void send_incoming_call(const char *number)
{
    connection_catch_up();
    HfState = 5;
    send_hf_state();
    one_text(4, "number", number, to_k);
}

void send_hangup(const char *)
{
    // Reports just the connection here, without the address and name that connection_catch_up
    // adds.
    if (HfState < 3) send_hf_connected();
    HfState = 3;
    send_hf_state();
    plain(6, to_k);
}

void send_outgoing_number(const char *number) { one_text(19, "number", number, to_k); }

void send_other_incoming(const char *, const char *othernumber)
{
    one_text(5, "number", othernumber, to_k);
}

void send_waiting(const char *talknumber, const char *) { one_text(16, "number", talknumber, to_k); }

void send_other_call_number(const char *) { plain(15, to_k); }

void send_other_call_ended(const char *) { plain(17, to_k); }

void send_hf_connecting(const char *) { plain(22, to_k); }

void send_hf_connected(void)
{
    HfState = 3;
    plain(2, to_kp);
}

// Unlike send_hf_connected this leaves HfState alone, so it can repeat the event during a call.
void send_hf_connected_tocarplay(void) { plain(2, to_p); }

void send_hf_disconnected(void)
{
    HfState = 1;
    {
        std::lock_guard<std::mutex> g(s_text_lock);
        // The kept address and name stay; resend_pair_addr and resend_pair_name hold them back
        // while HfState is below 3.
        s_outgoing_number[0] = '\0';
    }
    plain(1, to_k);
    // Calls send_carplay_ind directly because to_p drops its lines in mode 2, where the disconnect
    // is reported as "DT".
    if (trelk_read_link_mode() == 2)
        send_carplay_ind("DT");
    else
        plain(1, send_carplay_ind);
}

void send_av_connected(void)
{
    // Set before send_av_state, which reads AvState for its line.
    AvState = 2;
    plain(36, to_k);
    send_av_state();
}

void send_av_disconnected(void)
{
    AvState = 1;
    plain(39, to_k);
    send_av_state();
}

void send_avrcp_state(void) { one_int(33, "state", (int32_t)g_avrcp_state.load(), to_k); }

void send_avrcp_connected(void)
{
    g_avrcp_state = 2;
    one_int(33, "state", 2, to_k);
}

// Appends a cleaned text field of at most max bytes to a literal line.
static void append_field(char *line, size_t cap, const char *text, size_t max)
{
    size_t n = strlen(line);
    // A full line is left as it is, without an error.
    if (!text || n + 1 >= cap) return;
    // strnlen stops at max, so a record field filled to its last byte needs no terminator.
    size_t len = strnlen(text, max);
    // Shortens the text so that the terminator still fits in cap.
    if (len > cap - n - 1) len = cap - n - 1;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        line[n + i] = (c == '\r' || c == '\n' || (unsigned char)c == 0xFF) ? ' ' : c;
    }
    line[n + len] = '\0';
}

// For the line's own separators: append_field would turn their 0xFF into a space.
static void append_raw(char *line, size_t cap, const char *text)
{
    size_t n = strlen(line);
    if (n + 1 < cap) snprintf(line + n, cap - n, "%s", text);
}

// The line is put together by hand, not from a table row. Writing | for 0xFF, title A, artist B,
// album C, 1000 ms and track 2 of 9 give "MIA|B-#C|1000|2|9". Without an album the "-#" is left
// out too.
void send_music_info(const MusicInfo *record)
{
    if (!record) return;
    char line[IND_TEXT_MAX + 1] = "MI";
    char num[16];
    const char sep[2] = {(char)0xFF, '\0'};
    append_field(line, sizeof line, record->title, sizeof record->title);
    append_raw(line, sizeof line, sep);
    append_field(line, sizeof line, record->artist, sizeof record->artist);
    if (strnlen(record->album, sizeof record->album) > 0) {
        append_raw(line, sizeof line, "-#");
        append_field(line, sizeof line, record->album, sizeof record->album);
    }
    append_raw(line, sizeof line, sep);
    snprintf(num, sizeof num, "%d", (int)record->playing_time_ms);
    append_raw(line, sizeof line, num);
    append_raw(line, sizeof line, sep);
    snprintf(num, sizeof num, "%d", (int)record->track_number);
    append_raw(line, sizeof line, num);
    append_raw(line, sizeof line, sep);
    snprintf(num, sizeof num, "%d", (int)record->total_tracks);
    append_raw(line, sizeof line, num);
    to_k(line);
}

void send_play_status(const PlayStatus *record)
{
    if (!record) return;
    char line[64];
    // The escape \xFF ends at the percent sign. A hex digit placed right after it would be read as
    // part of the escape.
    snprintf(line, sizeof line, "MP%d\xFF%d\xFF%d", (int)record->values[0], (int)record->values[1],
             (int)record->values[2]);
    to_k(line);
}

void send_a2dp_vol(const char *vol) { one_text(70, "vol", vol, to_k); }

// Keeps the address for later repeats and then sends it to both sides. The inner block ends the
// lock before sending; a null address clears the kept text.
void send_pair_addr(const char *addr)
{
    {
        std::lock_guard<std::mutex> g(s_text_lock);
        snprintf(s_current_addr, sizeof s_current_addr, "%.19s", addr ? addr : "");
    }
    one_text(28, "addr", addr, to_kp);
}

void send_pair_name(const char *name)
{
    {
        std::lock_guard<std::mutex> g(s_text_lock);
        snprintf(s_current_name, sizeof s_current_name, "%.127s", name ? name : "");
    }
    one_text(29, "name", name, to_kp);
}

// Passes on a copy, because send_pair_addr rewrites s_current_addr: handing it that buffer would
// make snprintf read and write the same memory.
void resend_pair_addr(void)
{
    char addr[20];
    get_current_device_addr(addr);
    if (HfState >= 3 && addr[0]) send_pair_addr(addr);
}

void resend_pair_name(void)
{
    char name[128];
    get_current_device_name(name);
    if (HfState >= 3 && name[0]) send_pair_name(name);
}

static void mx_line(int index, int number, const char *name, const char *addr)
{
    const char *t = row(index);
    if (!t) return;
    EventLine line;
    event_line_init(&line, t);
    // A negative number means the row has no index bracket, as in "MX0[addr][name]".
    if (number >= 0) replace_int(&line, "index", number);
    replace(&line, "addr", addr);
    replace(&line, "name", name);
    Filled f;
    fill(&f, line);
    to_k(f.text);
}

void send_current_addr_name(int, const char *name, const char *addr)
{
    // With neither name nor address given, the kept ones of the current device are used, unless
    // HfState is below 2.
    if (!name && !addr) {
        if (HfState < 2) {
            __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s no current device",
                                "send_current_addr_name");
            return;
        }
        char kept_name[128], kept_addr[20];
        get_current_device_name(kept_name);
        get_current_device_addr(kept_addr);
        mx_line(37, -1, kept_name, kept_addr);
        return;
    }
    mx_line(37, -1, name, addr);
}

void send_pair_record(int index, int, const char *name, const char *addr)
{
    mx_line(38, index, name, addr);
}

void send_search_result(int index, const char *name, const char *addr, int)
{
    mx_line(47, index, name, addr);
}

void send_search_done(void) { plain(48, to_k); }

void send_local_addr(void)
{
    const BdAddr *local = get_local_addr();
    // A missing or all-zero address sends nothing to either side.
    if (!local || (local->lap == 0 && local->uap == 0 && local->nap == 0)) return;
    char hex[13];
    addr_to_str(hex, local);
    one_text(49, "addr", hex, to_k);
    char box[16];
    snprintf(box, sizeof box, "DB%s", hex);
    // Sent past to_p, so the phone-link side gets it in mode 2 as well. "DB", 12 digits and the
    // terminator take 15 of the 16 bytes.
    send_carplay_ind(box);
}

void send_local_name(void)
{
    const char *name = pbap_getLocalName();
    if (!name || !name[0]) {
        to_k("ER");
        return;
    }
    one_text(34, "name", name, to_k);
}

void send_pin_code(void)
{
    const char *pin = pbap_getPinCode();
    if (!pin) {
        to_k("ER");
        return;
    }
    one_text(35, "code", pin, to_k_pin);
}

// Case matters, and an unknown name gives 0.
static int month_number(const char *name)
{
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; i++)
        if (strcmp(name, months[i]) == 0) return i + 1;
    return 0;
}

// Build date as month name, day and year. The compiler space-pads a day below
// 10; the version text carries it zero-padded.
static void build_date(char month[8], char day[8], char year[8])
{
    // strtok_r writes into the text it splits, so it needs an array of its own. The date is that
    // of the last compile of this file, not of the whole program.
    char date[] = __DATE__;
    char *save = nullptr;
    const char *m = strtok_r(date, " ", &save);
    const char *d = strtok_r(nullptr, " ", &save);
    const char *y = strtok_r(nullptr, " ", &save);
    snprintf(month, 8, "%s", m ? m : "");
    snprintf(day, 8, "%s%s", d && strlen(d) == 1 ? "0" : "", d ? d : "");
    snprintf(year, 8, "%s", y ? y : "");
}

void send_version_date(void)
{
    char month[8], day[8], year[8];
    build_date(month, day, year);
    bool model_b = bt_chip_type == 0x8761B;
    // A debug setting of 1 hides the chip's version text.
    const char *kind = get_btdebug() == 1 ? "_DEBUG_" : (model_b ? "_V5.0_" : "_V4.2_");
    const BdAddr *local = get_local_addr();
    BdAddr zero{};
    // Without a local address the version ends in (0000:00:000000).
    if (!local) local = &zero;
    char version[64];
    // The longest form, with "_DEBUG_", takes 53 characters, so it fits the buffer.
    snprintf(version, sizeof version, "%s%s%4s/%02d/%2s:%s(%04X:%02X:%06lX)",
             model_b ? "TRELK_8761B" : "TRELK_8761A", kind, year, month_number(month), day,
             __TIME__, local->nap & 0xFFFFu, local->uap & 0xFFu,
             (unsigned long)(local->lap & 0xFFFFFFu));
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s %s", "send_version_date", version);
    one_text(32, "version", version, to_kp);
}

void send_carplay_version_date_old(void)
{
    char month[8], day[8], year[8];
    build_date(month, day, year);
    char version[96];
    uint8_t debug = get_btdebug();
    if (debug == 1)
        snprintf(version, sizeof version, "TRELK_8761ATV_DEBUG/%4s:%02d:%2s:%s", year,
                 month_number(month), day, __TIME__);
    else
        snprintf(version, sizeof version, "TRELK_8761ATV_RELEASE%d/%4s:%02d:%2s:%s", debug,
                 year, month_number(month), day, __TIME__);
    one_text(32, "version", version, to_p);
}

void send_carplay_version_date(void)
{
    char line[64];
    if (trelk_read_link_mode() == 2)
        snprintf(line, sizeof line, "VS%s", kQyVersion);
    else
        snprintf(line, sizeof line, "BV%s", kBoxVersion);
    // Goes out in mode 2 too, which has its own text; to_p would drop it there.
    send_carplay_ind(line);
}

void send_profile_switches(void)
{
    const char *t = row(73);
    if (!t) return;
    // The position in this list is the profile number passed to get_has_profile, so the order must
    // not change.
    static const char *const fields[7] = {"hf", "a2dp", "spp", "hid", "opp", "pan", "map"};
    EventLine line;
    event_line_init(&line, t);
    for (uint32_t i = 0; i < 7; i++) replace_int(&line, fields[i], (int32_t)get_has_profile(i));
    Filled f;
    fill(&f, line);
    to_k(f.text);
}

void send_hid_state(void) { one_int(58, "status", (int32_t)g_hid_status.load(), to_k); }

void send_pan_state(void) { one_int(66, "status", (int32_t)g_pan_status.load(), to_k); }

void send_signal_battery(void)
{
    const char *t = row(67);
    if (!t) return;
    EventLine line;
    event_line_init(&line, t);
    replace_int(&line, "signal", g_signal_level.load());
    replace_int(&line, "battery", g_battery_level.load());
    Filled f;
    fill(&f, line);
    to_k(f.text);
}

void send_spp_connect(uint8_t index)
{
    g_last_spp_index = index;
    // Only an awaited connection becomes the current link; one that comes up unasked changes just
    // the last index and its connected flag.
    if (g_cur_spp_index == SPP_INDEX_PENDING) g_cur_spp_index = index;
    if (index < 3) g_spp_connected[index] = 1;
    plain(51, to_kp);
}

void send_spp_disconnect(uint8_t index)
{
    // Read once, so both tests see the same value. A disconnect of any index also ends a pending
    // connect.
    uint8_t cur = g_cur_spp_index;
    if (cur == index || cur == SPP_INDEX_PENDING) g_cur_spp_index = SPP_INDEX_NONE;
    if (index < 3) g_spp_connected[index] = 0;
    plain(52, to_kp);
}

static void spp_state_line(uint8_t index)
{
    const char *t = row(63);
    if (!t) return;
    EventLine line;
    event_line_init(&line, t);
    replace_int(&line, "index", index);
    // An index outside 0 to 2 is reported as not connected and does not reach the array.
    replace_int(&line, "status", index < 3 ? g_spp_connected[index].load() : 0);
    Filled f;
    fill(&f, line);
    to_k(f.text);
}

void send_spp_state(uint8_t index)
{
    // SPP_INDEX_NONE stands for all three links and gives one line for each.
    if (index == SPP_INDEX_NONE) {
        for (uint8_t i = 0; i < 3; i++) spp_state_line(i);
        return;
    }
    spp_state_line(index);
}

// One line of serial data for the phone-link side.
static void spp_data_line(uint32_t mode, uint8_t kind, const uint8_t *data, uint32_t len)
{
    char *hex = (char *)malloc(2 * len + 1);
    if (!hex) return;
    // Each step writes two digits and a terminator, which the next step overwrites. The bytes 0x0A
    // 0xFF become "0AFF".
    for (uint32_t i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02X", data[i]);
    hex[2 * len] = '\0';
    if (kind != 2) {
        one_text(50, "sprintfdata", hex, to_p);
    } else {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Android auto SPP_IND_DATA",
                            "send_spp_ind_data");
        if (mode == 1) {
            // Allows two output characters for each of the 2 * len hex digits, plus the
            // terminator.
            char *scrambled = (char *)malloc(4 * len + 1);
            if (scrambled) {
                int n = spp_tunnel_encode((const uint8_t *)hex, scrambled, (int32_t)(2 * len));
                // A failed encode still sends a line, with length 0000 and no data.
                if (n < 0) n = 0;
                scrambled[n] = '\0';
                EventLine line;
                event_line_init(&line, "ZB[len:4][encryptdata]");
                // The count is padded to four digits, so 64 characters are announced as "0064".
                replace_int(&line, "len", n);
                replace(&line, "encryptdata", scrambled);
                Filled f;
                fill(&f, line);
                to_p(f.text);
                // Only now, after fill: the line holds a pointer to this text until then.
                free(scrambled);
            }
        } else {
            // Two bytes for "ZB", two for each data byte and one for the terminator.
            char *line = (char *)malloc(2 * len + 3);
            if (line) {
                snprintf(line, 2 * len + 3, "ZB%s", hex);
                to_p(line);
                free(line);
            }
        }
    }
    free(hex);
}

void send_spp_ind_data(uint8_t, const uint8_t *data, uint32_t len)
{
    uint32_t mode = trelk_read_link_mode();
    if (mode == 2) {
        // This mode hands over the raw bytes in one piece, without hex text or splitting.
        send_qy50carplay_data(data, len);
        return;
    }
    if (!data) return;
    // Read once, so all pieces of one block go out in the same form.
    uint8_t kind = spp_link_kind;
    // Data longer than one line goes out as several whole lines: a cut line
    // loses bytes, and a cut scrambled line carries a wrong length.
    uint32_t per_line = (kind == 2 && mode == 1) ? (IND_TEXT_MAX - 6) / 4 : (IND_TEXT_MAX - 2) / 2;
    uint32_t done = 0;
    // The body runs at least once, so a length of 0 still sends one line without data.
    do {
        uint32_t n = len - done < per_line ? len - done : per_line;
        spp_data_line(mode, kind, data + done, n);
        done += n;
    } while (done < len);
}

void send_pair_state(int pairState) { one_int(68, "pairState", pairState, to_k); }

void send_carplay_pairmode(int pairState, const char *addr)
{
    const char *t = row(85);
    if (!t) return;
    EventLine line;
    event_line_init(&line, t);
    replace_int(&line, "pairState", pairState);
    replace(&line, "addr", addr);
    Filled f;
    fill(&f, line);
    to_p(f.text);
}

// The passkey the phone's user must type: shown by the head unit, kept out of
// the log. Not a row of the table: the table has no passkey event.
void send_pair_passkey(const char *addr, uint32_t passkey)
{
    static const char kTemplate[] = "PK[addr:12][passkey]";
    char digits[8];
    // Leading zeros belong to the passkey: 1234 is shown as "001234". The remainder keeps it to
    // six digits.
    snprintf(digits, sizeof digits, "%06u", (unsigned)(passkey % 1000000u));
    EventLine line;
    event_line_init(&line, kTemplate);
    replace(&line, "addr", addr);
    replace(&line, "passkey", digits);
    Filled f;
    fill(&f, line);
    // 14 is "PK" plus the 12 address digits, the part of the line in front of the passkey.
    send_ind_secret(f.text, 14);
}

void send_uuid_start(void) { plain(82, to_p); }

void send_uuid(const char *uuid) { one_text(83, "uuid", uuid, to_p); }

void send_uuid_end(void) { plain(84, to_p); }

void send_androidauto_connect(void) { to_p("AA"); }

void send_qy50_carplay_connected(void)
{
    if (trelk_read_link_mode() != 2) {
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s  not qy 5.0", "send_qy50_carplay_connected");
        return;
    }
    const BdAddr *local = get_local_addr();
    BdAddr zero{};
    char hex[13];
    addr_to_str(hex, local ? local : &zero);
    char line[32];
    // A line for phone type 16 and pair state '2' is "IS12", the 12 address digits and "IE". A
    // pair state of zero is sent as '0', because a NUL byte would end the text early.
    snprintf(line, sizeof line, "IS%c%c%sIE", g_phonetype == 16 ? '1' : '0',
             g_pair_state_char ? g_pair_state_char : '0', hex);
    send_carplay_ind(line);
}

void send_uart_ready(void) {}

// Address texts compare without separators and case.
static bool same_addr_text(const char *a, const char *b)
{
    char na[24], nb[24];
    int i = 0, j = 0;
    for (; *a && i < 23; a++)
        if (*a != ':') na[i++] = (char)(*a >= 'a' && *a <= 'f' ? *a - 32 : *a);
    for (; *b && j < 23; b++)
        if (*b != ':') nb[j++] = (char)(*b >= 'a' && *b <= 'f' ? *b - 32 : *b);
    na[i] = nb[j] = '\0';
    // An empty first text never matches, so a pair entry without an address is not taken for a
    // current device that has none either.
    return i > 0 && strcmp(na, nb) == 0;
}

// Index -1 drops whatever is connected; from 0 up, the entry's address has to match the current
// device.
void disconnect_if_current(int index)
{
    char name[PAIR_NAME_OUT_SIZE] = {0};
    char addr[PAIR_ADDR_OUT_SIZE] = {0};
    if (index >= 0) {
        get_name_addr_by_index(index, name, addr);
        if (is_obd_name(name)) {
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Disconnect current Devices is OBDII\r\n",
                                "disconnect_if_current");
            // A device with such a name has its serial links closed, all three instances, without
            // comparing addresses. Audio and hands-free stay up.
            for (uint8_t i = 0; i < 3; i++) disconnect_spp(i);
            return;
        }
    }
    if (AvState <= 1 && HfState < 3) return;
    char current[20];
    get_current_device_addr(current);
    if (index == -1 || same_addr_text(addr, current)) {
        // Each link is closed only if its own state says it is up, audio before hands-free.
        if (AvState >= 2) a2dp_Disconnect();
        if (HfState >= 3) hfp_disconnect();
    }
}
