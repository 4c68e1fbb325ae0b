#pragma once
// A test user where the hands-free profile will stand: on HF_QUEUE it
// registers a server channel, searches a phone's hands-free gateway record, connects to the RFCOMM
// channel found, sends its AT lines one at a time (each answered by the
// phone before the next), opens a synchronous link, releases it and then
// the RFCOMM connection. Every step is a line of its walk.
#include <stdint.h>

#include <string>
#include <vector>

#include "cmn.h"
#include "scheduler.h"

struct HfUser {
    BdAddr phone = {};
    std::vector<std::string> at_lines;  // sent in order, "\r" added
    bool open_sco = true;
    bool walk_on = true;          // false: stops once connected (a bench drives it)
    uint16_t max_frame_size = 127;
    // Filled in as the walk goes.
    std::vector<std::string> walk;      // "search_ind 111F 00010003", "connect_cfm 0 mux 1" ...
    std::vector<std::string> answers;   // the phone's lines, as received
    uint8_t local_channel = 0;  // the server channel the user registered
    uint32_t record_handle = 0;
    uint8_t mux = 0, server_channel = 0;
    unsigned lines_answered = 0;
    unsigned data_cfms = 0;
    bool done = false;                  // the RFCOMM connection ended
};
extern HfUser hf_user;

// Registers the user's task on HF_QUEUE.
void hf_user_register(Scheduler *s);
// Starts the walk with the registration.
void hf_user_start();
// Sends one more line, or bytes, on the open connection.
void hf_user_send_line(const std::string &line);
void hf_user_send_bytes(uint16_t length, uint8_t fill);
