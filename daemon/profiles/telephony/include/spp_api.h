#pragma once
// Serial-port application: what the daemon core and the lower layers call.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BdAddr BdAddr;

uint8_t connect_spp(const BdAddr *address);
uint8_t connect_spp_uuid(const BdAddr *address, const uint8_t uuid[16]);
uint8_t disconnect_spp(uint8_t instance);  // instances 0 to 2
uint8_t disconnect_lastspp(void);
void send_spp_data(uint8_t instance, uint32_t length, const uint8_t *bytes);
void send_lastspp_data(uint32_t length, const uint8_t *bytes);
uint8_t spp_IsConnected(void);
// Deactivates the first instance offered under a name with "android".
void startDeactivateandroidauto(void);

extern BdAddr spp_connected_addr;  // all zero while no link
// 0 bridged to the local socket, 1 projection link, 2 otherwise
extern uint8_t spp_link_kind;

#ifdef __cplusplus
}

#include <atomic>
// 1 when the next serial data may go: set by the device manager when the
// controller reports completed packets, cleared by every send. Read by the
// sending threads.
extern std::atomic<uint8_t> g_spp_ack_flag;
#endif
