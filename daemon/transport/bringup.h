#pragma once
// Controller bring-up: version reads, speed change, patch and configuration
// download, local name. Driven by Command Complete events; scheduler thread.
#include <stdint.h>

#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BRINGUP_FRAGMENT_BYTES 252u
// The download (patch and blob) is counted in 16 bits.
#define BRINGUP_DOWNLOAD_MAX 0xFFFFu
#define BRINGUP_STEP_US 2000000u
#define BRINGUP_SETTLE_US 50000u
// Error answers to one step resent at once before the process gives up.
#define BRINGUP_MAX_ERROR_RESENDS 5u
#define BRINGUP_DEFAULT_NAME "CarKit_trelk"

extern uint32_t bt_chip_type;      // 0x8761A at start
extern uint32_t bt_patch_state;    // 0 idle, 1 running, 2 finished
extern uint32_t sco_packet_bytes;  // 48 at start, 120 for 8761B

// The two patch images made at build time (filler or the vendor's files).
extern const uint8_t patch_image_8761a[];
extern const uint32_t patch_image_8761a_size;
extern const uint8_t patch_image_8761b[];
extern const uint32_t patch_image_8761b_size;

typedef struct PatchImage {
    const uint8_t *bytes;
    uint32_t size;
} PatchImage;
// The images bring-up selects from: [0] for 8761A, [1] for 8761B (the
// built-in ones; tests may put others in their place).
extern PatchImage bringup_images[2];

void bringup_start(void);
void send_next_cmd(void);
void bringup_send_cmd(uint16_t opcode, uint8_t length, const uint8_t *parameters);
void send_next_cmd_timeout(uint16_t value, void *pointer);
void onHciEvt(const uint8_t *event, uint32_t length);
void prepare_patch(uint8_t rom_version);
void set_bt_config(void);
void bringup_start_download(uint16_t value, void *pointer);
void bringup_download_done(uint16_t value, void *pointer);

// Index byte of fragment i (bit 7 of the last one not included).
uint8_t bringup_fragment_index(int32_t fragment);
// Speed word of a UART speed, 0 when there is none.
uint32_t bringup_speed_word(uint32_t baud);

// State for tests and the device manager.
typedef struct BringupState {
    uint8_t active;
    int32_t cur_index;
    TimerId cmd_timer;
    uint32_t baud_param;
    uint8_t blob_is_long;
    uint8_t image_is_b;
    uint16_t patch_total;
    int32_t max_index;
    uint8_t *patch_buffer;
    uint32_t error_resends;
} BringupState;
const BringupState *bringup_state(void);
const uint8_t *bringup_config_blob(uint32_t *length);
// Back to the power-on selection (8761A image, short blob).
void bringup_reset(void);

// The device manager runs its controller set-up again after a new bring-up.
void dm_controller_restart(void);

#ifdef __cplusplus
}
#endif
