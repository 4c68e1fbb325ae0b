#pragma once
// Head-unit events: the indication templates, the fill operations and every
// event builder, with the protocol state the events report.

#include <stdint.h>

#include <atomic>

#include "av_api.h"  // MusicInfo, PlayStatus

#define IND_ROWS 87
#define IND_LINE_MAX 2048
// Filled text that still fits one line with CR LF on both sides.
#define IND_TEXT_MAX (IND_LINE_MAX - 4)
#define IND_DEFAULT_DEVICENAME 81

// Built-in rows; row 0 is the line start CR LF.
extern const char *const g_ind_templates[IND_ROWS];
// Working table, filled by command_tables_init(); builders read their row here.
extern const char *g_ind_table[IND_ROWS];

// A line being filled from one template. Fill operations work on the
// template's brackets, never on text already filled in, so a value that looks
// like a placeholder stays as it is.
struct EventLine {
    static constexpr int kMaxSlots = 16;
    struct Slot {
        uint16_t begin;   // '['
        uint16_t end;     // one past ']'
        bool filled;
        const char *text;  // caller's text, cleaned when the line is built
        char number[104];  // a formatted number when text is null
    };
    const char *tmpl;
    Slot slots[kMaxSlots];
    int slot_count;
};

void event_line_init(EventLine *line, const char *tmpl);
// The filled text, cut to IND_TEXT_MAX bytes; returns its length.
int event_line_text(const EventLine *line, char *out, int cap);

void replace_placeholder(EventLine *line, const char *field, const char *value);
void replace(EventLine *line, const char *field, const char *text);
void replace_int(EventLine *line, const char *field, int32_t number);

// Event state
extern std::atomic<uint32_t> HfState;  // 1 disconnected, 3 connected, 4 outgoing, 5 incoming, 6 talking
extern std::atomic<uint32_t> AvState;  // 1 disconnected, 2 connected or paused, 3 streaming
extern std::atomic<uint32_t> g_avrcp_state;
extern std::atomic<uint32_t> g_music_state;     // 1 after "MB", 2 after "MA"
extern std::atomic<uint8_t> g_music_playing;
extern std::atomic<uint8_t> g_ring_flag;
extern std::atomic<uint32_t> g_audio_position;  // 0 in the car, 1 on the phone
extern std::atomic<uint32_t> g_audio_reported;
extern std::atomic<uint32_t> g_phonebook_source;  // 1 phone memory, 2 SIM
extern std::atomic<uint32_t> g_phonebook_count;
extern std::atomic<uint8_t> g_phonebook_state;    // 1 downloading, 2 done
extern std::atomic<uint8_t> g_photo_flag;
extern std::atomic<uint8_t> g_cur_spp_index;      // 0-2 instance, 11 none, 12 pending
extern std::atomic<uint8_t> g_last_spp_index;
extern std::atomic<uint8_t> g_spp_connected[3];
extern std::atomic<uint32_t> g_hid_status;
extern std::atomic<uint32_t> g_pan_status;
extern std::atomic<uint8_t> g_battery_level;
extern std::atomic<uint8_t> g_signal_level;

#define SPP_INDEX_NONE 11
#define SPP_INDEX_PENDING 12

// Copies of the kept texts (always NUL-ended).
void get_current_device_addr(char out[20]);
void get_current_device_name(char out[128]);
void get_outgoing_number(char out[51]);

// Resets the event state to its start values (a new process has them anyway).
void hu_events_reset_state(void);


// Builders
void send_ring_on(void);
void send_ring_off(void);
void send_music_state(void);
void send_music_playing(void);
void send_music_paused(void);
void send_auto_settings(void);
void send_audio_local(void);
void send_audio_remote(void);
void send_bt_status(void);
void send_hf_state(void);
void send_av_state(void);
void send_phone_book_start(void);
void send_phone_book_entry(const char *name, int type, const char *number);
void send_sim_book_entry(const char *name, int type, const char *number);
void send_phone_book_done(void);
void send_calllog_entry(int type, char *name, const char *number, const char *date);
void send_calllog_done(void);
void send_talking(const char *number);
void send_outgoing_call(const char *number);
void send_incoming_call(const char *number);
void send_hangup(const char *number);
void send_outgoing_number(const char *number);
void send_other_incoming(const char *talknumber, const char *othernumber);
void send_waiting(const char *talknumber, const char *othernumber);
void send_other_call_number(const char *number);
void send_other_call_ended(const char *number);
void send_hf_connecting(const char *addr);
void send_hf_connected(void);
void send_hf_connected_tocarplay(void);
void send_hf_disconnected(void);
void send_av_connected(void);
void send_av_disconnected(void);
void send_avrcp_state(void);
void send_avrcp_connected(void);
void send_music_info(const MusicInfo *record);
void send_play_status(const PlayStatus *record);
void send_a2dp_vol(const char *vol);
void send_pair_addr(const char *addr);
void send_pair_name(const char *name);
void resend_pair_addr(void);
void resend_pair_name(void);
void send_current_addr_name(int type, const char *name, const char *addr);
void send_pair_record(int index, int type, const char *name, const char *addr);
void send_search_result(int index, const char *name, const char *addr, int type);
void send_search_done(void);
void send_local_addr(void);
void send_local_name(void);
void send_pin_code(void);
void send_version_date(void);
void send_carplay_version_date_old(void);
void send_carplay_version_date(void);
void send_profile_switches(void);
void send_hid_state(void);
void send_pan_state(void);
void send_signal_battery(void);
void send_spp_connect(uint8_t index);
void send_spp_disconnect(uint8_t index);
void send_spp_state(uint8_t index);
void send_spp_ind_data(uint8_t index, const uint8_t *data, uint32_t len);
void send_pair_state(int pairState);
void send_carplay_pairmode(int pairState, const char *addr);
// "PK" + address + the six digits of a passkey this side shows.
void send_pair_passkey(const char *addr, uint32_t passkey);
void send_uuid_start(void);
void send_uuid(const char *uuid);
void send_uuid_end(void);
void send_androidauto_connect(void);
void send_qy50_carplay_connected(void);
void send_uart_ready(void);

// Disconnects the device of pair entry index (0 to 8, -1 all) when it is the
// current one, before the entry is deleted.
void disconnect_if_current(int index);

// Read here, owned by the service API and the pairing application.
extern "C" {
}
