#pragma once
// Handlers of the head-unit commands: the values they keep between commands,
// the factory test file, and what the handler files share.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "cmn.h"
#include "command_channel.h"  // CommandSleepFn

#define HU_LAST_NUMBER_MAX 49
// Longest number a dial command hands to the hands-free side.
#define HU_DIAL_NUMBER_MAX HU_LAST_NUMBER_MAX
#define HU_VOICE_DIAL_GUARD_US 2000000

// Voice dial: requested by "DI", made active by the hands-free application.
extern std::atomic<uint8_t> g_voice_dial_requested;
extern std::atomic<TimerId> g_voice_dial_guard;
extern char g_last_phone_number[HU_LAST_NUMBER_MAX + 1];
extern int32_t g_trelk_aecdelay;
extern std::atomic<uint8_t> g_music_toggle;
extern std::atomic<uint8_t> g_a2dp_volume;
// Set while Bluetooth is switched off by a command.
extern std::atomic<uint8_t> g_bt_closed;
// A download prepared by the phone-book commands, started again by "PX".
extern std::atomic<uint8_t> g_phonebookStatus;
extern std::atomic<uint8_t> g_phonebook_flag;
// "DY" was asked.
extern std::atomic<uint8_t> g_hfp_state_asked;

// Reads the factory test file at path; TRUE when it exists.
int TestMode_file(const char *path);

// The waits of the handlers (seconds) go through here, so tests count them.
void hu_commands_set_sleep(CommandSleepFn sleep_fn);
void hu_sleep(unsigned seconds);
// Back to the start values (tests).
void hu_commands_reset(void);

// Shared by the handler files.
bool hu_stack_ready(void);
// Address of pair entry `digit` ('1' to '9'), logged with the caller's texts;
// false (logged) when there is none.
bool hu_pair_entry_addr(const char *function, char digit, BdAddr *out);
// hfp_connect to the address.
void hu_hfp_connect_addr(const BdAddr *addr);
// A2DP first, then hands-free when connected, with the pauses between.
void hu_disconnect_a2dp_then_hfp(void);
void hu_cancel_voice_dial(void);
// A number the hands-free side may dial: 1 to HU_DIAL_NUMBER_MAX dial-string
// characters, so no other AT text rides on a number.
bool hu_dialable(const char *number, size_t len);
