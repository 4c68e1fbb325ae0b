#pragma once
// A phone's SDP records answering the connection manager's SDP client
// requests on the rig (the SDC queue stand-in), and the device-manager
// answers a search needs (parameter cache cleared, ACL opened).

#include <stdint.h>

#include <set>
#include <vector>

#include "cm_rig.h"

struct PhoneRecord {
    uint32_t handle;
    std::vector<uint16_t> classes;  // service class ID list, 16-bit UUIDs
    uint8_t channel;                // RFCOMM channel in the protocol list, 0 none
    uint8_t additional_channel;     // in the additional protocol lists, 0 none
};

struct SdpPhone {
    std::vector<PhoneRecord> records;
    uint8_t open_result = 0;
    std::set<uint16_t> hold;  // SDC and DM request types left unanswered
    size_t seen = 0;          // log entries already served

    // Answers every new SDC and DM request until the rig goes quiet.
    void serve(Scheduler *s);
    // The bytes an attribute answer carries for one attribute of a record
    // (attribute ID element and value, the list's own header removed).
    Bytes attribute(const PhoneRecord &r, uint16_t id) const;
};

// The records of a hands-free audio gateway phone: hands-free gateway on
// channel 3, serial port on 5, an audio source without RFCOMM.
SdpPhone sdp_phone_standard();

// SDP answers posted to CM_QUEUE.
void sdp_post_open_cfm(uint8_t result);
void sdp_post_search_cfm(const std::vector<uint32_t> &handles, uint16_t result);
void sdp_post_attribute_cfm(const Bytes &list, uint16_t result);
void sdp_post_close_ind();

// 16-bit UUID in the base UUID's 16 bytes.
std::vector<uint8_t> sdp_uuid128_of(uint16_t uuid16);
