/*
 * Turns call arguments into the typed request records of dm_prim.h, so callers need not fill the
 * structs by hand. Several builders share one struct and differ only in the type number they stand
 * for. Most requests about a link name the peer by address and leave the record's handle slot to
 * the device manager; synchronous disconnect and renegotiate instead take the handle of an open
 * link. Builders return nothing, so a result reaches the caller as a separate upstream record. The
 * freeing routines at the end release records together with the blocks they point to.
 */
#pragma once
// Device-manager request library: address helpers, one builder per request
// and the routines that free DM and L2CAP primitives with their buffers.
//
// A builder's last argument `out` is optional: null posts the record to
// DM_QUEUE with class DM_PRIM; non-null stores it there and posts nothing
// (the caller then owns it). Builders without `out` always post. A null
// address argument gives a zero address.

#include <stdint.h>

#include "dm_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

// Destination first, as with memcpy. Only the source is const, so two swapped non-const pointers
// still compile.
void bd_addr_copy(BdAddr *dst, const BdAddr *src);
void bd_addr_zero(BdAddr *addr);
uint8_t bd_addr_eq(const BdAddr *a, const BdAddr *b);

// ---- pass-through HCI commands ----
void dm_hci_inquiry(uint32_t lap, uint8_t inquiry_length, uint8_t num_responses,
                    DM_HCI_INQUIRY_T **out);
void dm_hci_inquiry_cancel(DM_TYPE_ONLY_T **out);
// Only the address can be given here, although the record also has page-scan modes and a clock
// offset. A caller with its own values for those has to take the record through out, set the
// fields and post it itself.
void dm_hci_remote_name_request(const BdAddr *addr, DM_HCI_REMOTE_NAME_REQUEST_T **out);
// HCI identifies the link by connection handle for this command. The caller gives the address
// instead, and the device manager fills the handle slot.
void dm_hci_read_remote_supported_features(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
void dm_hci_read_remote_version_information(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
void dm_hci_read_clock_offset(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
// The maximum comes before the minimum, and all four values are uint16_t, so the compiler cannot
// catch a swap. HCI counts the intervals in slots of 0.625 ms: 800 means 500 ms.
void dm_hci_sniff_mode(const BdAddr *addr, uint16_t max_interval, uint16_t min_interval,
                       uint16_t attempt, uint16_t timeout, DM_HCI_SNIFF_MODE_T **out);
void dm_hci_exit_sniff_mode(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
// Maximum before minimum, as in dm_hci_sniff_mode.
void dm_hci_park_state(const BdAddr *addr, uint16_t max_beacon_interval,
                       uint16_t min_beacon_interval, DM_HCI_PARK_STATE_T **out);
void dm_hci_exit_park_state(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
// HCI takes the rates in bytes per second and the two times in microseconds, so a 64 kbit/s stream
// has a token rate of 8000.
void dm_hci_qos_setup(const BdAddr *addr, uint8_t flags, uint8_t service_type, uint32_t token_rate,
                      uint32_t peak_bandwidth, uint32_t latency, uint32_t delay_variation,
                      DM_HCI_QOS_SETUP_T **out);
void dm_hci_role_discovery(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
// HCI addresses this command by device address, so its record has no handle slot. Role 0 asks to
// become master, 1 to become slave.
void dm_hci_switch_role(const BdAddr *addr, uint8_t role, DM_HCI_SWITCH_ROLE_T **out);
// The record also has power-mode fields that this call cannot set; a caller that wants them
// changed needs the record through out.
void dm_hci_write_link_policy_settings(const BdAddr *addr, uint16_t settings,
                                       DM_HCI_WRITE_LINK_POLICY_SETTINGS_T **out);
// The 64-bit HCI event mask is split into two halves: bit 35 of the mask is bit 3 of mask_high.
void dm_hci_set_event_mask(uint32_t mask_low, uint32_t mask_high, DM_HCI_SET_EVENT_MASK_T **out);
// condition: 12 bytes, or null for zeros
void dm_hci_set_event_filter(uint8_t filter_type, uint8_t condition_type, const uint8_t *condition,
                             DM_HCI_SET_EVENT_FILTER_T **out);
// With delete_all set to 1, HCI disregards the address, so a null one is enough in that case.
void dm_hci_delete_stored_link_key(const BdAddr *addr, uint8_t delete_all,
                                   DM_HCI_DELETE_STORED_LINK_KEY_T **out);
// name: NUL-terminated, cut to 247 characters; null gives no name blocks
void dm_hci_write_local_name(const char *name, DM_HCI_WRITE_LOCAL_NAME_T **out);
void dm_hci_read_local_name(DM_TYPE_ONLY_T **out);
// Counted in slots of 0.625 ms: 8192 gives 5.12 s.
void dm_hci_write_page_timeout(uint16_t timeout, DM_U16_T **out);
void dm_hci_read_scan_enable(DM_TYPE_ONLY_T **out);
void dm_hci_write_scan_enable(uint8_t scan_enable, DM_U8_T **out);
// Both values are in slots, and HCI requires the window to be no larger than the interval. An
// interval of 2048 with a window of 18 scans for 11.25 ms every 1.28 s.
void dm_hci_write_pagescan_activity(uint16_t interval, uint16_t window, DM_INTERVAL_WINDOW_T **out);
void dm_hci_write_inquiryscan_activity(uint16_t interval, uint16_t window,
                                       DM_INTERVAL_WINDOW_T **out);
void dm_hci_read_class_of_device(DM_TYPE_ONLY_T **out);
void dm_hci_write_class_of_device(uint32_t class_of_device, DM_U32_T **out);
void dm_hci_write_voice_setting(uint16_t voice_setting, DM_U16_T **out);
// The record has the same layout as that of the supervision timeout, so only its type tells a
// reader which timeout is meant. In HCI a value of 0 turns automatic flushing off.
void dm_hci_write_auto_flush_timeout(const BdAddr *addr, uint16_t timeout,
                                     DM_HANDLE_ADDR_U16_T **out);
void dm_hci_read_tx_power_level(const BdAddr *addr, uint8_t level_type, DM_HANDLE_ADDR_U8_T **out);
// In slots of 0.625 ms: 32000 means the link is given up after 20 s of silence.
void dm_hci_write_link_superv_timeout(const BdAddr *addr, uint16_t timeout,
                                      DM_HANDLE_ADDR_U16_T **out);
void dm_hci_read_num_supported_iac(DM_TYPE_ONLY_T **out);
void dm_hci_read_current_iac_lap(DM_TYPE_ONLY_T **out);
// At most 96 LAPs (6 blocks of 16) are taken.
void dm_hci_write_current_iac_lap(uint8_t num_iac, const uint32_t *laps,
                                  DM_HCI_WRITE_CURRENT_IAC_LAP_T **out);
void dm_hci_read_local_version(DM_TYPE_ONLY_T **out);
// Always posts: the transport calls it with no arguments once the link is up.
void dm_hci_read_bd_addr(DM_TYPE_ONLY_T **out);
void dm_hci_read_failed_contact_counter(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
void dm_hci_read_link_quality(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
void dm_hci_read_rssi(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
void dm_hci_enable_device_under_test_mode(DM_TYPE_ONLY_T **out);

// ---- mapped types (0x70xx) ----
void dm_hci_create_connection_cancel(const BdAddr *addr, DM_ADDR_T **out);
void dm_hci_remote_name_request_cancel(const BdAddr *addr, DM_ADDR_T **out);
void dm_hci_read_remote_extended_features(const BdAddr *addr, uint8_t page,
                                          DM_HANDLE_ADDR_U8_T **out);
// map: 10 bytes, or null for zeros
void dm_hci_set_afh_channel_classification(const uint8_t *map,
                                           DM_HCI_SET_AFH_CHANNEL_CLASSIFICATION_T **out);
void dm_hci_write_inquiryscan_type(uint8_t scan_type, DM_U8_T **out);
void dm_hci_write_inquiry_mode(uint8_t mode, DM_U8_T **out);
void dm_hci_write_pagescan_type(uint8_t scan_type, DM_U8_T **out);
void dm_hci_read_afh_channel_assessment_mode(DM_TYPE_ONLY_T **out);
void dm_hci_write_afh_channel_assessment_mode(uint8_t mode, DM_U8_T **out);
void dm_hci_read_local_extended_features(uint8_t page, DM_U8_T **out);
void dm_hci_read_afh_channel_map(const BdAddr *addr, DM_HANDLE_ADDR_T **out);
// In HCI, which_clock 0 reads the local clock and 1 the piconet clock of the link; the address
// matters for the latter.
void dm_hci_read_clock(const BdAddr *addr, uint8_t which_clock, DM_HANDLE_ADDR_U8_T **out);
void dm_hci_sniff_subrating(const BdAddr *addr, uint16_t max_latency, uint16_t min_remote_timeout,
                            uint16_t min_local_timeout, DM_HCI_SNIFF_SUBRATING_T **out);
// At most 240 bytes of data are taken.
void dm_hci_write_extended_inquiry_response(uint8_t fec_required, uint16_t length,
                                            const uint8_t *data,
                                            DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T **out);
void dm_hci_user_confirmation_request_reply(const BdAddr *addr, DM_HCI_USER_REPLY_T **out);
// Uses the same struct as the positive reply. Code that handles the record must look at its type,
// since no field says yes or no.
void dm_hci_user_confirmation_request_negative_reply(const BdAddr *addr, DM_HCI_USER_REPLY_T **out);
// The passkey is a number, not digit text: a displayed 012345 is passed as 12345.
void dm_hci_user_passkey_request_reply(const BdAddr *addr, uint32_t passkey,
                                       DM_HCI_USER_PASSKEY_REQUEST_REPLY_T **out);
void dm_hci_user_passkey_request_negative_reply(const BdAddr *addr, DM_HCI_USER_REPLY_T **out);
void dm_hci_read_local_oob_data(DM_U8_T **out);
void dm_hci_send_keypress_notification(const BdAddr *addr, uint8_t notification_type,
                                       DM_HCI_SEND_KEYPRESS_NOTIFICATION_T **out);

// ---- DM services ----
void dm_register(uint16_t queue);
void dm_set_bt_version(uint8_t version, DM_SET_BT_VERSION_REQ_T **out);
// Scan mode comes before repetition mode here, the reverse of the field order in
// DM_HCI_REMOTE_NAME_REQUEST_T. Both are bytes, so a mix-up compiles.
void dm_write_cached_page_mode(const BdAddr *addr, uint8_t page_scan_mode,
                               uint8_t page_scan_repetition_mode,
                               DM_WRITE_CACHED_PAGE_MODE_REQ_T **out);
void dm_write_cached_clock_offset(const BdAddr *addr, uint16_t clock_offset,
                                  DM_WRITE_CACHED_CLOCK_OFFSET_REQ_T **out);
void dm_clear_param_cache(const BdAddr *addr, DM_ADDR_T **out);
void dm_acl_open(const BdAddr *addr, DM_ADDR_T **out);
void dm_acl_close(const BdAddr *addr, DM_ADDR_T **out);
void dm_set_acl_ind_mode(uint32_t mode, DM_SET_ACL_IND_MODE_REQ_T **out);
// Unlike dm_acl_close, this carries an HCI reason code, for example 0x13 when the user ends the
// connection.
void dm_acl_detach(const BdAddr *addr, uint8_t reason, DM_ACL_DETACH_REQ_T **out);

// ---- security ----
// link_key: 16 bytes or null; ownership passes to the record.
void dm_sm_link_key_reply(const BdAddr *addr, uint8_t key_type, uint8_t *link_key,
                          DM_SM_LINK_KEY_REPLY_T **out);
void dm_sm_set_default_security(uint16_t security_level, DM_U16_T **out);
void dm_sm_register(uint32_t protocol_id, uint32_t channel, uint8_t outgoing_ok,
                    uint16_t security_level, uint16_t psm, DM_SM_REGISTER_REQ_T **out);
// Protocol and channel are all the record holds to find the registration, so they must be the pair
// given to dm_sm_register.
void dm_sm_unregister(uint32_t protocol_id, uint32_t channel, DM_SM_UNREGISTER_REQ_T **out);
void dm_sm_register_outgoing(const BdAddr *addr, uint32_t protocol_id, uint32_t remote_channel,
                             uint16_t security_level, uint16_t psm,
                             DM_SM_REGISTER_OUTGOING_REQ_T **out);
// Here the peer address is part of the key as well: address, protocol and remote channel must
// match those given when registering.
void dm_sm_unregister_outgoing(const BdAddr *addr, uint32_t protocol_id, uint32_t remote_channel,
                               DM_SM_UNREGISTER_OUTGOING_REQ_T **out);
void dm_sm_set_sec_mode(uint8_t mode, uint8_t mode3_enc, DM_SM_SET_SEC_MODE_REQ_T **out);
void dm_sm_remove_device(const BdAddr *addr, DM_ADDR_T **out);
// key: 16 bytes copied into the record, or null for none
void dm_sm_link_key_request_rsp(const BdAddr *addr, const uint8_t *key,
                                DM_SM_LINK_KEY_REQUEST_RSP_T **out);
// pin_length above 16 is cut to 16; a null pin refuses
void dm_sm_pin_request_rsp(const BdAddr *addr, uint8_t pin_length, const uint8_t *pin,
                           DM_SM_PIN_REQUEST_RSP_T **out);
// Address, protocol, channel and direction say which access is being answered; authorised holds
// the decision.
void dm_sm_authorise_rsp(const BdAddr *addr, uint32_t protocol_id, uint32_t channel,
                         uint8_t incoming, uint8_t authorised, DM_SM_AUTHORISE_RSP_T **out);
void dm_sm_authenticate(const BdAddr *addr, DM_ADDR_T **out);
void dm_sm_encrypt(const BdAddr *addr, uint8_t encrypt, DM_SM_ENCRYPT_REQ_T **out);
void dm_sm_configure(uint16_t pairing_mode, uint16_t config, DM_SM_CONFIGURE_REQ_T **out);
// hash and randomizer (16 bytes each) are copied only when oob_data_present is 1
void dm_sm_io_capability_request_rsp(const BdAddr *addr, uint8_t io_capability,
                                     uint8_t oob_data_present, uint8_t authentication_requirements,
                                     const uint8_t *oob_hash_c, const uint8_t *oob_rand_r,
                                     DM_SM_IO_CAPABILITY_REQUEST_RSP_T **out);
void dm_sm_bond(const BdAddr *addr, DM_ADDR_T **out);
void dm_sm_bonding_cancel(const BdAddr *addr, uint8_t detach, DM_SM_BONDING_CANCEL_REQ_T **out);
void dm_sm_read_device(const BdAddr *addr, DM_ADDR_T **out);
// The refusing counterpart of dm_sm_io_capability_request_rsp. HCI reason 0x18, for instance, says
// that pairing is not allowed.
void dm_sm_io_capability_request_neg_rsp(const BdAddr *addr, uint8_t reason,
                                         DM_SM_IO_CAPABILITY_REQUEST_NEG_RSP_T **out);

// ---- synchronous connections (always post) ----
void dm_sync_register(uint16_t queue, uint32_t context);
// Bandwidths follow HCI and are in bytes per second, so 64 kbit/s voice is 8000 each way;
// max_latency is in milliseconds.
void dm_sync_connect(uint16_t queue, uint32_t context, const BdAddr *addr, uint32_t tx_bdw,
                     uint32_t rx_bdw, uint16_t max_latency, uint16_t voice_settings,
                     uint8_t retx_effort, uint16_t packet_type);
// One call serves both answers: the link parameters describe an acceptance, the reason a refusal.
// It has no queue or context argument, unlike dm_sync_connect.
void dm_sync_connect_rsp(const BdAddr *addr, uint8_t accept, uint32_t tx_bdw, uint32_t rx_bdw,
                         uint16_t max_latency, uint16_t voice_settings, uint8_t retx_effort,
                         uint16_t packet_type, uint8_t reason);
// Takes the handle of the synchronous link, as reported in DM_SYNC_CONNECT_CFM_T, because an
// address would not tell apart several such links to one peer.
void dm_sync_disconnect(uint16_t handle, uint8_t reason);
// Bandwidth and voice settings are absent because they cannot be changed on an open link; altering
// them takes a disconnect and a new connect.
void dm_sync_renegotiate(uint16_t handle, uint16_t max_latency, uint8_t retx_effort,
                         uint16_t packet_type);

// ---- freeing ----
void dm_free_down_prim(void *record);
// Plain release of the record alone would leak its blocks, such as the up to 8 name blocks of
// DM_HCI_REMOTE_NAME_COMPLETE_T.
void dm_free_up_prim(void *record);
// These routines take void pointers, so the compiler cannot notice an L2CAP record passed to a DM
// routine or the reverse; the caller has to know the family and direction.
void l2ca_free_down_prim(void *record);
void l2ca_free_up_prim(void *record);
void l2ca_free_prim(void *record);

#ifdef __cplusplus
}
#endif
