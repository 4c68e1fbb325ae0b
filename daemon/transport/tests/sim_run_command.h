#pragma once
// Runs a shell command and returns what it printed (the simulator runs'
// set-up, clean-up and tshark checks).
#include <stddef.h>

#include <string>

std::string sim_run_command(const std::string &cmd);

// Packets of a capture that match a display filter, one line each, with
// what tshark says of the filter (its note on running as root left out).
std::string tshark_matching(const std::string &capture, const std::string &filter);
size_t line_count(const std::string &text);
