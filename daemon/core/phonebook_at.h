#pragma once
// The phone-book side of the hands-free link's AT commands: single commands,
// the negotiation of the phone's character set (AT+CSCS) and the gate that
// ends a contact download towards the head unit. The hands-free application
// drives it on the scheduler thread with the phone's answers.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRELK_PHONEBOOK_OVER 65535u

// Command states
enum {
    CMD_IDLE = 0,
    CMD_PHONEBOOK_CSCS_SET_QUERY = 1,
    CMD_PHONEBOOK_CSCS_PCCP437 = 2,
    CMD_PHONEBOOK_CSCS_ASCII = 3,
    CMD_PHONEBOOK_CSCS_IRA = 4,
    CMD_PHONEBOOK_CSCS_GSM = 5,
    CMD_PHONEBOOK_CSCS_UTF8 = 6,
    CMD_PHONEBOOK_CSCS_UCS2 = 7,
    CMD_PHONEBOOK_CSCS_UTF16 = 8,
};

// Length of the text sent, 255 for a text of 127 characters or more, 254
// while the hands-free link is down.
uint8_t AT_sendATCmd(const char *text);
// index TRELK_PHONEBOOK_OVER ends a running contact download with "PC".
void send_pbdataToArm(const void *entry, uint32_t index);
void phonebook_at_reset(void);
void PhoneBook_Query_Setting(void);
void PhoneBook_CscsSetting(uint32_t row);
void phonebook_AtCscs_handle(const char *answer, uint32_t len);
void phonebook_OK_handle(void);
void phonebook_ATError_handle(void);
void phonebook_count_entry(const char *answer, uint32_t len);
void phonebook_motorola_check(const char *text, uint32_t len);
void phonebook_overtime_handle(void);

// Read by the tests and the hands-free side.
uint32_t phonebook_cmd_type(void);
uint32_t phonebook_decode_type(void);

#ifdef __cplusplus
}
#endif
