#pragma once
// A stand-in phone-book client manager: a task on PAC_QUEUE that records what the phone-book application asks and serves
// fixture objects in parts through the client's upstream messages.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "scheduler.h"

struct PacRequest {
    uint16_t type;      // 0 connect, 1 authenticate, 2 pull, 3 next part, 12 disconnect
    std::string name;   // pulled object
    uint16_t source;
    uint64_t filter;
    uint16_t max_count;
    uint16_t flag;      // disconnect: normal
    std::string password;  // authenticate
};

struct PacStandIn {
    // Objects by name and source ("pb.vcf/0", "pb.vcf/1", "mch.vcf/0").
    std::map<std::string, std::string> objects;
    uint32_t part_size = 512;
    bool answer_connect = true;
    uint8_t connect_result = 0x20;
    bool answer_next = true;  // false: the phone goes silent after the first part
    std::vector<PacRequest> requests;

    void reset();
    std::vector<uint16_t> types() const;
};
extern PacStandIn g_pac;

void pac_stand_in_handler(void **instance);
