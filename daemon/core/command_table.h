/*
 * Declares the lookup data for text commands as two parallel arrays, one of codes and one of
 * handlers, joined only by the row number. The handler names live in one macro list, which is
 * expanded here into prototypes and stays defined afterwards, so other code can expand it again
 * with its own X.
 */
#pragma once
// Command codes of the head-unit protocol and the handler of each row.

#include <stddef.h>

// Handlers return nothing, so a caller cannot learn from the call itself whether the action
// worked.
typedef void (*CommandHandler)(const char *arg);

// Sizes both arrays, so it has to change together with their initialisers: too many entries do not
// compile, while too few compile and leave null pointers in the last rows.
#define COMMAND_ROWS 125
#define COMMAND_PREFIX_ROW 0

// Every handler with an action, once each, in first-use order.
#define TRELK_COMMAND_HANDLERS(X)                                              \
    X(ON_START_PAIR) X(ON_PAIR_MODE) X(ON_CANCEL_PAIR_MOD) X(ON_CONNECT_HFP)  \
    X(ON_DISCONNECT_HFP) X(ON_CONNECT_DEVICE) X(ON_DISCONNECT_DEVICE)          \
    X(ON_ACCEPT_INCOMMING) X(ON_REJECT_INCOMMMING) X(ON_FINISH_PHONE)          \
    X(ON_REDIAL) X(ON_VOICE_DIAL) X(ON_CANCEL_VOICE_DIAL) X(ON_VOLUME_UP)      \
    X(ON_VOLUME_DOWN) X(ON_MIC_OPEN_CLOSE) X(ON_VOICE_TO_PHONE)                \
    X(ON_VOICE_TO_BLUE) X(ON_VOICE_TRANSFER) X(ON_HANG_UP_WAIT_PHONE)          \
    X(ON_HANG_UP_CURRENT_ACCEPT_WAIT) X(ON_HOLD_CURRENT_ACCEPT_WAIT)           \
    X(ON_MEETING_PHONE) X(ON_DELETE_PAIR_LIST) X(ON_DIAL) X(ON_DTMF)           \
    X(ON_INQUIRY_HFP_STATUS) X(ON_RESET_BLUE) X(ON_CONNECT_A2DP)               \
    X(ON_DISCONNECT_A2DP) X(ON_PLAY_PAUSE_MUSIC) X(ON_STOP_MUSIC)              \
    X(ON_NEXT_SOUND) X(ON_PREV_SOUND) X(ON_INQUIRY_AUTO_CONNECT_ACCETP)        \
    X(ON_SET_AUTO_CONNECT_ON_POWER) X(ON_UNSET_AUTO_CONNECT_ON_POWER)          \
    X(ON_CONNECT_LAST_AV_DEVICE) X(ON_MODIFY_LOCAL_NAME) X(ON_MODIFY_PIN_CODE) \
    X(ON_SET_AUTO_ANSWER) X(ON_UNSET_AUTO_ANSWER) X(ON_FAST_FORWARD)           \
    X(ON_STOP_FAST_FORWARD) X(ON_FAST_BACK) X(ON_STOP_FAST_BACK)               \
    X(ON_INQUIRY_A2DP_STATUS) X(ON_INQUIRY_PAIR_RECORD)                        \
    X(ON_INQUIRY_VERSION_DATE) X(ON_SET_SIM_PHONE_BOOK)                        \
    X(ON_SET_PHONE_PHONE_BOOK) X(ON_SET_OUT_GOING_CALLLOG)                     \
    X(ON_SET_INCOMING_CALLLOG) X(ON_SET_MISSED_CALLLOG)                        \
    X(ON_SET_COMBINED_CALLLOG) X(ON_START_DISCOVERY) X(ON_STOP_DISCOVERY)      \
    X(ON_MUSIC_MUTE) X(ON_MUSIC_UNMUTE) X(ON_MUSIC_BACKGROUND)                 \
    X(ON_MUSIC_NORMAL) X(ON_LOCAL_ADDRESS) X(ON_OPP_SEND_FILE)                 \
    X(ON_CONNECT_SPP_ADDRESS) X(ON_SPP_SEND_DATA) X(ON_SPP_DISCONNECT)         \
    X(ON_INQUIRY_PLAY_STATUS) X(ON_CONNECT_HID) X(ON_CONNECT_HID_LAST)         \
    X(ON_DISCONNECT_HID) X(ON_SEND_KEY) X(ON_HF_CMD)                         \
    X(ON_PAIR_DEVICE) X(ON_PAUSE_MUSIC) X(ON_INQUIRY_AVRCP_STATUS)             \
    X(ON_INQUIRY_MUSIC_INFO) X(ON_READ_NEXT_PHONEBOOK_COUNT)                   \
    X(ON_READ_LAST_PHONEBOOK_COUNT) X(ON_READ_ALL_PHONEBOOK)                   \
    X(ON_STOP_PHONEBOOK_DOWN) X(ON_PAUSE_PHONEBOOK_DOWN)                       \
    X(ON_PLAY_PHONEBOOK_DOWN) X(ON_INQUIRY_HID_STATUS)                         \
    X(ON_SET_TOUCH_RESOLUTION) X(ON_HID_ADJUST) X(ON_PAN_CONNECT)              \
    X(ON_PAN_DISCONNECT) X(ON_INQUIRY_PAN_STATUS) X(ON_OPEN_BT) X(ON_CLOSE_BT) \
    X(ON_INQUIRY_CUR_BT_ADDR) X(ON_INQUIRY_CUR_BT_NAME)                        \
    X(ON_INQUIRY_SPK_MIC_VAL) X(ON_INQUIRY_SIGNEL_BATTERY_VAL)                 \
    X(ON_INQUIRY_SPP_STATUS) X(ON_MUSIC_VOL_SET) X(ON_UPDATE_PSKEY)            \
    X(ON_PLAY_MUSIC) X(ON_CONNECT_SEARCH_RESULT) X(ON_SET_PROFILE_ENABLED)     \
    X(ON_MSG_GET) X(ON_ACCEPT_ONLY) X(ON_INQUIRY_CUR_BT_INFO)                  \
    X(ON_CARPLAY_CONNECT) X(ON_CARPLAY_DISCONNECT)

#define TRELK_DECLARE_COMMAND_HANDLER(name) void name(const char *arg);
// X(ON_DIAL) becomes "void ON_DIAL(const char *arg);" here. A handler added to the list gets its
// prototype this way, but still needs a definition and a row in the handler table.
TRELK_COMMAND_HANDLERS(TRELK_DECLARE_COMMAND_HANDLER)
#undef TRELK_DECLARE_COMMAND_HANDLER

// Rows the protocol keeps without an action.
void ON_NO_ACTION(const char *arg);

// Built-in rows: g_command_codes[0] is the line prefix "AT#"; rows 1 to 124
// are matched as prefixes in row order. Rows without an action point to
// ON_NO_ACTION.
extern const char *const g_command_codes[COMMAND_ROWS];
// Row n here belongs to row n of g_command_codes, so a row inserted or moved in one array must be
// inserted or moved in the other. Order also decides matches: a code "AB" placed before "ABC"
// would take a line meant for "ABC", so the longer code has to come first.
extern const CommandHandler g_command_handlers[COMMAND_ROWS];
